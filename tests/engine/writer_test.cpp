// SPDX-License-Identifier: MIT
// The writer's file format and its rules for dropping a message.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "support/writer_fixture.h"

namespace velmora::engine {
namespace {

using test::FixedPlatform;
using test::ReadFile;
using test::SplitCrLf;
using test::TempDir;

// Content() of a writer that has opened its file starts with this line, so SplitCrLf gives it as
// lines[0]. A file with only the header counts as one line, and the first message is lines[1].
const std::string kHeader = std::string(velmora::test::kHeaderStart) + "2024-03-14 13:05:09.042\r\n";
constexpr const char* kSource = "D:\\src\\net\\conn.cpp";

class WriterTest : public test::WriterFixture {};

// An empty first text gives the short form of the line. With "net" three bracket pairs come before
// the source, two empty and the third holding the text. The whole file is compared, so a change to
// any separator or to the CRLF ends shows here.
TEST_F(WriterTest, WritesHeaderThenLineToTheByte) {
  auto writer = MakeWriter();
  writer->Printf("", "Connect", kSource, 57, 2, "%s", "link up");
  writer->Printf("net", "Connect", kSource, 57, 2, "%s", "link up");
  EXPECT_EQ(Content(), std::string(kHeader) +
                           "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][link up]\r\n"
                           "[2024-03-14 13:05:09.042008:00][INFO][][][net][conn.cpp:57 Connect][P=4120, T=7764]"
                           "[link up]\r\n");
}

// The zone is set in minutes and shown as hours and minutes, the hours in three places with the
// sign taking the first: 330 is 5 h 30 min and gives "005:30", -300 gives "-05:00".
TEST_F(WriterTest, PrintsTimeZoneAsGiven) {
  const struct {
    int zone;
    const char* stamp;
  } cases[] = {{480, "008:00"}, {-300, "-05:00"}, {330, "005:30"}, {-30, "000:30"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    // Each case compares the whole file, so the one left by the case before must go first. The
    // writer of that case is already destroyed, being local to the loop body. In the first round
    // there is nothing to remove, and the result is ignored.
    std::remove(LogPath().c_str());
    FixedPlatform::SetZone(c.zone);
    auto writer = MakeWriter();
    writer->Printf("", "Connect", kSource, 57, 2, "%s", "link up");
    EXPECT_EQ(Content(), std::string(kHeader) + "[2024-03-14 13:05:09.042" + c.stamp +
                             "][INFO][conn.cpp:57 Connect][P=4120, T=7764][link up]\r\n");
  }
}

// One writer takes all the steps, so a stamp kept from an earlier line would show as soon as the
// milliseconds, the second, the zone or the year moves on.
TEST_F(WriterTest, StampFollowsTheClockLineByLine) {
  auto writer = MakeWriter();
  const struct {
    adapter::LocalTime time;
    int zone;
    const char* stamp;
  } steps[] = {
      {{2024, 3, 14, 13, 5, 9, 42}, 480, "[2024-03-14 13:05:09.042008:00]"},
      {{2024, 3, 14, 13, 5, 9, 999}, 480, "[2024-03-14 13:05:09.999008:00]"},
      {{2024, 3, 14, 13, 5, 10, 0}, 480, "[2024-03-14 13:05:10.000008:00]"},
      {{2024, 3, 14, 13, 5, 10, 7}, -300, "[2024-03-14 13:05:10.007-05:00]"},
      {{2025, 1, 1, 0, 0, 0, 1}, -300, "[2025-01-01 00:00:00.001-05:00]"},
  };
  for (const auto& step : steps) {
    FixedPlatform::SetTime(step.time);
    FixedPlatform::SetZone(step.zone);
    writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  }
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 1 + std::size(steps));
  // rfind with position 0 can only match at the start of the line, so this is a prefix test; the
  // rest of the line is left to other tests.
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(lines[i + 1].rfind(steps[i].stamp, 0), 0u) << lines[i + 1];
}

// The system's clock as ReadWallClock gives it, set by the test: the
// reading, and the local time and zone of its second (-1: no reading, as
// while a test's clock is in place, so that the fixed clock stamps the line).
struct WallReading {
  std::int64_t milliseconds;
  adapter::LocalTime local;
  int zone;
};
// The replaced wall clock is a plain function pointer and can capture nothing, so the test hands
// it the reading and gets the count of conversions back through globals.
WallReading g_wall{};
int g_conversions = 0;
// The time is returned on each call, but the local time and zone are filled in only if both
// pointers are given and the reading is not negative. Only such a call counts as a conversion,
// which lets the test tell a line that reused its stamp from one that formed it anew.
std::int64_t TestWallClock(adapter::LocalTime* local, int* zoneMinutes) {
  if (local != nullptr && zoneMinutes != nullptr && g_wall.milliseconds >= 0) {
    *local = g_wall.local;
    *zoneMinutes = g_wall.zone;
    ++g_conversions;
  }
  return g_wall.milliseconds;
}

TEST_F(WriterTest, StampKeptFromTheWallClockChangesWithItsSecond) {
  // Within one second of the wall clock a line's stamp differs from the one
  // before only in its milliseconds; every other second, and every line of
  // another clock between, gives a stamp of its own.
  adapter::ScopedOverride wall(adapter::Os().wallClock, &TestWallClock);
  // A whole second, so the last three digits of what a step adds are its milliseconds: kSecond +
  // 1999 is the next second at .999, which shares its milliseconds with the step before but must
  // not share its stamp.
  constexpr std::int64_t kSecond = 1710421509000;  // 2024-03-14 13:05:09 UTC
  const struct {
    WallReading reading;
    const char* stamp;
  } steps[] = {
      {{kSecond + 42, {2024, 3, 14, 21, 5, 9, 42}, 480}, "[2024-03-14 21:05:09.042008:00]"},
      {{kSecond + 42, {2024, 3, 14, 21, 5, 9, 42}, 480}, "[2024-03-14 21:05:09.042008:00]"},
      {{kSecond + 43, {2024, 3, 14, 21, 5, 9, 43}, 480}, "[2024-03-14 21:05:09.043008:00]"},
      {{kSecond + 999, {2024, 3, 14, 21, 5, 9, 999}, 480}, "[2024-03-14 21:05:09.999008:00]"},
      // The next second with the same milliseconds.
      {{kSecond + 1999, {2024, 3, 14, 21, 5, 10, 999}, 480}, "[2024-03-14 21:05:10.999008:00]"},
      // The zone changes with a second (daylight saving begins).
      {{kSecond + 2000, {2024, 3, 14, 22, 5, 11, 0}, 540}, "[2024-03-14 22:05:11.000009:00]"},
      // The day changes.
      {{kSecond + 10 * 3600000 + 7, {2024, 3, 15, 7, 5, 9, 7}, 540}, "[2024-03-15 07:05:09.007009:00]"},
      // The clock is set back.
      {{kSecond + 1999, {2024, 3, 14, 21, 5, 10, 999}, 480}, "[2024-03-14 21:05:10.999008:00]"},
      // A line of the fixed clock, then the wall clock's second once more.
      {{-1, {}, 0}, "[2024-03-14 13:05:09.042008:00]"},
      {{kSecond + 1500, {2024, 3, 14, 21, 5, 10, 500}, 480}, "[2024-03-14 21:05:10.500008:00]"},
      {{-1, {}, 0}, "[2024-03-14 13:05:09.042008:00]"},
  };
  auto writer = MakeWriter();
  // Counting the steps from 1, steps 1, 5, 6, 7, 8 and 10 convert, which makes the 6 expected
  // below. Steps 2 to 4 stay within the second of step 1. Step 10 lies in the same second as step
  // 8, but the line of the fixed clock between them ends the use of the kept stamp, so it converts
  // again.
  g_conversions = 0;
  for (const auto& step : steps) {
    g_wall = step.reading;
    writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  }
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 1 + std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(lines[i + 1], std::string(steps[i].stamp) + "[ERROR][a.cpp:1 f][P=4120, T=7764][m]") << i;
  // One conversion for each stamp of a new second, none for the others.
  EXPECT_EQ(g_conversions, 6);
}

TEST_F(WriterTest, AppliesCallerFormatInsideBrackets) {
  auto writer = MakeWriter();
  writer->Printf("", "f", "a.cpp", 1, 0, "%d", 42);
  // The argument holds a "%s" of its own, which must come out as it is: the formatted message is
  // not used as a format again.
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "100% literal %s");
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("][P=4120, T=7764][42]"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[100% literal %s]"), std::string::npos) << lines[2];
}

TEST_F(WriterTest, TextWithItsLengthIsWrittenAsItStands) {
  auto writer = MakeWriter();
  const char text[] = "link up 100% %s and more";
  // Length 13 ends just after "100% ", so the "%s" that follows in the array must not appear, and
  // the percent sign within the length must not be read as a format.
  writer->PrintText("", "Connect", kSource, 57, 2, text, 13, nullptr);
  // Length 0 still writes a line, with empty brackets; an empty message is not a dropped one.
  writer->PrintText("", "Connect", kSource, 57, 2, text, 0, nullptr);
  writer->Printf("", "f", "a.cpp", 1, 0, "ab%cde", '\0');  // a NUL from the format ends the message
  EXPECT_EQ(Content(),
            std::string(kHeader) +
                "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][link up 100% ]\r\n"
                "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][]\r\n"
                "[2024-03-14 13:05:09.042008:00][ERROR][a.cpp:1 f][P=4120, T=7764][ab]\r\n");
}

// A message is written if its level is from 0 to 3 and not above the threshold. Threshold 2 takes
// level 2 and drops 3, while threshold 9 still drops levels 4, 5 and -1, so a high threshold does
// not admit levels outside the range.
TEST_F(WriterTest, FiltersByThreshold) {
  const struct {
    int threshold;
    int level;
    bool written;
  } cases[] = {
      {3, 0, true},   {3, 3, true},  {2, 2, true},  {2, 3, false},  {0, 0, true},
      {-1, 0, false}, {9, 4, false}, {9, 5, false}, {9, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << " level " << c.level);
    std::remove(LogPath().c_str());
    auto writer = MakeWriter();
    writer->SetLevel(c.threshold);
    writer->Printf("", "f", "a.cpp", 1, c.level, "%s", "m");
    // A message dropped for its level still opens the file, so the header is there and the count
    // is 1, not 0.
    EXPECT_EQ(SplitCrLf(Content()).size(), c.written ? 2u : 1u);
  }
}

TEST_F(WriterTest, ReducesSourcePathToItsLastComponent) {
  // A path of any length gives its last component; only a component that
  // does not fit a 260-byte area drops the line.
  const std::string deep = "/" + std::string(290, 'd') + "/conn.cpp";
  // With its terminating NUL this name fills the 260 bytes exactly; the case with one more "n" is
  // the first that does not fit. The table keeps a pointer into this string, so it must outlive
  // the cases.
  const std::string longest(259, 'n');
  const struct {
    std::string source;
    const char* shown;  // null: no line
  } cases[] = {
      {"D:/src/net/conn.cpp", "conn.cpp"},
      {"D:\\src\\net\\conn.cpp", "conn.cpp"},
      {"src/net\\conn.cpp", "conn.cpp"},
      {"conn.cpp", "conn.cpp"},
      {deep, "conn.cpp"},
      {"src/" + longest, longest.c_str()},
      {"src/" + longest + "n", nullptr},
      {"", nullptr},
      {"src\\", nullptr},
      {"src/", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::remove(LogPath().c_str());
    auto writer = MakeWriter();
    writer->Printf("", "Connect", c.source.c_str(), 57, 2, "%s", "x");
    const auto lines = SplitCrLf(Content());
    // A source with no usable last component loses its line but not the header, which leaves one
    // line in the file.
    if (c.shown == nullptr) {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 2u);
      // The "][" right before the name shows that no part of the directory is left in front of it.
      EXPECT_NE(lines[1].find(std::string("][") + c.shown + ":57 Connect]"), std::string::npos) << lines[1];
    }
  }
}

TEST_F(WriterTest, WritesLineOfExactlyBufferSizeAndDropsLongerOne) {
  auto writer = MakeWriter();
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "");
  const std::string empty = SplitCrLf(Content()).at(1) + "\r\n";  // a line with an empty message
  // The longest line, CRLF included, is one byte shorter than the buffer. The empty line measured
  // above takes 69 bytes here, so room is kLineBufferSize - 70; one more byte of text would make
  // the line as long as the buffer, and it is dropped whole rather than cut.
  const std::size_t room = LogOneImpl::kLineBufferSize - 1 - empty.size();
  const std::string fits(room, 'x');
  const std::string tooLong(room + 1, 'y');
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", fits.c_str());
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", tooLong.c_str());
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "after");
  const auto lines = SplitCrLf(Content());
  // Header, empty message, longest message and "after": the dropped line leaves nothing behind,
  // and the writer goes on with the next one.
  ASSERT_EQ(lines.size(), 4u);
  // SplitCrLf took the two bytes of the CRLF off, so they are added back.
  EXPECT_EQ(lines[2].size() + 2, LogOneImpl::kLineBufferSize - 1);
  EXPECT_NE(lines[2].find(fits), std::string::npos);
  EXPECT_NE(lines[3].find("[after]"), std::string::npos);
}

// With the flags at 0 the first message still opens the file, but neither message gets a line. Two
// calls leave a single header, as it belongs to the open and not to the message.
TEST_F(WriterTest, OutputFlagsZeroWritesOnlyTheHeader) {
  auto writer = MakeWriter();
  writer->SetOutputFlags(0);
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  EXPECT_EQ(Content(), kHeader);
}

// Disabling acts before the open, unlike a level or output flags that drop a message: no file
// appears at all. The dropped message is not kept for later, so after Enable the file has just the
// header and "kept".
TEST_F(WriterTest, DisabledWriterOpensNothingUntilEnabled) {
  auto writer = MakeWriter();
  writer->Disable();
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "dropped");
  EXPECT_FALSE(test::FileExists(LogPath()));
  writer->Enable();
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "kept");
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("[kept]"), std::string::npos);
}

// With a null first text Printf returns before the open, while VPrintf opens the file, writes the
// header and then skips the line. The first block must come first, as it checks that no file
// exists.
TEST_F(WriterTest, MissingTextsOpenOrSkipAsTheOperationSays) {
  {
    auto writer = MakeWriter();
    writer->Printf(nullptr, "f", "a.cpp", 1, 0, "%s", "m");  // opens nothing
    EXPECT_FALSE(test::FileExists(LogPath()));
  }
  {
    auto writer = MakeWriter();
    // VPrintf takes a va_list, which has to come from a function with variable arguments, so this
    // lambda is one.
    auto vprintf = [&](const char* format, ...) {
      std::va_list args;
      va_start(args, format);
      writer->VPrintf(nullptr, "f", "a.cpp", 1, 0, format, args);  // opens, writes no line
      va_end(args);
    };
    vprintf("%s", "m");
    EXPECT_EQ(Content(), kHeader);
  }
}

// An open that refuses one name and passes every other to the real one.
std::string g_refusedName;
decltype(adapter::Os().openAt.load()) g_realOpen = nullptr;
adapter::KovaFile* OpenRefusingOneName(adapter::KovaDirFd* dir, const char* name, adapter::OpenHow how, unsigned mode) {
  if (g_refusedName == name) {
    errno = EACCES;
    return nullptr;
  }
  return g_realOpen(dir, name, how, mode);
}

TEST_F(WriterTest, FallsBackToMyLogWhenFileCannotBeCreated) {
  g_refusedName = "app.log";
  // The real open must be read before the override is in place; read afterwards, it would be
  // OpenRefusingOneName itself, which would then call itself without end.
  g_realOpen = adapter::Os().openAt.load();
  adapter::ScopedOverride open(adapter::Os().openAt, &OpenRefusingOneName);
  auto writer = MakeWriter();
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  EXPECT_STREQ(writer->FileName(), "MyLog.log");
  EXPECT_FALSE(test::FileExists(LogPath()));
  // The fallback file gets its header and the message that met the failed open, so that message is
  // not lost.
  EXPECT_EQ(SplitCrLf(ReadFile(dir_.File("MyLog.log"))).size(), 2u);
}

TEST_F(WriterTest, StaysSilentWhenNoFileCanBeOpened) {
  // The plus sign turns the lambda, which captures nothing, into the plain function pointer the
  // adapter's slot holds. It refuses every name, so the fallback name fails too.
  adapter::ScopedOverride open(
      adapter::Os().openAt, +[](adapter::KovaDirFd*, const char*, adapter::OpenHow, unsigned) -> adapter::KovaFile* {
        errno = EACCES;
        return nullptr;
      });
  auto writer = MakeWriter();
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
  EXPECT_EQ(writer->OpenFile(), nullptr);
  EXPECT_TRUE(test::ListDir(dir_.path()).empty());
}

// Nothing is logged here, so the writer needs neither a path nor the fixture's directory.
TEST(WriterSettings, StoreTheirValues) {
  LogOneImpl writer;
  writer.SetMaxFileSizeKB(1);
  EXPECT_EQ(writer.MaxFileSize(), 1024);
  writer.SetMaxFileSizeKB(0x7fffffff);
  EXPECT_EQ(writer.MaxFileSize(), 0x7fffffff);  // saturates rather than wrapping
  writer.SetMaxFileSizeKB(-1);
  // A negative size is multiplied like any other and not clamped to 0; only the product too large
  // for the range is held at its limit.
  EXPECT_EQ(writer.MaxFileSize(), -1024);
  writer.SetBackupCount(4);
  writer.SetBackupCount(0);
  writer.SetBackupCount(-2);
  // The later calls with 0 and -2 are ignored, so the 4 set first still stands.
  EXPECT_EQ(writer.BackupCount(), 4);
  writer.SetLabel("core");
  EXPECT_STREQ(writer.Label(), "core");
}

}  // namespace
}  // namespace velmora::engine
