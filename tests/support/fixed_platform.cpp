// SPDX-License-Identifier: MIT
// The fixed clock, time zone and ids of the tests (fixed_platform.h).

#include "support/fixed_platform.h"

namespace velmora::test {

namespace {

// Puts a settable clock and zone and constant ids into the adapter's table while a FixedPlatform
// lives. The clock and zone functions read file-wide atomics, so the static setters need no
// object, and each construction resets the values to the defaults. SetTime stores its fields one
// by one: call it while no other thread reads the clock, or that thread may see a mixed time.
constexpr adapter::LocalTime kDefaultTime{2024, 3, 14, 13, 5, 9, 42};
std::atomic<int> g_year{0}, g_month{0}, g_day{0}, g_hour{0}, g_minute{0}, g_second{0}, g_ms{0};
std::atomic<int> g_zone{480};

void FixedClock(adapter::LocalTime* now) {
  *now = adapter::LocalTime{g_year.load(),   g_month.load(),  g_day.load(), g_hour.load(),
                            g_minute.load(), g_second.load(), g_ms.load()};
}
int FixedZone() { return g_zone.load(); }
std::uint64_t FixedPid() { return 4120; }
std::uint64_t FixedTid() { return 7764; }

}  // namespace

FixedPlatform::FixedPlatform()
    : clock_(adapter::Os().localTime, &FixedClock),
      zone_(adapter::Os().timezoneMinutes, &FixedZone),
      pid_(adapter::Os().processId, &FixedPid),
      tid_(adapter::Os().threadId, &FixedTid) {
  SetTime(kDefaultTime);
  // Minutes east of UTC: 480 is eight hours ahead.
  SetZone(480);
}

void FixedPlatform::SetTime(const adapter::LocalTime& t) {
  g_year = t.year;
  g_month = t.month;
  g_day = t.day;
  g_hour = t.hour;
  g_minute = t.minute;
  g_second = t.second;
  g_ms = t.millisecond;
}

void FixedPlatform::SetZone(int minutes) { g_zone = minutes; }

}  // namespace velmora::test
