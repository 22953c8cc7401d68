// SPDX-License-Identifier: MIT
// What following a settings file costs a thread that logs: one thread writes
// LogPrint lines in rounds that alternate between a log without run-time
// settings and one that follows a settings file (looked at once a second,
// after a line), each round in a directory of its own. Prints the median
// lines per second of each and their ratio.
//
//   velmora_bench_settings [--rounds N] [--messages N] [--bytes N] [--dir DIR] [--only plain|followed]
//
// --only runs the rounds of one kind alone, for counting instructions with
// callgrind (the difference of two message counts gives one line's cost).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/bench_common.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

// Lines per second of one round of `count` messages.
double Round(LogCategory& log, const std::vector<std::string>& messages, std::size_t count) {
  const std::int64_t start = velmora_bench::NowNanos();
  for (std::size_t i = 0; i < count; ++i) {
    log.LogPrint(PRIORITY_INFO, messages[i % messages.size()], "Dispatch", "bench/settings.cpp", 42);
  }
  const std::int64_t elapsed = velmora_bench::NowNanos() - start;
  return static_cast<double>(count) * 1e9 / static_cast<double>(elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  std::size_t count = 1000000;
  std::size_t bytes = 60;
  std::string dir = "bench-settings";
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (option == "--messages") {
      count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--bytes") {
      bytes = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else if (option == "--only") {
      only = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: velmora_bench_settings [--rounds N] [--messages N] [--bytes N] [--dir DIR] "
                   "[--only plain|followed]\n");
      return 2;
    }
  }
  ::mkdir(dir.c_str(), 0755);
  const std::string settings = dir + "/log.conf";
  {
    // Large files and no time trigger: the rounds measure the line path
    // and the look at the file, not rotations.
    std::ofstream(settings) << "max_kb = 2097151\n";
  }
  ::chmod(settings.c_str(), 0644);
  const std::vector<std::string> messages = velmora_bench::MakeMessages(1024, bytes, 7);
  LogCategory& log = LogCategory::GetInstance();
  std::vector<double> plain;
  std::vector<double> followed;
  for (int r = 0; r < 2 * rounds; ++r) {
    const bool follow = r % 2 == 1;
    if ((only == "plain" && follow) || (only == "followed" && !follow)) continue;
    const std::string logs = dir + "/round" + std::to_string(r);
    log.LogInit(logs, 2097151, 1, PRIORITY_INFO);
    if (follow) log.UseSettingsFile(settings);
    Round(log, messages, count / 10);  // warm the file and the caches
    (follow ? followed : plain).push_back(Round(log, messages, count));
    log.UseSettingsFile("");
    log.LogUnit();
    std::remove((logs + "/velmora_sdk.log").c_str());
    std::remove((logs + "/velmora_api.log").c_str());
    ::rmdir(logs.c_str());
  }
  if (!only.empty()) return 0;
  const double a = velmora_bench::Median(plain);
  const double b = velmora_bench::Median(followed);
  std::printf("without settings        %12.0f lines/s (median of %d rounds, min %.0f, max %.0f)\n", a, rounds,
              *std::min_element(plain.begin(), plain.end()), *std::max_element(plain.begin(), plain.end()));
  std::printf("following a settings file %10.0f lines/s (median of %d rounds, min %.0f, max %.0f)\n", b, rounds,
              *std::min_element(followed.begin(), followed.end()), *std::max_element(followed.begin(), followed.end()));
  std::printf("cost of following: %+.2f %%\n", (a - b) / a * 100.0);
  return 0;
}
