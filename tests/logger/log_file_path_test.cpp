// SPDX-License-Identifier: MIT
// LogFilePath: the file each channel writes to, as the operating system
// names it, fallbacks included.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::TempDir;

LogCategory& Log() { return LogCategory::GetInstance(); }

// A path of the tests ("/" between the components they add) in the
// operating system's own form.
std::string Native(std::string path) {
#if defined(_WIN32)
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
#endif
  return path;
}

// The line `message` went to the file at `path`.
bool HoldsMessage(const std::string& path, const std::string& message) {
  return ReadFile(path).find("[" + message + "]\r\n") != std::string::npos;
}

class LogFilePathTest : public ::testing::Test {
 protected:
  void TearDown() override { Log().LogUnit(); }
  void PrintBoth(const std::string& message) {
    Log().LogPrint(PRIORITY_INFO, message, "Run", "a.cpp", 1);
    Log().LogPrintApi(PRIORITY_INFO, message, "Run", "a.cpp", 1);
  }

  TempDir dir_;
};

TEST_F(LogFilePathTest, NamesEachChannelsFileBeforeAndAfterItsFirstLine) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_DEBUG);
  const std::string sdk = Native(dir_.File("velmora_sdk.log"));
  const std::string api = Native(dir_.File("velmora_api.log"));
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), sdk);  // not created yet: the file it will open
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), api);
  PrintBoth("here");
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), sdk);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), api);
  EXPECT_TRUE(HoldsMessage(Log().LogFilePath(LOG_TYPE_SDK), "here"));
  EXPECT_TRUE(HoldsMessage(Log().LogFilePath(LOG_TYPE_API), "here"));
}

TEST_F(LogFilePathTest, IsTheOperatingSystemsFormOfThePath) {
  // Given with "\\" before the file, as LogInit joins it: on Linux the
  // library's inner form never shows.
  Log().LogInit(dir_.path() + "/logs\\", 0, 0, PRIORITY_DEBUG);
  const std::string path = Log().LogFilePath(LOG_TYPE_SDK);
  EXPECT_EQ(path, Native(dir_.File("logs/velmora_sdk.log")));
#if !defined(_WIN32)
  EXPECT_EQ(path.find('\\'), std::string::npos) << path;
#endif
}

TEST_F(LogFilePathTest, FollowsLogInitToAnotherDirectory) {
  Log().LogInit(dir_.path() + "/a", 0, 0, PRIORITY_DEBUG);
  Log().LogInit(dir_.path() + "/b", 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), Native(dir_.File("b/velmora_sdk.log")));
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), Native(dir_.File("b/velmora_api.log")));
}

TEST_F(LogFilePathTest, EmptyAfterLogUnitAndForOtherChannelValues) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(static_cast<LogTypeName>(2)), "");
  EXPECT_EQ(Log().LogFilePath(static_cast<LogTypeName>(-1)), "");
  Log().LogUnit();
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), "");
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), "");
}

TEST_F(LogFilePathTest, EmptyForAChannelLogInitCouldNotMake) {
  std::string deep = dir_.path() + "/";
  while (deep.size() + std::string("velmora_sdk.log").size() < 262) deep += "d";
  Log().LogInit(deep, 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), "");
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), "");
}

TEST_F(LogFilePathTest, NamesTheFallbackFileWhenTheFileCannotBeOpened) {
  // A directory where the sdk file should be: its open fails, and the
  // channel writes to MyLog.log beside it.
  std::filesystem::create_directory(dir_.File("velmora_sdk.log"));
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), Native(dir_.File("velmora_sdk.log")));  // before the open
  PrintBoth("moved");
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), Native(dir_.File("MyLog.log")));
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), Native(dir_.File("velmora_api.log")));
  EXPECT_TRUE(HoldsMessage(Log().LogFilePath(LOG_TYPE_SDK), "moved"));
}

// Runs the test body with the current directory changed to a fresh one.
class LogFilePathInCurrentDirectory : public LogFilePathTest {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    current_ = std::filesystem::current_path().string();
  }
  void TearDown() override {
    Log().LogUnit();
    std::filesystem::current_path(saved_);
  }

  std::filesystem::path saved_;
  std::string current_;  // as the system names it
};

TEST_F(LogFilePathInCurrentDirectory, ARelativeDirectoryGivesTheWholePath) {
  Log().LogInit("logs", 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), Native(current_ + "/logs/velmora_sdk.log"));
  Log().LogInit("", 0, 0, PRIORITY_DEBUG);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), Native(current_ + "/velmora_api.log"));
}

TEST_F(LogFilePathInCurrentDirectory, NamesTheFallbackLocationForADirectoryThatCannotBeUsed) {
  // A regular file where a directory of the path should be: the directory
  // cannot be made, and both channels write to <cwd>/Log/MyLog.log.
  std::ofstream(dir_.File("plain")) << "not a directory";
  Log().LogInit(dir_.path() + "/plain/logs", 0, 0, PRIORITY_DEBUG);
  const std::string fallback = Native(current_ + "/Log/MyLog.log");
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_SDK), fallback);
  EXPECT_EQ(Log().LogFilePath(LOG_TYPE_API), fallback);
  PrintBoth("fell back");
  EXPECT_TRUE(HoldsMessage(fallback, "fell back"));
}

// Before the first LogInit of a process there is no channel.
TEST(LogFilePathFreshProcess, EmptyBeforeLogInit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool none = Log().LogFilePath(LOG_TYPE_SDK).empty() && Log().LogFilePath(LOG_TYPE_API).empty();
        TempDir dir;
        Log().LogInit(dir.path(), 0, 0, PRIORITY_DEBUG);
        const bool some = !Log().LogFilePath(LOG_TYPE_SDK).empty() && !Log().LogFilePath(LOG_TYPE_API).empty();
        Log().LogUnit();
        std::exit(none && some ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Velmora::Logger
