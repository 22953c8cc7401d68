// SPDX-License-Identifier: MIT
// Where a log goes on Windows, on the real file system through the Windows
// adapter: a drive-letter path (with "\" or "/"), a path relative to the
// current directory, a bare file name, a leading "\" once the current
// directory cannot be read (the root of the current drive), and the
// fallback <current directory>\Log\MyLog.log. Network paths are resolved
// on a stand-in disk in location_test.cpp.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "adapter/adapter.h"
#include "engine/location.h"
#include "support/temp_dir.h"
#include "util/fixed_text.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using text::kPathSize;

class WindowsLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = fs::current_path();
    fs::current_path(dir_.path());
    root_ = fs::current_path().string();  // C:\users\...\velmora-test-...
  }
  void TearDown() override { fs::current_path(saved_); }

  struct Resolved {
    std::string directory;
    std::string name;
  };
  static Resolved Resolve(const std::string& argument) {
    char directory[kPathSize] = {};
    char name[kPathSize] = {};
    ResolveLocation(argument.c_str(), directory, name);
    return {directory, name};
  }

  test::TempDir dir_;
  fs::path saved_;
  std::string root_;
};

TEST_F(WindowsLocationTest, DriveRelativeAndBareNamesResolveAndAreMade) {
  const struct {
    std::string argument;
    std::string directory;
    const char* name;
  } cases[] = {
      {root_ + "\\abs\\app.log", root_ + "\\abs\\", "app.log"},
      {test::EnginePath(root_) + "/slashes/app.log", root_ + "\\slashes\\", "app.log"},
      {"rel\\app.log", root_ + "\\rel\\", "app.log"},
      {"rel2/deeper/app.log", root_ + "\\rel2\\deeper\\", "app.log"},
      {"..\\" + fs::path(root_).filename().string() + "\\up\\app.log", root_ + "\\up\\", "app.log"},
      {"\\lead\\app.log", root_ + "\\lead\\", "app.log"},
      {"app.log", root_ + "\\", "app.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    const Resolved r = Resolve(c.argument);
    EXPECT_EQ(r.directory, c.directory);
    EXPECT_EQ(r.name, c.name);
    EXPECT_TRUE(fs::is_directory(c.directory));
  }
}

// A directory that cannot be made (a file stands on its path) sends the log
// to the fallback: <current directory>\Log\MyLog.log, made.
TEST_F(WindowsLocationTest, AnUnmakeableDirectoryTakesTheFallback) {
  std::ofstream(root_ + "\\plain.txt") << "x";
  const Resolved r = Resolve(root_ + "\\plain.txt\\logs\\app.log");
  EXPECT_EQ(r.directory, root_ + "\\Log\\");
  EXPECT_EQ(r.name, "MyLog.log");
  EXPECT_TRUE(fs::is_directory(root_ + "\\Log"));
}

// Without a current directory a relative argument begins with "\": on
// Windows the root of the current drive.
int NoCurrentDirectory(char*, std::size_t) { return -1; }

TEST_F(WindowsLocationTest, WithoutACurrentDirectoryALeadingSeparatorIsTheDriveRoot) {
  const std::string folder = fs::path(root_).filename().string() + "-root";
  const std::string atRoot = root_.substr(0, 2) + "\\" + folder;  // C:\velmora-test-...-root
  {
    adapter::ScopedOverride cwd(adapter::Os().getcwd, &NoCurrentDirectory);
    const Resolved r = Resolve(folder + "\\app.log");
    EXPECT_EQ(r.directory, "\\" + folder + "\\");
    EXPECT_EQ(r.name, "app.log");
  }
  EXPECT_TRUE(fs::is_directory(atRoot));
  std::error_code ec;
  fs::remove_all(atRoot, ec);
}

// The executable's directory, as Windows names it: where a bare name would
// go if the executable's path held no drive.
TEST(WindowsModuleDirectory, IsTheDirectoryOfTheRunningProgram) {
  char directory[kPathSize] = {};
  ModuleDirectory(directory, sizeof directory);
  char program[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, program, sizeof program), 0u);
  EXPECT_EQ(fs::path(directory), fs::path(program).parent_path());
  EXPECT_NE(std::string(directory).find(':'), std::string::npos);  // a drive letter
}

}  // namespace
}  // namespace velmora::engine
