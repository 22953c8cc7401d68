// SPDX-License-Identifier: MIT
// Latency of LogPrint while the log rotates, in a directory crowded with
// other files and with the log's own archives, against the same run in an
// empty directory. One thread logs at a steady rate on the real clock, so
// the file rotates once a second; every call is timed on its own.
//
//   velmora_bench_crowded --dir D --result F [--unrelated 20000] [--archives 5000]
//                         [--seconds 10] [--rate 50000] [--limit-kb 64] [--bytes 60]
//
// D must be empty. The program fills it with `unrelated` empty files of other
// names and `archives` old archives of the sdk channel, then logs with the
// backup count set to `archives` (at least 1), so that each rotation has one
// archive to prune. The first message, which opens the file and lists the
// log's archives, is timed on its own (first_call_us) and not among the
// others.

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_common.h"
#include "velmora/logger.h"

namespace {

using velmora_bench::Args;
using velmora_bench::NowNanos;

bool Touch(const std::string& path, std::time_t modified) {
  std::ofstream(path, std::ios::binary) << "x";
  const utimbuf times{modified, modified};
  return ::utime(path.c_str(), &times) == 0;
}

// Old archives of the sdk channel, a minute apart, the oldest a year ago.
bool Crowd(const std::string& dir, long unrelated, long archives) {
  for (long i = 0; i < unrelated; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "/unrelated-%06ld.dat", i);
    if (!Touch(dir + name, std::time(nullptr) - 86400)) return false;
  }
  const std::time_t first = std::time(nullptr) - 365L * 86400;
  for (long i = 0; i < archives; ++i) {
    const std::time_t when = first + i * 60;
    std::tm tm{};
    ::localtime_r(&when, &tm);
    char name[64];
    std::strftime(name, sizeof name, "/velmora_sdk_%Y%m%d%H%M%S.zip", &tm);
    if (!Touch(dir + name, when)) return false;
  }
  return true;
}

double Percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args(argc, argv);
  const std::string dir = args.Get("dir");
  const std::string result = args.Get("result");
  if (dir.empty() || result.empty()) {
    std::fprintf(stderr,
                 "usage: velmora_bench_crowded --dir D --result F [--unrelated N] [--archives N] [--seconds S]"
                 " [--rate R] [--limit-kb K] [--bytes B]\n");
    return 2;
  }
  const long unrelated = args.GetInt("unrelated", 20000);
  const long archives = args.GetInt("archives", 5000);
  const long seconds = args.GetInt("seconds", 10);
  const long rate = args.GetInt("rate", 50000);
  const long limitKiB = args.GetInt("limit-kb", 64);
  const auto bytes = static_cast<std::size_t>(args.GetInt("bytes", 60));
  if (!Crowd(dir, unrelated, archives)) {
    std::fprintf(stderr, "cannot fill %s\n", dir.c_str());
    return 3;
  }

  const std::vector<std::string> messages = velmora_bench::MakeMessages(4096, bytes, 7);
  const auto& sites = velmora_bench::CallSites();
  auto& log = Velmora::Logger::LogCategory::GetInstance();
  log.LogInit(dir, static_cast<unsigned>(limitKiB), static_cast<unsigned>(std::max(1L, archives)), 3);
  // The first message opens the file and lists the log's archives once for
  // the process; timed apart from the rest.
  const std::int64_t firstStart = NowNanos();
  log.LogPrint(Velmora::Logger::PRIORITY_INFO, "warm-up", "main", "crowded_velmora.cpp", 1);
  const std::int64_t firstCall = NowNanos() - firstStart;

  // A batch each millisecond; the pauses between batches are not timed.
  const long perBatch = std::max(1L, rate / 1000);
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(seconds * 1000 * perBatch));
  const auto start = std::chrono::steady_clock::now();
  std::size_t n = 0;
  for (long batch = 0; batch < seconds * 1000; ++batch) {
    for (long i = 0; i < perBatch; ++i, ++n) {
      const auto& site = sites[n % sites.size()];
      const std::int64_t before = NowNanos();
      log.LogPrint(Velmora::Logger::PRIORITY_INFO, messages[n % messages.size()], site.function, site.file, site.line);
      latencies.push_back(NowNanos() - before);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(batch + 1));
  }
  log.LogUnit();

  std::sort(latencies.begin(), latencies.end());
  long overMs = 0;
  for (const std::int64_t l : latencies) overMs += l > 1000000;
  velmora_bench::ResultFile out;
  out.Set("messages", static_cast<double>(latencies.size()));
  out.Set("p50_us", Percentile(latencies, 0.50));
  out.Set("p99_us", Percentile(latencies, 0.99));
  out.Set("p999_us", Percentile(latencies, 0.999));
  out.Set("p9999_us", Percentile(latencies, 0.9999));
  out.Set("max_us", latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1000.0);
  out.Set("over_1ms", static_cast<double>(overMs));
  out.Set("first_call_us", static_cast<double>(firstCall) / 1000.0);
  return out.Write(result) ? 0 : 4;
}
