// SPDX-License-Identifier: MIT
// Statements above the compile-time level, which this file sets to
// PRIORITY_ERROR: the debug statement below is compiled but never run.
#define VELMORA_ACTIVE_LEVEL 0

#include "api/api_removed.h"

#include "common/bench_common.h"
#include "velmora/logger.h"

namespace velmora_bench {

double RemovedStatements(std::int64_t count) {
  const std::int64_t start = NowNanos();
  for (std::int64_t i = 0; i < count; ++i) {
    VELMORA_DEBUG << Expensive();
    asm volatile("" ::: "memory");
  }
  return static_cast<double>(NowNanos() - start) / static_cast<double>(count);
}

}  // namespace velmora_bench
