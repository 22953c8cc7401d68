// SPDX-License-Identifier: MIT
// The clock arithmetic of rotation by time: the boundaries of a schedule on
// the local wall clock, the clock as seconds since the epoch, and the second
// a log line is stamped with. Times are compared as second numbers
// (YYYYMMDDhhmmss, adapter::SecondNumber), the form of the rotation stamps.

#ifndef VELMORA_ARCHIVE_SCHEDULE_H
#define VELMORA_ARCHIVE_SCHEDULE_H

#include <cstddef>
#include <cstdint>

#include "adapter/adapter.h"

namespace velmora::archive {

// A time trigger: a boundary at `atMinute` minutes past local midnight and
// every `intervalMinutes` after it through the day. Only an interval that
// divides a day, and a start inside the first interval, give the same wall
// times every day; the writer keeps no other (LogOneImpl::SetRotation).
struct RotationSchedule {
  std::int32_t intervalMinutes;
  std::int32_t atMinute;
};

inline constexpr std::int32_t kMinutesPerDay = 24 * 60;

// True for a schedule with boundaries: an interval of 1 to 1440 minutes that
// divides a day, and 0 <= atMinute < interval.
bool HasBoundaries(const RotationSchedule& schedule);

// The latest boundary at or before the wall time `t`, as a second number.
// The wall clock, not the time elapsed, decides: a boundary that a clock
// change skips (02:30 on the day daylight saving starts at 02:00) is passed
// at the first time after it, and one that the clock shows twice (when it
// falls back) gives the same number both times.
std::int64_t LastBoundary(const adapter::LocalTime& t, const RotationSchedule& schedule);

// Seconds on the wall clock from `t` to the first boundary after it, as if
// no clock change came between.
std::int64_t WallSecondsToNextBoundary(const adapter::LocalTime& t, const RotationSchedule& schedule);

// The second number `second` as seconds since the epoch of a clock at UTC:
// for telling how far apart two second numbers are on the wall clock.
std::int64_t WallSeconds(std::int64_t second);

// Seconds since the epoch of the local time `t` of a clock `zoneMinutes`
// east of UTC.
std::int64_t EpochSeconds(const adapter::LocalTime& t, int zoneMinutes);

// The clock now in seconds since the epoch, from the adapter's local time and
// zone (read again when the zone changed meanwhile).
std::int64_t ClockSeconds();

// The local time `seconds` after `now` (read with the zone `zoneMinutes`),
// by the zone's rules: across a change of the clock it is not the wall
// clock's sum.
adapter::LocalTime LocalTimeAfter(const adapter::LocalTime& now, int zoneMinutes, int seconds);

// The second number of the stamp a log line starts with ("[2024-03-15
// 09:30:05.042+08:00]..."), or -1 when the `length` bytes of `line` do not
// start with one.
std::int64_t StampSecond(const char* line, std::size_t length);

}  // namespace velmora::archive

#endif
