// SPDX-License-Identifier: MIT
// The local time in the names of rotated files and archives goes back when
// the clock falls back (daylight saving ends) or is set back: pruning, which
// goes by the time the files record and not by their names, keeps the
// newest lines all the same. What stays is always one contiguous run of
// lines that ends with the last one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::FixedPlatform;
using velmora::test::TempDir;

constexpr std::int32_t kKeep = 6;

// The numbers n of the messages CrashMessage(0, n) with n % 2 == parity found
// in the directory, each once.
std::set<long> Kept(const std::string& dir, int parity) {
  const Census census = TakeCensus(dir, true);
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  std::set<long> kept;
  for (const auto& [id, times] : census.found) {
    EXPECT_EQ(times, 1) << id.second;
    if (id.second % 2 == parity) kept.insert(id.second);
  }
  return kept;
}

// True when `kept` holds every second number from its smallest to `last`.
::testing::AssertionResult ContiguousUpTo(const std::set<long>& kept, long last) {
  if (kept.empty()) return ::testing::AssertionFailure() << "nothing kept";
  if (*kept.rbegin() != last) return ::testing::AssertionFailure() << "the last line kept is " << *kept.rbegin();
  for (long n = *kept.begin(); n <= last; n += 2) {
    if (kept.count(n) == 0) return ::testing::AssertionFailure() << "line " << n << " is missing between kept ones";
  }
  return ::testing::AssertionSuccess() << kept.size() << " lines kept";
}

// The rotations of a log in the directory, each once, zip or rotated file.
int Archives(const std::string& dir, const std::string& prefix) {
  std::set<std::string> rotations;
  for (const auto& name : velmora::test::ListDir(dir)) {
    if (name.rfind(prefix, 0) == 0 && RotationOf(name) != name) rotations.insert(RotationOf(name));
  }
  return static_cast<int>(rotations.size());
}

// Through the clock and the zone the adapter gives: each simulated second
// the files rotate; a daylight-saving fall-back (an hour back, the zone an
// hour less), and a clock set back a day.
TEST(ClockTest, PruningKeepsTheNewestLinesWhenTheClockGoesBack) {
  const struct {
    const char* what;
    adapter::LocalTime before;  // the first of 10 seconds before the change
    int zoneBefore;
    adapter::LocalTime after;  // the first of 10 seconds after it
    int zoneAfter;
  } cases[] = {
      {"daylight saving falls back", {2024, 10, 27, 2, 59, 50, 0}, 120, {2024, 10, 27, 2, 0, 0, 0}, 60},
      {"clock set back a day", {2024, 3, 15, 9, 0, 0, 0}, 60, {2024, 3, 14, 9, 0, 0, 0}, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FixedPlatform platform;
    LogCategory::GetInstance().LogInit(dir.path(), 1, kKeep, 3);
    long n = 0;
    for (int s = 0; s < 20; ++s) {
      adapter::LocalTime t = s < 10 ? c.before : c.after;
      t.second += s % 10;
      FixedPlatform::SetTime(t);
      FixedPlatform::SetZone(s < 10 ? c.zoneBefore : c.zoneAfter);
      for (int i = 0; i < 10; ++i, n += 2) {
        LogCategory::GetInstance().LogPrint(PRIORITY_INFO, CrashMessage(0, n), "Run", "clock_test.cpp", s);
      }
      // Files written within one tick of the kernel's clock record one time.
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      archive::WaitForArchiveThreads();
    }
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    EXPECT_TRUE(ContiguousUpTo(Kept(dir.path(), 0), n - 2));
    EXPECT_EQ(Archives(dir.path(), "velmora_sdk_"), kKeep);
  }
}

// The same end to end: a program on the real clock under a TZ rule whose
// daylight saving ends a few seconds into its run.
TEST(ClockTest, ADaylightSavingFallBackUnderATzRule) {
  // Daylight saving (UTC+1) since the start of the year, ending 6 seconds
  // from now; standard time is UTC. The end is given in daylight time.
  const std::time_t end = std::time(nullptr) + 6 + 3600;
  std::tm tm{};
  ::gmtime_r(&end, &tm);
  char rule[64];
  std::snprintf(rule, sizeof rule, "AAA0BBB-1,0/0,%d/%02d:%02d:%02d", tm.tm_yday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  TempDir dir;
  ::setenv("TZ", rule, 1);
  velmora::test::ChildProcess writer(
      {VELMORA_SHARED_WRITER, dir.path(), "0", "5600", "1", std::to_string(kKeep), "2000"},
      velmora::test::DiscardingOutput());
  ::unsetenv("TZ");
  ASSERT_TRUE(writer.running());
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_TRUE(ContiguousUpTo(Kept(dir.path(), 0), 5598));
  EXPECT_TRUE(ContiguousUpTo(Kept(dir.path(), 1), 5599));
  EXPECT_EQ(Archives(dir.path(), "velmora_sdk_"), kKeep);
  EXPECT_EQ(Archives(dir.path(), "velmora_api_"), kKeep);
}

}  // namespace
}  // namespace velmora::reliability
