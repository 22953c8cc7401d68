// SPDX-License-Identifier: MIT
// The crash report's lines: formed in the crashing thread's signal handler
// in the writer's line format, without a lock, a heap block or the locale,
// and written straight to the open file of the writer chosen for them (the
// sdk channel's). What the writer keeps for the report, the descriptor of
// its open file and the zone offset of its last stamp, is published in
// atomics that the handler reads.

#ifndef VELMORA_ENGINE_CRASH_REPORT_H
#define VELMORA_ENGINE_CRASH_REPORT_H

#include <cstddef>
#include <cstdint>

#include "adapter/adapter.h"

namespace velmora::engine {

class LogOneImpl;

// Makes the writer of `handle` the one the report writes to (none for a
// handle without one). Takes ApiLock and EngineLock.
void SetCrashWriter(std::int32_t handle);
// Installs the report (adapter/crash.h); false where the platform has none.
bool InstallCrashReport();

// Called by the writer under EngineLock when it takes or leaves an open file
// (null) and when it goes away: only the chosen writer's file is published.
void PublishCrashFile(const LogOneImpl* writer, const adapter::KovaFile* file);
void ForgetCrashWriter(const LogOneImpl* writer);
// The zone offset (minutes east of UTC) of the writer's latest stamp.
void PublishCrashZone(int zoneMinutes);

// The moment and ids a crash line is stamped with.
struct CrashStamp {
  std::int64_t utcSeconds;
  int millisecond;
  int zoneMinutes;
  std::uint64_t processId;
  std::uint64_t threadId;
};
// Forms one ERROR line, "[<local time><zone>][ERROR][signal:<signal>
// CrashHandler][P=.., T=..][<text>]\r\n", with the local time worked out
// from the UTC seconds and the zone offset by arithmetic alone. Returns its
// length, or -1 when it does not fit `size` (a NUL included).
int FormCrashLine(const CrashStamp& stamp, int signal, const char* text, std::size_t length, char* output,
                  std::size_t size);

}  // namespace velmora::engine

#endif
