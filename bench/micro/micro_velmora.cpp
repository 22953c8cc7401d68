// SPDX-License-Identifier: MIT
// A Google Benchmark loop over LogPrint, for quick before/after checks of
// the line writer while working on it (the comparisons with other loggers
// are the runner's job). The log goes to a fresh directory under $TMPDIR
// (or /tmp), removed at the end.
//
//   velmora_bench_micro [--benchmark_filter=...] [--benchmark_min_time=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_common.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;

std::string g_dir;

void LogPrintLoop(benchmark::State& state) {
  const std::vector<std::string> messages =
      velmora_bench::MakeMessages(1024, static_cast<std::size_t>(state.range(0)), 42 + state.thread_index());
  const std::vector<velmora_bench::CallSite>& sites = velmora_bench::CallSites();
  LogCategory& log = LogCategory::GetInstance();
  std::size_t i = 0;
  for (auto _ : state) {
    const velmora_bench::CallSite& site = sites[i % sites.size()];
    log.LogPrint(Velmora::Logger::PRIORITY_INFO, messages[i % messages.size()], site.function, site.file, site.line);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(LogPrintLoop)->Arg(60)->Arg(3000);
BENCHMARK(LogPrintLoop)->Arg(60)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/velmora-micro-XXXXXX";
  if (::mkdtemp(&pattern[0]) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = pattern;
  LogCategory::GetInstance().LogInit(g_dir, 2097151, 1, Velmora::Logger::PRIORITY_DEBUG);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  LogCategory::GetInstance().LogUnit();
  const std::string rm = "rm -rf '" + g_dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
