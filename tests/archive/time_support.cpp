// SPDX-License-Identifier: MIT
// What the tests of rotation by time share (time_support.h).

#include "time_support.h"

#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>

#include "support/temp_dir.h"

namespace velmora::archive::test {

namespace {

// The moment, and how far each reading of the local time moves it, in a
// page shared with forked children; made once per process.
struct SharedClock {
  // Milliseconds since the Unix epoch, in UTC.
  std::atomic<std::int64_t> moment{0};
  std::atomic<std::int64_t> tick{0};
};

// The first call has to come before a fork: a child inherits the mapping and then sees each Set of
// the parent, while a page first mapped in the child would be its own.
SharedClock& Shared() {
  static SharedClock* const clock = [] {
    void* page = ::mmap(nullptr, sizeof(SharedClock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) std::abort();
    return new (page) SharedClock;
  }();
  return *clock;
}

// The library's own conversion of a moment to local time, under TZ.
void (*g_localTimeOf)(std::time_t, adapter::LocalTime*) = nullptr;

std::int64_t Seconds(std::int64_t milliseconds) { return milliseconds / 1000; }

void TestLocalTime(adapter::LocalTime* now) {
  SharedClock& clock = Shared();
  // fetch_add returns the moment before the step, so with a tick of 1 and a moment of 5999 this
  // reading gives second 5 and millisecond 999, and the next gives 6 and 0.
  const std::int64_t ms = clock.moment.fetch_add(clock.tick.load());
  g_localTimeOf(static_cast<std::time_t>(Seconds(ms)), now);
  now->millisecond = static_cast<int>(ms % 1000);
}

// Reads the local fields back as if they were UTC; the difference is the offset. At 23:00 UTC on
// 2024-03-14 Berlin shows 00:00 on the 15th, 3600 seconds more, so 60. The clock does not tick
// here.
int TestZone() {
  const std::int64_t second = Seconds(Shared().moment.load());
  adapter::LocalTime local{};
  g_localTimeOf(static_cast<std::time_t>(second), &local);
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute;
  tm.tm_sec = local.second;
  return static_cast<int>((::timegm(&tm) - second) / 60);
}

// Shifted so that the second changes at .600 of the wall second: moment 1599 gives 0, 1600 gives
// 1.
std::int64_t TestMonotonic() { return Seconds(Shared().moment.load() - 600); }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TestClock::TestClock(const char* tzRule)
    : localTime_(adapter::Os().localTime, &TestLocalTime),
      zone_(adapter::Os().timezoneMinutes, &TestZone),
      monotonic_(adapter::Os().monotonicSeconds, &TestMonotonic) {
  // Both replacements of local time convert through this function, which therefore stays the
  // library's own.
  g_localTimeOf = adapter::Os().localTimeOf.load();
  if (const char* tz = std::getenv("TZ")) {
    // Copied, since the setenv below may invalidate the pointer from getenv.
    savedTz_ = tz;
    hadTz_ = true;
  }
  ::setenv("TZ", tzRule, 1);
  ::tzset();
}

TestClock::~TestClock() {
  // The page outlives this object, so a tick left on would move the next test's clock.
  Shared().tick.store(0);
  if (hadTz_) {
    ::setenv("TZ", savedTz_.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

void TestClock::Set(std::int64_t milliseconds) { Shared().moment.store(milliseconds); }
void TestClock::MoveAtEachReading(std::int64_t milliseconds) { Shared().tick.store(milliseconds); }
std::int64_t TestClock::Now() { return Shared().moment.load(); }

// timegm ignores TZ, so the result is the same under a TestClock's zone.
std::int64_t Utc(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millisecond;
}

std::vector<Message> MessagesOf(const std::string& content) {
  std::vector<Message> messages;
  std::size_t at = 0;
  while (at < content.size()) {
    std::size_t end = content.find('\n', at);
    // A last line without a newline still counts.
    if (end == std::string::npos) end = content.size();
    const std::string line = content.substr(at, end - at);
    at = end + 1;
    // "[2024-03-15 09:30:05.042001:00][INFO]...[<text>]\r"
    if (line.size() < 21 || line[0] != '[') continue;
    std::string second;
    // The digits of "2024-03-15 09:30:05" become "20240315093005", which compares as text in time
    // order and against rotation stamps.
    for (const char c : line.substr(1, 19)) {
      if (c >= '0' && c <= '9') second += c;
    }
    // The text is taken from the last '[' on, so a message must not contain one itself.
    const std::size_t open = line.rfind('[');
    const std::size_t close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    messages.push_back(Message{second, line.substr(open + 1, close - open - 1)});
  }
  return messages;
}

std::vector<std::string> Rotations(const std::string& nativeDirectory, const std::string& fileName) {
  const std::string base = fileName.substr(0, fileName.rfind('.')) + "_";
  // The set sorts the names and counts a rotation once when both its _old.log and its .zip are
  // there.
  std::set<std::string> rotations;
  for (const std::string& name : velmora::test::ListDir(nativeDirectory)) {
    if (name.rfind(base, 0) != 0) continue;
    if (EndsWith(name, "_old.log")) rotations.insert(name.substr(0, name.size() - 8));
    if (EndsWith(name, ".zip")) rotations.insert(name.substr(0, name.size() - 4));
  }
  return {rotations.begin(), rotations.end()};
}

std::string StampOf(const std::string& rotation) {
  return rotation.size() >= 14 ? rotation.substr(rotation.size() - 14) : rotation;
}

}  // namespace velmora::archive::test
