// SPDX-License-Identifier: MIT
// What a formatted statement costs beside the other forms: one thread writes
// the same line ("request <name> took <ms> ms (<state>)") in rounds that take
// the three forms in turn, each round in a directory of its own:
//   format   VELMORA_INFOF("request {} took {} ms ({})", name, ms, state)
//   stream   VELMORA_INFO << "request " << name << " took " << ms << ...
//   literal  LogPrint with the finished line as a literal (nothing to format)
// Prints the median lines per second of each over the rounds, and the cost
// of a filtered VELMORA_DEBUGF at threshold INFO.
//
//   velmora_bench_format [--rounds N] [--messages N] [--dir DIR]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/bench_common.h"
#include "velmora/format.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

const std::string kNames[] = {"GET /api/v1/items", "POST /api/v1/orders", "GET /health", "PUT /api/v1/items/7"};
const char* const kStates[] = {"ok", "cached", "slow", "retried"};

enum class Form { kFormat, kStream, kLiteral };
constexpr const char* kFormNames[] = {"VELMORA_INFOF (format)", "VELMORA_INFO << (stream)", "LogPrint (literal)"};

void Write(Form form, std::size_t i) {
  const std::string& name = kNames[i % 4];
  const int ms = static_cast<int>(i % 997);
  const char* state = kStates[i % 4];
  switch (form) {
    case Form::kFormat:
      VELMORA_INFOF("request {} took {} ms ({})", name, ms, state);
      break;
    case Form::kStream:
      VELMORA_INFO << "request " << name << " took " << ms << " ms (" << state << ")";
      break;
    case Form::kLiteral:
      LogCategory::GetInstance().LogPrint(PRIORITY_INFO, "request GET /api/v1/items took 512 ms (ok)", __func__,
                                          "format_velmora.cpp", __LINE__);
      break;
  }
}

// Lines per second of one round of `count` lines.
double Round(Form form, std::size_t count) {
  const std::int64_t start = velmora_bench::NowNanos();
  for (std::size_t i = 0; i < count; ++i) Write(form, i);
  const std::int64_t elapsed = velmora_bench::NowNanos() - start;
  return static_cast<double>(count) * 1e9 / static_cast<double>(elapsed);
}

// Nanoseconds per filtered statement.
double FilteredCost(std::size_t count) {
  const std::int64_t start = velmora_bench::NowNanos();
  for (std::size_t i = 0; i < count; ++i) VELMORA_DEBUGF("request {} took {} ms", kNames[i % 4], i);
  return static_cast<double>(velmora_bench::NowNanos() - start) / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  std::size_t count = 500000;
  std::string dir = "bench-format";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--rounds") {
      rounds = std::atoi(argv[i + 1]);
    } else if (option == "--messages") {
      count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: velmora_bench_format [--rounds N] [--messages N] [--dir DIR]\n");
      return 2;
    }
  }
  if (rounds < 1 || count == 0) return 2;
  ::mkdir(dir.c_str(), 0755);
  LogCategory& log = LogCategory::GetInstance();
  std::vector<double> figures[3];
  for (int r = 0; r < 3 * rounds; ++r) {
    const Form form = static_cast<Form>(r % 3);
    const std::string logs = dir + "/round" + std::to_string(r);
    log.LogInit(logs, 2097151, 1, PRIORITY_INFO);
    Round(form, count / 10);  // warm the file and the caches
    figures[r % 3].push_back(Round(form, count));
    log.LogUnit();
    std::remove((logs + "/velmora_sdk.log").c_str());
    std::remove((logs + "/velmora_api.log").c_str());
    ::rmdir(logs.c_str());
  }
  std::printf("%zu lines per round, median of %d rounds\n", count, rounds);
  for (int f = 0; f < 3; ++f) {
    const auto [low, high] = std::minmax_element(figures[f].begin(), figures[f].end());
    std::printf("%-26s %12.0f lines/s (min %.0f, max %.0f)\n", kFormNames[f], velmora_bench::Median(figures[f]), *low,
                *high);
  }
  const std::string logs = dir + "/filtered";
  log.LogInit(logs, 0, 0, PRIORITY_INFO);
  std::printf("%-26s %12.2f ns per statement\n", "VELMORA_DEBUGF, filtered", FilteredCost(count * 10));
  log.LogUnit();
  ::rmdir(logs.c_str());
  return 0;
}
