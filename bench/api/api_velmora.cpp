// SPDX-License-Identifier: MIT
// What a statement costs that is not written: the VELMORA_* macros test the
// level first and evaluate nothing of the statement, LogPrint called by hand
// goes into the library to learn the same, and a statement above
// VELMORA_ACTIVE_LEVEL is not in the program at all. The rate-limited
// statements are measured both filtered by level (one load, like the
// others) and at a written level but left out by their limit (the call
// site's count, and for VELMORA_EVERY_MS the steady clock). Every loop runs
// on one thread against a channel whose threshold is PRIORITY_ERROR;
// nanoseconds per statement, the loop included.
//
//   velmora_bench_api --dir D --result F [--statements N]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "api/api_removed.h"
#include "common/bench_common.h"
#include "velmora/logger.h"

namespace velmora_bench {

int g_evaluated = 0;
int g_limitedWritten = 0;

std::string Expensive() {
  ++g_evaluated;
  return std::string(200, 'x');
}

// The operand of the statements left out by their limit: only the first
// pass of each writes, and evaluates it.
std::string Limited() {
  ++g_limitedWritten;
  return std::string(200, 'x');
}

namespace {

using Velmora::Logger::LOG_TYPE_SDK;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_DEBUG;
using Velmora::Logger::PRIORITY_ERROR;

constexpr std::int64_t kHourMs = 60 * 60 * 1000;
constexpr std::int64_t kNever = INT64_MAX;  // an EVERY_N that writes its first pass only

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
  r.Set("every_n_filtered_ns", NanosPer(n, [] { VELMORA_EVERY_N(PRIORITY_DEBUG, 100) << Expensive(); }));
  r.Set("first_n_filtered_ns", NanosPer(n, [] { VELMORA_FIRST_N(PRIORITY_DEBUG, 100) << Expensive(); }));
  r.Set("every_ms_filtered_ns", NanosPer(n, [] { VELMORA_EVERY_MS(PRIORITY_DEBUG, 1000) << Expensive(); }));
  r.Set("every_n_skipped_ns", NanosPer(n, [] { VELMORA_EVERY_N(PRIORITY_ERROR, kNever) << Limited(); }));
  r.Set("first_n_skipped_ns", NanosPer(n, [] { VELMORA_FIRST_N(PRIORITY_ERROR, 1) << Limited(); }));
  r.Set("every_ms_skipped_ns", NanosPer(n, [] { VELMORA_EVERY_MS(PRIORITY_ERROR, kHourMs) << Limited(); }));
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
  if (g_limitedWritten != 3) {
    std::fprintf(stderr, "the three rate-limited statements wrote %d passes, not one each\n", g_limitedWritten);
    return 1;
  }
  return r.Write(args.Get("result")) ? 0 : 1;
}
