// SPDX-License-Identifier: MIT
// The public logger: channels, pieces, handles across set-up and tear-down.

#include "velmora/logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "engine/log_one_impl.h"
#include "engine/registry.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace Velmora::Logger {
namespace {

using velmora::test::FileExists;
using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

// Drives the process-wide logger from its public calls down to the files it leaves. The fixtures
// open both channels in a temporary directory, the tests print, and Messages reads the file back,
// strips the header and returns the texts to compare. Where files show too little, HandleOf asks
// the engine's registry which writer stands behind a channel, and its limits are checked there.
// The logger is a single shared object, so channels opened by one test would still be open in the
// next; a test that opens them must end with LogUnit.
LogCategory& Log() { return LogCategory::GetInstance(); }

// The message parts of every line of a log file (header left out).
std::vector<std::string> Messages(const std::string& path) {
  return velmora::test::Messages(velmora::test::ParseLog(ReadFile(path)));
}

// The engine handle registered for a channel file of the directory, or -1.
std::int32_t HandleOf(const std::string& dir, const char* fileName) {
  // The preset -1 is what a caller sees when the lookup leaves the handle alone, so tests compare
  // with -1 to show that a channel was released.
  std::int32_t handle = -1;
  // The registry knows a channel by its path text, joined with a backslash. Another spelling of
  // the same directory is another name here, even if the file on disk is the same.
  velmora::engine::LogOneRegistry::Get().FindByName((dir + "\\" + fileName).c_str(), &handle);
  return handle;
}

// Opens both channels with size and count 0, which leaves those limits as they are, and threshold
// 3, which still lets DEBUG through. TearDown runs before dir_ is destroyed, so the channels are
// closed while their directory is still held.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, 3); }
  void TearDown() override { Log().LogUnit(); }
  std::string Sdk() const { return dir_.File("velmora_sdk.log"); }
  std::string Api() const { return dir_.File("velmora_api.log"); }
  void Print(const std::string& message, PriorityLevel level = PRIORITY_INFO) {
    Log().LogPrint(level, message, "Run", "src/app/main.cpp", 12);
  }

  TempDir dir_;
};

TEST_F(LoggerTest, WritesEachChannelToItsOwnFile) {
  Print("to sdk");
  Log().LogPrintApi(PRIORITY_WARN, "to api", "Call", "api.cpp", 3);
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"to sdk"});
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{"to api"});
  // Index 0 is the header line, so the first message is at 1; at() throws instead of reading past
  // the end if the line is absent.
  const auto line = SplitCrLf(ReadFile(Api())).at(1);
  EXPECT_NE(line.find("][WARN][api.cpp:3 Call][P="), std::string::npos) << line;
}

// Each length is printed as one message and must come back as the listed pieces: 3001 bytes give
// 3000 and 1, 9000 give three full pieces with no empty fourth, and 0 gives no line.
TEST_F(LoggerTest, CutsMessagesIntoPiecesOf3000Bytes) {
  const struct {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {0, {}}, {1, {1}}, {3000, {3000}}, {3001, {3000, 1}}, {9000, {3000, 3000, 3000}}, {7000, {3000, 3000, 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::remove(Sdk().c_str());
    // A directory per length keeps the lines of one case out of the next, so the number of
    // messages read is the number of pieces.
    Log().LogInit(dir_.path() + "/p" + std::to_string(c.length), 0, 0, 3);
    std::string message;
    // The letters repeat every 26 bytes, which does not divide 3000: the second piece starts at
    // 'k' (3000 % 26 = 10) and the third at 'u' (6000 % 26 = 20). Swapped or shifted pieces
    // therefore do not compare equal.
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
    Print(message);
    const auto got = Messages(dir_.path() + "/p" + std::to_string(c.length) + "/velmora_sdk.log");
    ASSERT_EQ(got.size(), c.pieces.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], message.substr(offset, c.pieces[i]));
      offset += c.pieces[i];
    }
    Log().LogUnit();
  }
}

TEST_F(LoggerTest, NulEndsTheTextOfItsPieceOnly) {
  // The explicit length 5 keeps the bytes after the NUL in the string; built from the literal
  // alone it would already end at "ab" and test nothing.
  Print(std::string("ab\0cd", 5));
  std::string twoPieces(3000, 'x');
  // The NUL sits in the first piece, so bytes 11 to 2999 are lost, while the second piece,
  // starting at byte 3000, is still written as "tail".
  twoPieces[10] = '\0';
  twoPieces += "tail";
  Print(twoPieces);
  EXPECT_EQ(Messages(Sdk()), (std::vector<std::string>{"ab", std::string(10, 'x'), "tail"}));
}

TEST_F(LoggerTest, EveryFormOfPrintWritesTheSameLines) {
  // Fixes the time and the process and thread numbers for the test, so that lines from separate
  // calls can be compared as whole strings.
  velmora::test::FixedPlatform platform;
  const std::string message = std::string(3000, 'm') + "tail";  // two pieces
  const std::string function = "Run";
  const std::string file = "src/app/main.cpp";
  Log().LogPrint(PRIORITY_INFO, message, function, file, 12);
  Log().LogPrint(PRIORITY_INFO, message, "Run", "src/app/main.cpp", 12);
  Log().LogPrint(PRIORITY_INFO, message.c_str(), "Run", "src/app/main.cpp", 12);
  Log().LogPrintApi(PRIORITY_INFO, message, function, file, 12);
  Log().LogPrintApi(PRIORITY_INFO, message, "Run", "src/app/main.cpp", 12);
  Log().LogPrintApi(PRIORITY_INFO, message.c_str(), "Run", "src/app/main.cpp", 12);
  for (const std::string& path : {Sdk(), Api()}) {
    const auto lines = SplitCrLf(ReadFile(path));
    // One header and three calls of two pieces each: 1 + 3 * 2 = 7.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], "[2024-03-14 13:05:09.042008:00][INFO][main.cpp:12 Run][P=4120, T=7764][tail]");
    for (std::size_t i : {3, 5}) {
      EXPECT_EQ(lines[i], lines[1]);
      EXPECT_EQ(lines[i + 1], lines[2]);
    }
  }
}

// A null message, function or file drops the whole call, whichever argument it is and whether or
// not the message is a std::string. The api file ends up without messages because its only call
// has a null file.
TEST_F(LoggerTest, NullTextsWriteNothingAndNulEndsItsPiece) {
  Log().LogPrint(PRIORITY_INFO, nullptr, "Run", "a.cpp", 1);
  Log().LogPrint(PRIORITY_INFO, "x", nullptr, "a.cpp", 1);
  Log().LogPrintApi(PRIORITY_INFO, std::string("x"), "Run", nullptr, 1);
  Log().LogPrint(PRIORITY_INFO, std::string("ab\0cd", 5), "Run", "a.cpp", 1);
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"ab"});
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{});
}

// The text must never reach a printf-style function as its format: %s and %d would read arguments
// that were not passed, and %n would write through one.
TEST_F(LoggerTest, PercentSequencesAppearLiterally) {
  Print("100% %s %d %n");
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"100% %s %d %n"});
}

TEST_F(LoggerTest, ThresholdFiltersAndFatalIsNeverWritten) {
  // A second LogInit on the same directory replaces the fixture's threshold: at 1, ERROR and WARN
  // pass and INFO does not.
  Log().LogInit(dir_.path(), 0, 0, 1);
  Print("error", PRIORITY_ERROR);
  Print("warn", PRIORITY_WARN);
  Print("info", PRIORITY_INFO);
  Print("fatal", PRIORITY_FATAL);
  EXPECT_EQ(Messages(Sdk()), (std::vector<std::string>{"error", "warn"}));
}

// LogInit hands its unsigned limits to the engine's signed 32-bit fields bit
// for bit: 2147483648 and above are negative there. A negative size or count
// is not applied, so the defaults stay; a negative threshold writes nothing.
TEST_F(LoggerTest, LimitsOf2To31AndAboveAreNegativeFieldsBitForBit) {
  enum Limit { kSize, kCount, kThreshold };
  const struct {
    Limit limit;
    unsigned value;
  } cases[] = {
      {kSize, 0x80000000u},  {kSize, 0xFFFFFFFFu},      {kCount, 0x80000000u},
      {kCount, 0xFFFFFFFFu}, {kThreshold, 0x80000000u}, {kThreshold, 0xFFFFFFFFu},
  };
  constexpr std::int32_t kDefaultBytes = velmora::engine::LogOneImpl::kDefaultMaxFileSize;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", value " << std::hex << c.value);
    // The running number, not the value, names the directory, because the same value occurs for
    // several limits.
    const std::string dir = dir_.path() + "/limits" + std::to_string(run++);
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    const std::string sdk = dir + "/velmora_sdk.log";
    const std::string api = dir + "/velmora_api.log";
    if (c.limit == kSize) {
      // A live file of exactly the default limit, left by an earlier run.
      std::ofstream(sdk, std::ios::binary) << std::string(kDefaultBytes - 2, 'x') << "\r\n";
    }
    // Only the limit under test gets the odd value; the others keep the fixture's 0, 0 and 3, so a
    // difference can be traced to one field.
    Log().LogInit(dir, c.limit == kSize ? c.value : 0, c.limit == kCount ? c.value : 0,
                  c.limit == kThreshold ? c.value : 3);
    for (const std::string& path : {sdk, api}) {
      auto* writer = static_cast<velmora::engine::LogOneImpl*>(velmora::engine::LogOneRegistry::Get().FindByHandle(
          HandleOf(dir, path == sdk ? "velmora_sdk.log" : "velmora_api.log")));
      ASSERT_NE(writer, nullptr);
      // As signed 32-bit numbers the two values are -2147483648 and -1. Both must leave size and
      // count at their defaults, also when the bad value was given for another limit.
      EXPECT_EQ(writer->MaxFileSize(), kDefaultBytes);
      EXPECT_EQ(writer->BackupCount(), 1);
    }
    for (const PriorityLevel level : {PRIORITY_ERROR, PRIORITY_WARN, PRIORITY_INFO, PRIORITY_DEBUG}) {
      // A negative threshold is below ERROR too, so all four levels are off; the other cases run
      // with threshold 3 and have all four on.
      EXPECT_EQ(Log().IsEnabled(level, LOG_TYPE_SDK), c.limit != kThreshold);
      Log().LogPrint(level, "sdk", "Run", "main.cpp", 1);
      Log().LogPrintApi(level, "api", "Run", "main.cpp", 1);
    }
    if (c.limit == kThreshold) {
      // Off: the files hold their header and no line.
      EXPECT_EQ(Messages(sdk), std::vector<std::string>{});
      EXPECT_EQ(Messages(api), std::vector<std::string>{});
    } else if (c.limit == kSize) {
      // The first message went into the full file, the second rotated it.
      EXPECT_EQ(Messages(sdk), (std::vector<std::string>{"sdk", "sdk", "sdk"}));
    } else {
      EXPECT_EQ(Messages(sdk).size(), 4u);
    }
    Log().LogUnit();
    // A rotation hands work to archive threads; they are waited for so that none is still busy in
    // this directory when the next case starts.
    velmora::archive::WaitForArchiveThreads();
  }
  // A size in range whose byte count passes the field holds the largest
  // byte limit, never a wrapped one.
  Log().LogInit(dir_.path(), 2097152, 0, 3);
  auto* writer = static_cast<velmora::engine::LogOneImpl*>(
      velmora::engine::LogOneRegistry::Get().FindByHandle(HandleOf(dir_.path(), "velmora_sdk.log")));
  ASSERT_NE(writer, nullptr);
  // The size is given in units of 1024 bytes: 2097152 * 1024 is 2147483648, one more than
  // INT32_MAX, and a wrapped product would be negative.
  EXPECT_EQ(writer->MaxFileSize(), INT32_MAX);
}

TEST_F(LoggerTest, SecondInitWithSameDirectoryKeepsHandlesAndAppliesLimits) {
  const std::int32_t sdk = HandleOf(dir_.path(), "velmora_sdk.log");
  Log().LogInit(dir_.path(), 7, 4, 2);
  EXPECT_EQ(HandleOf(dir_.path(), "velmora_sdk.log"), sdk);
  // The writer is fetched once and used again after the next LogInit. That relies on the rule
  // tested here: the same directory keeps its handles, and so its writer objects.
  auto* writer = static_cast<velmora::engine::LogOneImpl*>(velmora::engine::LogOneRegistry::Get().FindByHandle(sdk));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->MaxFileSize(), 7 * 1024);
  EXPECT_EQ(writer->BackupCount(), 4);
  EXPECT_EQ(writer->LevelThreshold(), 2);
  Log().LogInit(dir_.path(), 0, 0, 3);  // 0 leaves size and count alone
  EXPECT_EQ(writer->MaxFileSize(), 7 * 1024);
  EXPECT_EQ(writer->BackupCount(), 4);
}

TEST_F(LoggerTest, InitWithAnotherDirectoryMovesTheChannels) {
  TempDir other;
  Print("first");
  // The api channel is registered after the sdk one and has the higher handle of the pair. The new
  // sdk handle must be above it, which shows that released numbers are not given out again.
  const std::int32_t first = HandleOf(dir_.path(), "velmora_api.log");
  Log().LogInit(other.path(), 0, 0, 3);
  Print("second");
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"first"});
  EXPECT_EQ(Messages(other.File("velmora_sdk.log")), std::vector<std::string>{"second"});
  EXPECT_GT(HandleOf(other.path(), "velmora_sdk.log"), first);
  // The channels held before are released.
  EXPECT_EQ(HandleOf(dir_.path(), "velmora_sdk.log"), -1);
  EXPECT_EQ(HandleOf(dir_.path(), "velmora_api.log"), -1);
}

// Entries of /proc/self/fd: the process's open descriptors.
std::size_t OpenDescriptors() { return velmora::test::OpenHandleCount(); }

TEST_F(LoggerTest, InitAgainAndAgainHoldsTwoFiles) {
  TempDir other;
  Print("first");
  Log().LogPrintApi(PRIORITY_INFO, "first", "Run", "a.cpp", 1);
  // A log's first message starts archive work of its own (leftovers of an
  // earlier run are looked for), which holds descriptors while it runs:
  // counted only once it is done.
  velmora::archive::WaitForArchiveThreads();
  const std::size_t before = OpenDescriptors();
  for (int i = 1; i <= 1000; ++i) {
    // Odd rounds go to the other directory and even ones back, so round 1000 ends where the count
    // was taken, and the other directory receives 500 lines per channel. A file left open per move
    // would show as a higher descriptor count.
    Log().LogInit(i % 2 == 1 ? other.path() : dir_.path(), 0, 0, 3);
    Print("moved");
    Log().LogPrintApi(PRIORITY_INFO, "moved", "Run", "a.cpp", 1);
  }
  velmora::archive::WaitForArchiveThreads();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(Messages(other.File("velmora_api.log")).size(), 500u);
}

TEST_F(LoggerTest, TrailingSeparatorsOfTheDirectory) {
  Log().LogInit(dir_.path() + "/", 0, 0, 3);  // only "\\" counts: "/\\" is kept, the file is the same
  Print("slash");
  Log().LogInit(dir_.path() + "\\", 0, 0, 3);  // no doubled separator
  // The lookup joins directory and file name with one backslash, so it succeeds only if the given
  // trailing one was not doubled. Found handles are positive, a miss is -1.
  EXPECT_GT(HandleOf(dir_.path(), "velmora_sdk.log"), 0);
  Print("backslash");
  EXPECT_EQ(Messages(Sdk()), (std::vector<std::string>{"slash", "backslash"}));
}

TEST_F(LoggerTest, UnitStopsOutputAndCanBeRepeated) {
  Log().LogUnit();
  Print("dropped");
  Log().LogPrintApi(PRIORITY_INFO, "dropped", "f", "a.cpp", 1);
  Log().LogUnit();
  // LogInit alone leaves no file behind: with both prints dropped after LogUnit, neither channel
  // file exists.
  EXPECT_FALSE(FileExists(Sdk()));
  EXPECT_FALSE(FileExists(Api()));
}

TEST_F(LoggerTest, BadDirectoryThrowsAndKeepsTheChannels) {
  // The byte 0xff cannot occur in UTF-8. The exception has to come before the open channels are
  // given up, or the next print would be lost.
  EXPECT_THROW(Log().LogInit(std::string("bad\xff"), 0, 0, 3), std::range_error);
  Print("still here");
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"still here"});
}

TEST_F(LoggerTest, PathTooLongForTheEngineGivesNoChannel) {
  // 260 bytes or more with the file name: no channel, and no file under a
  // shortened name.
  std::string deep = dir_.path() + "/";
  while (deep.size() + std::string("velmora_sdk.log").size() < 262) deep += "d";
  Log().LogInit(deep, 0, 0, 3);
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_SDK));
  Print("nowhere");
  Log().LogPrintApi(PRIORITY_INFO, "nowhere", "f", "a.cpp", 1);
  for (const std::string& name : velmora::test::ListDir(dir_.path()))
    EXPECT_EQ(name.find("velmora_"), std::string::npos) << name;
  EXPECT_EQ(ReadFile(Sdk()), "");
}

// Runs the test body with the current directory changed to a fresh one.
class LoggerInCurrentDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override {
    // The channels are closed while the fresh directory is still current, and the old one is
    // restored before dir_ is destroyed.
    Log().LogUnit();
    std::filesystem::current_path(saved_);
  }

  TempDir dir_;
  std::filesystem::path saved_;
};

// Every path the library tried to open, and none opened.
std::vector<std::string> g_opened;
// Stands in for the adapter's fopen: it notes the path and fails, so an attempt to open is seen
// even though no file can result.
velmora::adapter::KovaFile* RecordOpen(const char* path, const char*) {
  g_opened.push_back(path);
  return nullptr;
}

TEST_F(LoggerInCurrentDirectory, RelativeDirectoryTooLongOnceJoinedGivesNoChannel) {
  // Short enough for the channel path, too long once joined to the current
  // directory.
  const std::size_t current = dir_.path().size();
  // With 15 or more, the relative path stays short enough: 258 - 15 + 16 for the separator and
  // file name is 259, below 260. Joined to the current directory, the length is 258 + 1 + 16 = 275
  // for any such directory, which is too long.
  ASSERT_GE(current, 15u);
  const std::string relative(258 - current, 'r');
  ASSERT_LT(relative.size() + std::string("\\velmora_sdk.log").size(), 260u);
  g_opened.clear();
  velmora::adapter::ScopedOverride open(velmora::adapter::Os().fopen, &RecordOpen);
  Log().LogInit(relative, 0, 0, 3);
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_SDK));
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_API));
  Log().LogPrint(PRIORITY_ERROR, "nowhere", "f", "a.cpp", 1);
  Log().LogPrintApi(PRIORITY_ERROR, "nowhere", "f", "a.cpp", 1);
  EXPECT_EQ(g_opened, std::vector<std::string>{});  // neither here nor at the root
  EXPECT_TRUE(velmora::test::ListDir(dir_.path()).empty());
}

TEST(LoggerEmptyDirectory, UsesTheCurrentDirectory) {
  TempDir dir;
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Log().LogInit("", 0, 0, 3);
  Log().LogPrint(PRIORITY_INFO, "here", "f", "a.cpp", 1);
  Log().LogUnit();
  // Goes back before dir leaves scope. The file is then read by its full path, which does not
  // depend on the current directory.
  std::filesystem::current_path(saved);
  EXPECT_EQ(Messages(dir.File("velmora_sdk.log")), std::vector<std::string>{"here"});
}

// Handle numbering is per process; these run in a fresh child process.
class LoggerFreshProcess : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary anew for the child, so handle numbers start from 1;
  // a plain fork would inherit the numbers already used by earlier tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Two LogInit calls on one directory keep handles 1 and 2; after LogUnit the next pair is 3 and 4.
// The prints before the first LogInit and after LogUnit must leave no file. The child reports all
// three results through its exit code.
TEST_F(LoggerFreshProcess, HandlesAcrossInitAndUnit) {
  EXPECT_EXIT(
      {
        TempDir dir;
        Log().LogPrint(PRIORITY_INFO, "before init", "f", "a.cpp", 1);
        Log().LogInit(dir.path(), 0, 0, 3);
        Log().LogInit(dir.path(), 0, 0, 3);
        const bool first = HandleOf(dir.path(), "velmora_sdk.log") == 1 && HandleOf(dir.path(), "velmora_api.log") == 2;
        Log().LogUnit();
        Log().LogPrint(PRIORITY_INFO, "after unit", "f", "a.cpp", 1);
        Log().LogInit(dir.path(), 0, 0, 3);
        const bool second =
            HandleOf(dir.path(), "velmora_sdk.log") == 3 && HandleOf(dir.path(), "velmora_api.log") == 4;
        const bool nothing = !FileExists(dir.File("velmora_sdk.log"));
        std::exit(first && second && nothing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Velmora::Logger
