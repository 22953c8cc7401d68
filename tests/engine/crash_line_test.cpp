// SPDX-License-Identifier: MIT
// The crash report's line forming, which works the local time out of the
// UTC seconds and the zone offset by arithmetic alone: the stamp must be the
// one the writer's own lines show for that moment, and the line must parse
// by the line format.

#include <gtest/gtest.h>

#include <string>

#include "engine/crash_report.h"
#include "support/log_line.h"

namespace velmora::engine {
namespace {

struct StampCase {
  std::int64_t utcSeconds;
  int millisecond;
  int zoneMinutes;
  const char* stamp;  // what the line shows, local time and zone
};

TEST(CrashLineTest, StampsTheLocalTimeAsTheWriterDoes) {
  const StampCase cases[] = {
      {0, 0, 0, "1970-01-01 00:00:00.000000:00"},
      {951782400, 7, 0, "2000-02-29 00:00:00.007000:00"},       // a leap day of a century
      {1710421509, 42, 480, "2024-03-14 21:05:09.042008:00"},   // east of UTC
      {1710421509, 42, -300, "2024-03-14 08:05:09.042-05:00"},  // west of UTC
      {1710421509, 999, 330, "2024-03-14 18:35:09.999005:30"},  // a half hour
      {1710421509, 0, -30, "2024-03-14 12:35:09.000000:30"},    // the sign lost with 0 hours
      {1704067199, 500, 0, "2023-12-31 23:59:59.500000:00"},    // the last second of a year
      {1704067199, 500, 60, "2024-01-01 00:59:59.500001:00"},   // the zone moves it past
      {-1, 0, 0, "1969-12-31 23:59:59.000000:00"},              // before the epoch
      {4102444800, 0, -720, "2099-12-31 12:00:00.000-12:00"},
  };
  for (const StampCase& c : cases) {
    const CrashStamp stamp{c.utcSeconds, c.millisecond, c.zoneMinutes, 4120, 4133};
    char line[512];
    const char text[] = "SIGSEGV (signal 11) at address 0x0 in thread 4133";
    const int n = FormCrashLine(stamp, 11, text, sizeof text - 1, line, sizeof line);
    ASSERT_GT(n, 0) << c.stamp;
    const std::string expected =
        std::string("[") + c.stamp + "][ERROR][signal:11 CrashHandler][P=4120, T=4133][" + text + "]\r\n";
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(n)), expected);
    test::LogLine parsed;
    EXPECT_TRUE(test::ParseLogLine(std::string_view(line, static_cast<std::size_t>(n) - 2), &parsed)) << line;
  }
}

TEST(CrashLineTest, FailsWholeWhenTheLineDoesNotFit) {
  const CrashStamp stamp{0, 0, 0, 1, 1};
  char line[40] = "x";
  EXPECT_EQ(FormCrashLine(stamp, 6, "SIGABRT", 7, line, sizeof line), -1);
  EXPECT_STREQ(line, "");
}

}  // namespace
}  // namespace velmora::engine
