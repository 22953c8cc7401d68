// SPDX-License-Identifier: MIT
// The clock arithmetic of rotation by time (schedule.h): civil dates as day
// numbers, boundaries on the wall clock, epoch seconds and line stamps.

#include "archive/schedule.h"

#include <ctime>

namespace velmora::archive {

namespace {

constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back: the algorithms of the civil calendar over 400-year eras.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(std::int64_t days, adapter::LocalTime* date) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // 0 is March
  const int month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  date->day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  date->month = month;
  date->year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

int MinuteOfDay(const adapter::LocalTime& t) { return t.hour * 60 + t.minute; }

}  // namespace

bool HasBoundaries(const RotationSchedule& schedule) {
  const std::int32_t interval = schedule.intervalMinutes;
  return interval > 0 && interval <= kMinutesPerDay && kMinutesPerDay % interval == 0 && schedule.atMinute >= 0 &&
         schedule.atMinute < interval;
}

std::int64_t LastBoundary(const adapter::LocalTime& t, const RotationSchedule& schedule) {
  const int interval = schedule.intervalMinutes;
  const int at = schedule.atMinute;
  const int minute = MinuteOfDay(t);
  adapter::LocalTime boundary{t.year, t.month, t.day, 0, 0, 0, 0};
  int boundaryMinute = 0;
  if (minute >= at) {
    boundaryMinute = at + (minute - at) / interval * interval;
  } else {
    // Before the day's first boundary: the last one of the day before.
    CivilFromDays(DaysFromCivil(t.year, t.month, t.day) - 1, &boundary);
    boundaryMinute = kMinutesPerDay - interval + at;
  }
  boundary.hour = boundaryMinute / 60;
  boundary.minute = boundaryMinute % 60;
  return adapter::SecondNumber(boundary);
}

std::int64_t WallSecondsToNextBoundary(const adapter::LocalTime& t, const RotationSchedule& schedule) {
  const int interval = schedule.intervalMinutes;
  const int at = schedule.atMinute;
  const int minute = MinuteOfDay(t);
  // Minutes from this day's midnight; past the day's last boundary the next
  // is the following day's first.
  int next = minute >= at ? at + ((minute - at) / interval + 1) * interval : at;
  if (next >= kMinutesPerDay) next = kMinutesPerDay + at;
  return static_cast<std::int64_t>(next) * 60 - (static_cast<std::int64_t>(minute) * 60 + t.second);
}

std::int64_t WallSeconds(std::int64_t second) {
  adapter::LocalTime t{};
  t.second = static_cast<int>(second % 100);
  t.minute = static_cast<int>(second / 100 % 100);
  t.hour = static_cast<int>(second / 10000 % 100);
  t.day = static_cast<int>(second / 1000000 % 100);
  t.month = static_cast<int>(second / 100000000 % 100);
  t.year = static_cast<int>(second / 10000000000);
  return EpochSeconds(t, 0);
}

std::int64_t EpochSeconds(const adapter::LocalTime& t, int zoneMinutes) {
  return DaysFromCivil(t.year, t.month, t.day) * kSecondsPerDay + t.hour * 3600 + t.minute * 60 + t.second -
         static_cast<std::int64_t>(zoneMinutes) * 60;
}

std::int64_t ClockSeconds() {
  adapter::LocalTime now{};
  int zone = adapter::KOVA_GetTimezone();
  for (int look = 0; look < 3; ++look) {
    adapter::GetLocalTime(&now);
    const int after = adapter::KOVA_GetTimezone();
    if (after == zone) break;
    zone = after;
  }
  return EpochSeconds(now, zone);
}

adapter::LocalTime LocalTimeAfter(const adapter::LocalTime& now, int zoneMinutes, int seconds) {
  adapter::LocalTime later{};
  adapter::LocalTimeOf(static_cast<std::time_t>(EpochSeconds(now, zoneMinutes) + seconds), &later);
  return later;
}

std::int64_t StampSecond(const char* line, std::size_t length) {
  // "[YYYY-MM-DD hh:mm:ss": digits at every place but these.
  constexpr char kShape[] = "[dddd-dd-dd dd:dd:dd";
  constexpr std::size_t kLength = sizeof kShape - 1;
  if (line == nullptr || length < kLength) return -1;
  std::int64_t number = 0;
  for (std::size_t i = 0; i < kLength; ++i) {
    const char c = line[i];
    if (kShape[i] != 'd') {
      if (c != kShape[i]) return -1;
      continue;
    }
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

}  // namespace velmora::archive
