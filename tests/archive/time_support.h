// SPDX-License-Identifier: MIT
// What the tests of rotation by time share: a clock they set and move under
// a TZ rule, and the message lines of a log's files with their stamps.

#ifndef VELMORA_TESTS_ARCHIVE_TIME_SUPPORT_H
#define VELMORA_TESTS_ARCHIVE_TIME_SUPPORT_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "adapter/adapter.h"

namespace velmora::archive::test {

// The clock as the adapter gives it to the library, for the lifetime of the
// object: the local time of a moment the test sets and moves, converted by
// the zone rule `tzRule` (set as TZ meanwhile); the zone of that moment; and
// a monotonic second that follows the moment but turns 0.6 s after each
// second of the wall clock, out of step with it as the real clocks are. The
// moment lives in memory shared with the children the test forks, so that
// several processes see one clock.
class TestClock {
 public:
  explicit TestClock(const char* tzRule);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // The moment, in milliseconds since the epoch.
  static void Set(std::int64_t milliseconds);
  static std::int64_t Now();
  // From now on each reading of the local time moves the moment on by
  // `milliseconds` after it (0: it stays), as a real clock moves between
  // two readings.
  static void MoveAtEachReading(std::int64_t milliseconds);

 private:
  std::string savedTz_;
  bool hadTz_ = false;
  adapter::ScopedOverride<void (*)(adapter::LocalTime*)> localTime_;
  adapter::ScopedOverride<int (*)()> zone_;
  adapter::ScopedOverride<std::int64_t (*)()> monotonic_;
};

// Central European time, as the zone database has it for Europe/Berlin:
// daylight saving from 02:00 on the last Sunday of March (the clock jumps to
// 03:00) to 03:00 on the last Sunday of October (back to 02:00).
inline constexpr char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Milliseconds since the epoch of a time in UTC.
std::int64_t Utc(int year, int month, int day, int hour, int minute, int second, int millisecond = 0);

// One message line of a log file: its stamp to the second as
// "YYYYMMDDhhmmss" (the form of the rotation stamps) and its text.
struct Message {
  std::string second;
  std::string text;
};

// The message lines of a file's content, in order; header lines and the
// notes of an archive run are left out.
std::vector<Message> MessagesOf(const std::string& content);

// The rotations of `fileName`'s log in the directory (the names of its
// rotated files and archives without "_old.log" or ".zip"), each once,
// sorted.
std::vector<std::string> Rotations(const std::string& nativeDirectory, const std::string& fileName);

// The stamp of a rotation: its last 14 characters.
std::string StampOf(const std::string& rotation);

}  // namespace velmora::archive::test

#endif
