// SPDX-License-Identifier: MIT
// What a statement costs that is not written: the VELMORA_* macros test the
// level first and evaluate nothing of the statement, LogPrint called by hand
// goes into the library to learn the same, and a statement above
// VELMORA_ACTIVE_LEVEL is not in the program at all. Every loop runs on one
// thread against a channel whose threshold is PRIORITY_ERROR; nanoseconds
// per statement, the loop included.
//
//   velmora_bench_api --dir D --result F [--statements N]

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/api_removed.h"
#include "common/bench_common.h"
#include "velmora/logger.h"

namespace velmora_bench {

int g_evaluated = 0;

std::string Expensive() {
  ++g_evaluated;
  return std::string(200, 'x');
}

namespace {

using Velmora::Logger::LOG_TYPE_SDK;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_DEBUG;

// Keeps the compiler from folding loop iterations together.
inline void Barrier() { asm volatile("" ::: "memory"); }

template <typename Statement>
double NanosPer(std::int64_t count, Statement statement) {
  const std::int64_t start = NowNanos();
  for (std::int64_t i = 0; i < count; ++i) {
    statement();
    Barrier();
  }
  return static_cast<double>(NowNanos() - start) / static_cast<double>(count);
}

}  // namespace
}  // namespace velmora_bench

int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  if (!args.Has("dir") || !args.Has("result")) {
    std::fprintf(stderr, "usage: velmora_bench_api --dir D --result F [--statements N]\n");
    return 2;
  }
  const std::int64_t n = std::max<std::int64_t>(1000, args.GetInt("statements", 50000000));
  LogCategory& log = LogCategory::GetInstance();
  log.LogInit(args.Get("dir"), 2097151, 1, Velmora::Logger::PRIORITY_ERROR);

  ResultFile r;
  NanosPer(n, [] {});  // warms the clock and the core up
  r.Set("filtered_stream_ns", NanosPer(n, [] { VELMORA_DEBUG << Expensive(); }));
  r.Set("filtered_log_ns", NanosPer(n, [] { VELMORA_LOG(PRIORITY_DEBUG, Expensive()); }));
  r.Set("is_enabled_ns", NanosPer(n, [&log] {
          if (log.IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK)) Expensive();
        }));
  r.Set("removed_ns", RemovedStatements(n));
  r.Set("loop_ns", NanosPer(n, [] {}));
  // The function itself reaches the engine, which drops the line: far
  // slower, so fewer calls.
  r.Set("filtered_logprint_ns", NanosPer(std::max<std::int64_t>(1000, n / 50), [&log] {
          log.LogPrint(PRIORITY_DEBUG, "not written", __func__, __FILE__, __LINE__);
        }));
  r.Set("evaluated", g_evaluated);
  log.LogUnit();
  if (g_evaluated != 0) {
    std::fprintf(stderr, "a filtered statement evaluated its operands %d times\n", g_evaluated);
    return 1;
  }
  return r.Write(args.Get("result")) ? 0 : 1;
}
