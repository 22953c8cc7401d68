// SPDX-License-Identifier: MIT
// Handles, names and the limits applied through the registry.

#include "engine/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"

namespace velmora::engine {
namespace {

using test::TempDir;

// The registry is one shared object that outlasts a test, so each test destroys the handles it
// created; an instance left behind would still be registered when the next test runs.
class RegistryTest : public ::testing::Test {
 protected:
  // The record holds only a pointer into `path`, so the local string has to live until
  // LogOneCreate returns. Creating an instance does not create its file; the first message does
  // that.
  std::int32_t Create(const std::string& name, std::int32_t kib = 0, std::int32_t backups = 0, std::int32_t level = 3) {
    const std::string path = dir_.File(name);
    const LogOneConfig config{path.c_str(), kib, backups, level, 0};
    return LogOneCreate(&config);
  }
  LogOneImpl* Find(std::int32_t handle) { return static_cast<LogOneImpl*>(LogOneRegistry::Get().FindByHandle(handle)); }
  void Print(std::int32_t handle, const char* text) { Call(handle, "%s", text); }
  // Level 0 is passed, which the default threshold of 3 lets through. `args` must be ended here,
  // after the engine has formatted from it.
  static void Call(std::int32_t handle, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    LogOnePrint(handle, "", 0, "f", "a.cpp", 1, format, args);
    va_end(args);
  }

  TempDir dir_;
  test::FixedPlatform platform_;
};

TEST_F(RegistryTest, IssuesHandlesInOrderAndNeverReusesThem) {
  const std::int32_t first = Create("a.log");
  const std::int32_t second = Create("b.log");
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first + 1);
  LogOneDestroy(first);
  EXPECT_EQ(Find(first), nullptr);
  // The path is free again, yet it gets a new handle: with first = 5 and second = 6, this one is
  // 7.
  EXPECT_EQ(Create("a.log"), second + 1);
  LogOneDestroy(second);
  LogOneDestroy(second + 1);
}

// A repeated create changes the live instance. A size or backup count of 0 keeps the old value,
// while the level is taken as given: 1 KiB and 2 backups stay, and the threshold goes from 3 to 1.
TEST_F(RegistryTest, SamePathGivesSameInstanceWithNewLimits) {
  const std::int32_t handle = Create("a.log", 1, 2, 3);
  EXPECT_EQ(Create("a.log", 0, 0, 1), handle);
  LogOneImpl* writer = Find(handle);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->MaxFileSize(), 1024);
  EXPECT_EQ(writer->BackupCount(), 2);
  EXPECT_EQ(writer->LevelThreshold(), 1);
  EXPECT_EQ(Create("a.log", 8, -1, -1), handle);  // -1: a value of 2^31 or more given unsigned
  EXPECT_EQ(writer->MaxFileSize(), 8192);
  EXPECT_EQ(writer->BackupCount(), 2);
  EXPECT_EQ(writer->LevelThreshold(), -1);
  LogOneDestroy(handle);
}

TEST_F(RegistryTest, NamesAreComparedByteForByte) {
  const std::int32_t lower = Create("a.log");
  const std::int32_t upper = Create("A.log");
  const std::string doubled = dir_.path() + "//a.log";
  const LogOneConfig config{doubled.c_str(), 0, 0, 3, 0};
  const std::int32_t other = LogOneCreate(&config);
  EXPECT_NE(lower, upper);
  EXPECT_NE(lower, other);
  std::int32_t found = 0;
  EXPECT_EQ(LogOneRegistry::Get().FindByName(dir_.File("A.log").c_str(), &found), Find(upper));
  EXPECT_EQ(found, upper);
  EXPECT_EQ(LogOneRegistry::Get().FindByName("no such name", &found), nullptr);
  // A failed lookup overwrites the handle from the earlier hit with -1, so a caller cannot go on
  // with a stale one.
  EXPECT_EQ(found, -1);
  for (std::int32_t h : {lower, upper, other}) LogOneDestroy(h);
}

TEST_F(RegistryTest, NullRecordOrPathCreatesNothing) {
  const std::int32_t before = Create("before.log");
  EXPECT_EQ(LogOneCreate(nullptr), 0);
  const LogOneConfig config{nullptr, 0, 0, 3, 0};
  EXPECT_EQ(LogOneCreate(&config), 0);
  const std::int32_t after = Create("after.log");
  EXPECT_EQ(after, before + 1);  // no handle was spent on the null records
  LogOneDestroy(before);
  LogOneDestroy(after);
}

TEST_F(RegistryTest, UnknownHandlesDoNothing) {
  const std::int32_t removed = Create("a.log");
  LogOneDestroy(removed);
  // Covers zero, a negative value, a handle already destroyed and one not issued yet.
  for (std::int32_t handle : {0, -1, removed, removed + 1000}) {
    SCOPED_TRACE(handle);
    Print(handle, "dropped");
    LogOneDestroy(handle);
  }
  // The instance existed for a while but got no message, and the print after its removal was
  // dropped, so no file was opened.
  EXPECT_FALSE(test::FileExists(dir_.File("a.log")));
}

TEST_F(RegistryTest, PrintReachesTheInstanceOfTheHandle) {
  const std::int32_t a = Create("a.log");
  const std::int32_t b = Create("b.log");
  Print(a, "to a");
  // Two arguments of different types show that the argument list arrives intact: 7 and "b" become
  // "7-b".
  Call(b, "%d-%s", 7, "b");
  EXPECT_NE(test::ReadFile(dir_.File("a.log")).find("[to a]\r\n"), std::string::npos);
  EXPECT_NE(test::ReadFile(dir_.File("b.log")).find("[7-b]\r\n"), std::string::npos);
  LogOneDestroy(a);
  LogOneDestroy(b);
}

}  // namespace
}  // namespace velmora::engine
