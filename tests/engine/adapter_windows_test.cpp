// SPDX-License-Identifier: MIT
// The Windows adapter's entries for run-time settings: the environment
// through GetEnvironmentVariableA, what a file's kind says of it, and a
// settings file read end to end through the public call.

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "adapter/adapter.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::adapter {
namespace {

// The result is the value's length without its terminator, or a negative code. With 8 bytes, "abc"
// gives 3, while "abcdefgh" needs 9 and gives -2, distinct from the -1 of a variable that is not
// set.
TEST(WindowsAdapter, ReadsTheEnvironment) {
  constexpr const char* kName = "VELMORA_ADAPTER_TEST";
  char value[8];
  ASSERT_TRUE(SetEnvironmentVariableA(kName, "abc"));
  EXPECT_EQ(ReadEnvironment(kName, value, sizeof value), 3);
  EXPECT_STREQ(value, "abc");
  ASSERT_TRUE(SetEnvironmentVariableA(kName, "abcdefgh"));
  EXPECT_EQ(ReadEnvironment(kName, value, sizeof value), -2);
  // A null value removes the variable from the environment.
  ASSERT_TRUE(SetEnvironmentVariableA(kName, nullptr));
  EXPECT_EQ(ReadEnvironment(kName, value, sizeof value), -1);
}

TEST(WindowsAdapter, TrustsRegularFilesOnly) {
  velmora::test::TempDir dir;
  const std::string file = dir.File("log.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // examined.
  std::ofstream(file) << "level = debug\n";
  FileInfo info{};
  ASSERT_EQ(KOVA_Stat(file.c_str(), &info), 0);
  EXPECT_EQ(TrustOfFile(info), FileTrust::kTrusted);
  // KOVA_Stat succeeds for a directory too, so the refusal has to come from the kind recorded in
  // `info`.
  ASSERT_EQ(KOVA_Stat(dir.path().c_str(), &info), 0);
  EXPECT_EQ(TrustOfFile(info), FileTrust::kNotRegular);
}

TEST(WindowsAdapter, ASettingsFileIsReadThroughThePublicCall) {
  using Velmora::Logger::LogCategory;
  velmora::test::TempDir dir;
  LogCategory& log = LogCategory::GetInstance();
  // Starting at INFO leaves DEBUG off, so only the settings file can account for its being enabled
  // below.
  log.LogInit(dir.path(), 0, 0, Velmora::Logger::PRIORITY_INFO);
  const std::string file = dir.File("log.conf");
  std::ofstream(file) << "sdk.level = debug\r\n";
  EXPECT_TRUE(log.UseSettingsFile(file));
  EXPECT_TRUE(log.IsEnabled(Velmora::Logger::PRIORITY_DEBUG, Velmora::Logger::LOG_TYPE_SDK));
  log.UseSettingsFile("");
  // The level given to LogInit holds again once the file's setting is dropped.
  EXPECT_FALSE(log.IsEnabled(Velmora::Logger::PRIORITY_DEBUG, Velmora::Logger::LOG_TYPE_SDK));
  // The instance is shared and outlives this test, so logging ends here, before `dir` goes out of
  // scope.
  log.LogUnit();
}

}  // namespace
}  // namespace velmora::adapter
