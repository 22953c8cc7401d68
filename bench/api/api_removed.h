// SPDX-License-Identifier: MIT
// Statements that the compile-time level removes, compiled in a file of their
// own (api_removed.cpp).

#ifndef VELMORA_BENCH_API_REMOVED_H
#define VELMORA_BENCH_API_REMOVED_H

#include <cstdint>
#include <string>

namespace velmora_bench {

// Counts its calls; a statement that is not written must never make one.
extern int g_evaluated;
std::string Expensive();

// Nanoseconds per statement of `count` statements that VELMORA_ACTIVE_LEVEL
// removes at compile time.
double RemovedStatements(std::int64_t count);

}  // namespace velmora_bench

#endif
