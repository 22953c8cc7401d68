// SPDX-License-Identifier: MIT
// Rotation by time as the writer runs it: boundaries of the local wall
// clock, the first line from a boundary on in the new file, the days
// daylight saving starts and ends, files that hold only headers, and files
// a start finds from an earlier period.

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/schedule.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "time_support.h"

namespace velmora::archive {
namespace {

using test::Message;
using test::TestClock;
using test::Utc;
using velmora::test::ReadFile;
using velmora::test::SetModified;
using velmora::test::TempDir;

constexpr std::int32_t kDaily = 24 * 60;
constexpr std::int32_t kHourly = 60;

// The moment a message names ("at <milliseconds> ...").
std::int64_t MomentOf(const Message& message) {
  std::int64_t at = -1;
  return std::sscanf(message.text.c_str(), "at %" SCNd64, &at) == 1 ? at : -1;
}

// The log "app.log" in a fresh directory, and what its files hold.
struct LogFiles {
  TempDir dir;

  std::string Path() const { return dir.File("app.log"); }
  std::unique_ptr<engine::LogOneImpl> MakeWriter(std::int32_t interval, std::int32_t at) const {
    auto writer = std::make_unique<engine::LogOneImpl>(Path().c_str());
    writer->SetRotation(interval, at);
    writer->SetBackupCount(10);
    return writer;
  }
  // The stamps of the log's rotations, in order.
  std::vector<std::string> Stamps() const {
    std::vector<std::string> stamps;
    for (const std::string& rotation : test::Rotations(dir.path(), "app.log"))
      stamps.push_back(test::StampOf(rotation));
    return stamps;
  }
  // The content of each file of the log in the order of their first
  // messages (stamps go back when the clock falls back), the live file's
  // last.
  std::vector<std::string> Contents() const {
    std::vector<std::string> contents;
    for (const std::string& rotation : test::Rotations(dir.path(), "app.log")) {
      contents.push_back(test::ArchivedContent(dir.path(), rotation));
    }
    const auto first = [](const std::string& content) {
      const auto messages = test::MessagesOf(content);
      return messages.empty() ? -1 : MomentOf(messages.front());
    };
    std::stable_sort(contents.begin(), contents.end(),
                     [&first](const std::string& a, const std::string& b) { return first(a) < first(b); });
    contents.push_back(ReadFile(Path()));
    return contents;
  }
};

// The boundary at or before a wall time, and the wall seconds to the next
// one, where the day before, a month's end or a year's end comes in.
TEST(ScheduleTest, BoundariesOfAWallTime) {
  const struct {
    const char* what;
    adapter::LocalTime t;
    RotationSchedule schedule;
    std::int64_t last;
    std::int64_t toNext;
  } cases[] = {
      {"daily, in the day", test::At(2024, 3, 15, 10, 17, 42), {kDaily, 0}, 20240315000000, 49338},
      {"daily, at the boundary itself", test::At(2024, 3, 15, 0, 0, 0), {kDaily, 0}, 20240315000000, 86400},
      {"daily, two seconds before it", test::At(2024, 3, 15, 23, 59, 58), {kDaily, 0}, 20240315000000, 2},
      {"daily at 02:30, before it on the day after a leap day",
       test::At(2024, 3, 1, 0, 10, 0),
       {kDaily, 150},
       20240229023000,
       8400},
      {"daily at 02:30, before it on new year's day",
       test::At(2025, 1, 1, 1, 59, 59),
       {kDaily, 150},
       20241231023000,
       1801},
      {"every six hours", test::At(2024, 3, 15, 10, 17, 42), {6 * 60, 0}, 20240315060000, 6138},
      {"hourly at half past, before the day's first",
       test::At(2024, 3, 15, 0, 20, 0),
       {kHourly, 30},
       20240314233000,
       600},
      {"every 15 minutes from 00:05, after the day's last",
       test::At(2024, 3, 15, 23, 59, 59),
       {15, 5},
       20240315235000,
       301},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LastBoundary(c.t, c.schedule), c.last);
    EXPECT_EQ(WallSecondsToNextBoundary(c.t, c.schedule), c.toNext);
  }
}

// The test clock in Central European time, with no archive thread of an
// earlier test converting a time while the zone changes.
class TimeRotationTest : public ::testing::Test {
 protected:
  TimeRotationTest() {
    WaitForArchiveThreads();
    clock_.emplace(test::kBerlin);
  }
  void TearDown() override { WaitForArchiveThreads(); }

  // A message naming the test clock's moment, with some varied text so that
  // its file's archive is not too small to be trusted.
  static std::string Print(engine::LogOneImpl& writer) {
    char text[96];
    const auto now = static_cast<std::uint64_t>(TestClock::Now());
    std::snprintf(text, sizeof text, "at %" PRIu64 " %016" PRIx64 "%016" PRIx64, now, now * 0x9E3779B97F4A7C15u,
                  now * 0xC2B2AE3D27D4EB4Fu);
    writer.Printf("", "f", "a.cpp", 1, 2, "%s", text);
    return text;
  }
  // A message every `step` milliseconds from `from` to `to` (not included);
  // the one at `bySize` (when given) rotates the file by size.
  static std::vector<std::string> PrintFromTo(engine::LogOneImpl& writer, std::int64_t from, std::int64_t to,
                                              std::int64_t step, std::int64_t bySize = 0) {
    std::vector<std::string> printed;
    for (std::int64_t t = from; t < to; t += step) {
      TestClock::Set(t);
      if (t == bySize) writer.SetMaxFileSizeKB(0);
      printed.push_back(Print(writer));
      writer.SetMaxFileSizeKB(engine::LogOneImpl::kDefaultMaxFileSize / 1024);
    }
    return printed;
  }

  // Every printed message once, in order, and each file after the first
  // starting with the first message printed from its boundary on (the
  // moments in `boundaries`), the file before it holding none of them.
  static void ExpectFilesSplitAt(const LogFiles& log, const std::vector<std::string>& printed,
                                 const std::vector<std::int64_t>& boundaries) {
    const std::vector<std::string> contents = log.Contents();
    ASSERT_EQ(contents.size(), boundaries.size() + 1);
    std::vector<std::string> found;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      SCOPED_TRACE("file " + std::to_string(i));
      const std::vector<Message> messages = test::MessagesOf(contents[i]);
      ASSERT_FALSE(messages.empty());
      if (i > 0) {
        EXPECT_GE(MomentOf(messages.front()), boundaries[i - 1]);
      }
      if (i < boundaries.size()) {
        EXPECT_LT(MomentOf(messages.back()), boundaries[i]);
      }
      for (const Message& m : messages) found.push_back(m.text);
    }
    EXPECT_EQ(found, printed);
  }

  std::optional<TestClock> clock_;
};

// Lines every 100 ms from two seconds before midnight (UTC+1) to two
// seconds after. The writer's once-a-second look comes at .600 of each
// second, so without a look at every line close to a boundary the lines of
// the first 600 ms after midnight would stay in the old file.
TEST_F(TimeRotationTest, RotatesAtTheFirstLineFromABoundaryOn) {
  const std::int64_t midnight = Utc(2024, 3, 14, 23, 0, 0);
  const struct {
    const char* what;
    std::int32_t interval;
    std::int32_t at;
    bool rotates;
  } cases[] = {
      {"daily", kDaily, 0, true},
      {"hourly", kHourly, 0, true},
      {"every six hours", 6 * 60, 0, true},
      {"daily at 02:30", kDaily, 150, false},
      {"hourly at half past", kHourly, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogFiles log;
    const auto writer = log.MakeWriter(c.interval, c.at);
    const auto printed = PrintFromTo(*writer, midnight - 2000, midnight + 2000, 100);
    WaitForArchiveThreads();
    EXPECT_EQ(log.Stamps(), c.rotates ? std::vector<std::string>{"20240315000000"} : std::vector<std::string>{});
    ExpectFilesSplitAt(log, printed, c.rotates ? std::vector<std::int64_t>{midnight} : std::vector<std::int64_t>{});
  }
}

// The clock moves a millisecond at every reading, so that it passes
// midnight between two readings of one line's work; started a millisecond
// later each time, it passes it at each of them in turn. A line stamped from
// midnight on is never in the file of the day before, nor one stamped before
// it in the new file.
TEST_F(TimeRotationTest, ALineIsInTheFileOfTheTimeItIsStampedWith) {
  for (int offset = 0; offset < 8; ++offset) {
    SCOPED_TRACE("started " + std::to_string(offset) + " ms later");
    LogFiles log;
    const auto writer = log.MakeWriter(kDaily, 0);
    TestClock::Set(Utc(2024, 3, 14, 22, 59, 59, 900 + offset));
    TestClock::MoveAtEachReading(1);
    while (TestClock::Now() < Utc(2024, 3, 14, 23, 0, 0, 100)) Print(*writer);
    TestClock::MoveAtEachReading(0);
    WaitForArchiveThreads();
    const std::vector<std::string> contents = log.Contents();
    ASSERT_EQ(contents.size(), 2u);
    const auto before = test::MessagesOf(contents[0]);
    const auto after = test::MessagesOf(contents[1]);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    for (const Message& m : before) EXPECT_LT(m.second, "20240315000000") << m.text;
    for (const Message& m : after) EXPECT_GE(m.second, "20240315000000") << m.text;
  }
}

// Two writers of one file, each close enough to midnight to look before
// every line: the first line after midnight rotates the file, and the other
// writer's next line, still within the second of its last look at the live
// name, follows it into the new file rather than rotating again.
TEST_F(TimeRotationTest, AWriterWhoseFileAnotherRotatedGoesOnInTheNewFile) {
  const std::int64_t midnight = Utc(2024, 3, 14, 23, 0, 0);
  LogFiles log;
  const auto first = log.MakeWriter(kDaily, 0);
  const auto second = log.MakeWriter(kDaily, 0);
  std::vector<std::string> printed;
  for (const std::int64_t t : {midnight - 300, midnight + 100, midnight + 200, midnight + 1000}) {
    TestClock::Set(t);
    if (t != midnight + 200) printed.push_back(Print(*first));
    if (t != midnight + 100) printed.push_back(Print(*second));
  }
  WaitForArchiveThreads();
  EXPECT_EQ(log.Stamps(), std::vector<std::string>{"20240315000000"});
  ExpectFilesSplitAt(log, printed, {midnight});
}

// Europe/Berlin's rules: on 2024-03-31 the clock jumps from 02:00 to 03:00
// (UTC+1 to UTC+2), on 2024-10-27 it falls back from 03:00 to 02:00.
TEST_F(TimeRotationTest, DaylightSavingDays) {
  const struct {
    const char* what;
    std::int32_t interval;
    std::int32_t at;
    std::int64_t from, to, step;  // the lines' moments
    std::vector<std::string> stamps;
    std::vector<std::int64_t> boundaries;  // where the files split
    std::int64_t bySize;                   // a moment the file rotates by size, or 0
  } cases[] = {
      {"daily at 02:30 on the day it does not exist: at the first line after it",
       kDaily,
       150,
       Utc(2024, 3, 31, 0, 59, 50),  // 01:59:50 CET
       Utc(2024, 3, 31, 1, 0, 10),   // 03:00:10 CEST
       100,
       {"20240331030000"},
       {Utc(2024, 3, 31, 1, 0, 0)},
       0},
      {"daily at 02:30 on the day it comes twice: once",
       kDaily,
       150,
       Utc(2024, 10, 27, 0, 25, 0),  // 02:25 CEST
       Utc(2024, 10, 27, 1, 35, 0),  // 02:35 CET
       5000,
       {"20241027023000"},
       {Utc(2024, 10, 27, 0, 30, 0)},
       0},
      {"daily at 02:30 on the day it comes twice, rotated by size between the two: no second time",
       kDaily,
       150,
       Utc(2024, 10, 27, 0, 25, 0),
       Utc(2024, 10, 27, 1, 35, 0),
       5000,
       {"20241027021000", "20241027023000"},
       {Utc(2024, 10, 27, 0, 30, 0), Utc(2024, 10, 27, 1, 10, 0)},
       Utc(2024, 10, 27, 1, 10, 0)},  // 02:10 CET
      {"hourly as the clock jumps: no 02:00",
       kHourly,
       0,
       Utc(2024, 3, 30, 23, 59, 0),  // 00:59 CET
       Utc(2024, 3, 31, 2, 1, 0),    // 04:01 CEST
       5000,
       {"20240331010000", "20240331030000", "20240331040000"},
       {Utc(2024, 3, 31, 0, 0, 0), Utc(2024, 3, 31, 1, 0, 0), Utc(2024, 3, 31, 2, 0, 0)},
       0},
      {"hourly as the clock falls back: the hour shown twice rotates once",
       kHourly,
       0,
       Utc(2024, 10, 26, 22, 59, 0),  // 00:59 CEST
       Utc(2024, 10, 27, 3, 1, 0),    // 04:01 CET
       5000,
       {"20241027010000", "20241027020000", "20241027030000", "20241027040000"},
       {Utc(2024, 10, 26, 23, 0, 0), Utc(2024, 10, 27, 0, 0, 0), Utc(2024, 10, 27, 2, 0, 0),
        Utc(2024, 10, 27, 3, 0, 0)},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogFiles log;
    const auto writer = log.MakeWriter(c.interval, c.at);
    const auto printed = PrintFromTo(*writer, c.from, c.to, c.step, c.bySize);
    WaitForArchiveThreads();
    EXPECT_EQ(log.Stamps(), c.stamps);
    ExpectFilesSplitAt(log, printed, c.boundaries);
  }
}

// A header line as a writer starting at the moment writes it.
std::string HeaderAt(const char* localTime) { return std::string(velmora::test::kHeaderStart) + localTime + "\r\n"; }

// What a start finds and whether its first message, at 10:00 (UTC+1) on
// 2024-03-15 with a daily rotation at midnight, rotates it. The file's
// lines tell what period they belong to, its modification time when it was
// last written.
TEST_F(TimeRotationTest, AtItsFirstMessageAStartRotatesAFileOfAnEarlierPeriod) {
  const std::int64_t start = Utc(2024, 3, 15, 9, 0, 0);
  const std::string yesterday = "[2024-03-14 23:00:00.000001:00][INFO][a.cpp:1 f][P=1, T=1][yesterday]\r\n";
  const std::string today = "[2024-03-15 00:00:01.000001:00][INFO][a.cpp:1 f][P=1, T=1][today]\r\n";
  const struct {
    const char* what;
    std::string content;
    std::int64_t written;  // the file's modification time
    bool rotates;
  } cases[] = {
      {"lines from yesterday", HeaderAt("2024-03-14 22:00:00.000") + yesterday, Utc(2024, 3, 14, 22, 0, 0), true},
      {"only the headers of two starts yesterday",
       HeaderAt("2024-03-14 22:00:00.000") + HeaderAt("2024-03-14 23:00:00.000"), Utc(2024, 3, 14, 22, 0, 0), false},
      {"lines from after midnight: another process rotated it then", HeaderAt("2024-03-15 00:00:01.000") + today,
       Utc(2024, 3, 14, 23, 0, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogFiles log;
    test::WriteFile(log.Path(), c.content);
    ASSERT_TRUE(SetModified(log.Path(), static_cast<std::time_t>(c.written / 1000)));
    TestClock::Set(start);
    {
      const auto writer = log.MakeWriter(kDaily, 0);
      const std::string message = Print(*writer);
      WaitForArchiveThreads();
      const std::string header = HeaderAt("2024-03-15 10:00:00.000");
      const auto messages = test::MessagesOf(ReadFile(log.Path()));
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().text, message);
      if (c.rotates) {
        // The old lines whole in the archive, the start's header and message
        // in the new file.
        EXPECT_EQ(log.Stamps(), std::vector<std::string>{"20240315100000"});
        EXPECT_EQ(log.Contents().front().substr(0, c.content.size()), c.content);
        EXPECT_EQ(ReadFile(log.Path()).substr(0, header.size()), header);
        EXPECT_EQ(messages.size(), 1u);
      } else {
        EXPECT_EQ(log.Stamps(), std::vector<std::string>{});
        EXPECT_EQ(ReadFile(log.Path()).substr(0, c.content.size() + header.size()), c.content + header);
      }
    }
  }
}

// A file made before midnight that has taken no message by then (the one
// message before was below the threshold) goes on after midnight.
TEST_F(TimeRotationTest, AFileWithItsHeaderOnlyDoesNotRotate) {
  LogFiles log;
  const auto writer = log.MakeWriter(kDaily, 0);
  writer->SetLevel(1);
  TestClock::Set(Utc(2024, 3, 14, 22, 59, 59, 500));  // 23:59:59.5
  Print(*writer);
  TestClock::Set(Utc(2024, 3, 14, 23, 0, 1));
  writer->SetLevel(3);
  const std::string message = Print(*writer);
  WaitForArchiveThreads();
  EXPECT_EQ(log.Stamps(), std::vector<std::string>{});
  const auto lines = velmora::test::ParseLog(ReadFile(log.Path()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].header);
  EXPECT_EQ(lines[0].stamp, "2024-03-14 23:59:59.500");
  EXPECT_EQ(lines[1].message, message);
}

}  // namespace
}  // namespace velmora::archive
