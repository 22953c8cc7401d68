// SPDX-License-Identifier: MIT
// Where a configured file argument puts the log: directory, file name and the
// directories created on the way.

#include "engine/location.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "support/temp_dir.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;
using text::kPathSize;

constexpr const char* kCwd = "C:\\work\\app";
constexpr const char* kExe = "\\opt\\velmora\\bin\\prog";

// A stand-in disk behind the adapter: the current directory, the executable,
// which directories exist, and every directory handed to access or mkdir.
struct FakeDisk {
  std::string cwd = kCwd;
  bool cwdFails = false;
  std::string exe = kExe;
  std::set<std::string> present{"C:", "C:\\work", "C:\\work\\app", "D:", "\\\\srv\\share"};
  std::set<std::string> failing;  // mkdir gives -1
  std::string unreadable;         // access gives EACCES here and below
  std::vector<std::string> tested;
  std::vector<std::string> made;

  // A directory with or without its final separator is the same directory.
  static std::string Key(const std::string& path) {
    return path.size() > 1 && path.back() == '\\' ? path.substr(0, path.size() - 1) : path;
  }
};

FakeDisk* g_disk = nullptr;

int FakeGetcwd(char* out, std::size_t size) {
  if (g_disk->cwdFails) return -1;
  return text::CopyBounded(out, size, g_disk->cwd.c_str()) < 0 ? -1 : 0;
}

int FakeAccess(const char* path, int) {
  g_disk->tested.push_back(path);
  const std::string key = FakeDisk::Key(path);
  if (!g_disk->unreadable.empty() && key.compare(0, g_disk->unreadable.size(), g_disk->unreadable) == 0) {
    errno = EACCES;
    return -1;
  }
  if (g_disk->present.count(key) != 0) return 0;
  errno = ENOENT;
  return -1;
}

int FakeMkdir(const char* path, unsigned mode) {
  EXPECT_EQ(mode, 0755u) << path;
  g_disk->made.push_back(path);
  const std::string key = FakeDisk::Key(path);
  if (g_disk->failing.count(key) != 0) {
    errno = EACCES;
    return -1;
  }
  g_disk->present.insert(key);
  return 0;
}

int FakeModuleFileName(char* out, std::size_t size) {
  return text::CopyBounded(out, size, g_disk->exe.c_str()) < 0 ? -1 : 0;
}

class LocationTest : public ::testing::Test {
 protected:
  LocationTest() { g_disk = &disk_; }
  ~LocationTest() override { g_disk = nullptr; }

  FakeDisk disk_;
  adapter::ScopedOverride<int (*)(char*, std::size_t)> getcwd_{adapter::Os().getcwd, &FakeGetcwd};
  adapter::ScopedOverride<int (*)(const char*, int)> access_{adapter::Os().access, &FakeAccess};
  adapter::ScopedOverride<int (*)(const char*, unsigned)> mkdir_{adapter::Os().mkdir, &FakeMkdir};
  adapter::ScopedOverride<int (*)(char*, std::size_t)> module_{adapter::Os().moduleFileName, &FakeModuleFileName};
};

using Arrange = void (*)(FakeDisk&);

struct LocationCase {
  std::string argument;
  Arrange arrange;  // changes to the default disk, or null
  const char* logDirectory;
  const char* fileName;
  std::vector<std::string> made;  // directories handed to mkdir, in order
  const char* untouched;          // a directory never tested nor created, or null
};

TEST_F(LocationTest, ResolvesArgumentsAndCreatesMissingDirectoriesTopDown) {
  const LocationCase cases[] = {
      {"D:\\logs\\app.log", nullptr, "D:\\logs\\", "app.log", {"D:\\logs"}, nullptr},
      {"D:/logs/app.log", nullptr, "D:\\logs\\", "app.log", {"D:\\logs"}, nullptr},
      {"\\\\srv\\share\\logs\\app.log",
       nullptr,
       "\\\\srv\\share\\logs\\",
       "app.log",
       {"\\\\srv\\share\\logs"},
       "\\\\srv"},
      {"logs\\app.log", nullptr, "C:\\work\\app\\logs\\", "app.log", {"C:\\work\\app\\logs"}, nullptr},
      {"logs/app.log", nullptr, "C:\\work\\app\\logs\\", "app.log", {"C:\\work\\app\\logs"}, nullptr},
      {".\\logs\\app.log", nullptr, "C:\\work\\app\\logs\\", "app.log", {"C:\\work\\app\\logs"}, nullptr},
      {"logs\\..\\app.log", nullptr, "C:\\work\\app\\", "app.log", {}, nullptr},
      {"..\\logs\\app.log", nullptr, "C:\\work\\logs\\", "app.log", {"C:\\work\\logs"}, nullptr},
      {"\\logs\\app.log", nullptr, "C:\\work\\app\\logs\\", "app.log", {"C:\\work\\app\\logs"}, nullptr},
      {"app.log", nullptr, "C:\\work\\app\\", "app.log", {}, nullptr},
      {"..\\..\\..\\logs\\app.log", nullptr, "C:\\work\\app\\Log\\", "app.log", {"C:\\work\\app\\Log"}, nullptr},
      {"D:\\logs\\", nullptr, "D:\\logs\\", "", {"D:\\logs"}, nullptr},
      {"C:app.log", nullptr, "", "", {}, nullptr},
      {"\\\\srv", nullptr, "", "", {}, nullptr},
      {"\\\\srv\\", nullptr, "", "", {}, nullptr},
      // A directory that cannot be created: the fallback folder and name.
      {"D:\\logs\\app.log",
       [](FakeDisk& d) { d.failing.insert("D:\\logs"); },
       "C:\\work\\app\\Log\\",
       "MyLog.log",
       {"D:\\logs", "C:\\work\\app\\Log\\"},
       nullptr},
      // From a drive's root the first ".." leaves the bare drive.
      {"..\\logs\\app.log", [](FakeDisk& d) { d.cwd = "C:\\"; }, "C:\\logs\\", "app.log", {"C:\\logs"}, nullptr},
      // A bare name lands in the current directory whatever the executable's.
      {"app.log",
       [](FakeDisk& d) { d.exe = "\\\\srv\\share\\tools\\prog.exe"; },
       "C:\\work\\app\\",
       "app.log",
       {},
       nullptr},
      {"app.log",
       [](FakeDisk& d) { d.exe = "C:\\Program Files\\velmora\\prog.exe"; },
       "C:\\work\\app\\",
       "app.log",
       {},
       nullptr},
      {"D:\\a\\b\\c\\app.log", nullptr, "D:\\a\\b\\c\\", "app.log", {"D:\\a", "D:\\a\\b", "D:\\a\\b\\c"}, nullptr},
      // An existing directory is accepted without walking the path.
      {"D:\\logs\\app.log", [](FakeDisk& d) { d.present.insert("D:\\logs"); }, "D:\\logs\\", "app.log", {}, "D:"},
      // Joined to the current directory this is 260 characters: no location.
      {std::string(248, 'd') + "\\app.log", nullptr, "", "", {}, nullptr},
      // The fallback folder does not fit under the current directory: none either.
      {"D:\\logs\\app.log",
       [](FakeDisk& d) {
         d.cwd = "C:\\" + std::string(252, 'w');
         d.failing.insert("D:\\logs");
       },
       "",
       "",
       {"D:\\logs"},
       nullptr},
      // No current directory: relative results start at the root.
      {"logs\\app.log", [](FakeDisk& d) { d.cwdFails = true; }, "\\logs\\", "app.log", {"\\logs"}, nullptr},
      {"D:\\logs\\app.log",
       [](FakeDisk& d) {
         d.cwdFails = true;
         d.failing.insert("D:\\logs");
       },
       "\\Log\\",
       "MyLog.log",
       {"D:\\logs", "\\Log\\"},
       nullptr},
      // A directory that cannot be tested is left alone unless one above it was missing.
      {"D:\\locked\\logs\\app.log",
       [](FakeDisk& d) { d.unreadable = "D:\\locked"; },
       "D:\\locked\\logs\\",
       "app.log",
       {},
       nullptr},
      {"D:\\new\\locked\\app.log",
       [](FakeDisk& d) { d.unreadable = "D:\\new\\locked"; },
       "D:\\new\\locked\\",
       "app.log",
       {"D:\\new", "D:\\new\\locked"},
       nullptr},
      // Linux: a one-letter folder is no drive, and the root takes no doubled separator.
      {"../logs/app.log", [](FakeDisk& d) { d.cwd = "\\a"; }, "\\logs\\", "app.log", {"\\logs"}, nullptr},
      {"logs/app.log", [](FakeDisk& d) { d.cwd = "\\"; }, "\\logs\\", "app.log", {"\\logs"}, nullptr},
      {"app.log", [](FakeDisk& d) { d.cwd = "\\"; }, "\\", "app.log", {}, nullptr},
      {"..\\..\\app.log", [](FakeDisk& d) { d.cwd = "\\"; }, "\\Log\\", "app.log", {"\\Log"}, nullptr},
      // A ":" anywhere takes the absolute rule, without ".." handling.
      {"logs:old/app.log", nullptr, "logs:old\\", "app.log", {"logs:old"}, nullptr},
  };

  for (const LocationCase& c : cases) {
    SCOPED_TRACE("argument " + c.argument);
    disk_ = FakeDisk();
    if (c.arrange != nullptr) c.arrange(disk_);
    char logDirectory[kPathSize] = {};
    char fileName[kPathSize] = {};

    ResolveLocation(c.argument.c_str(), logDirectory, fileName);

    EXPECT_STREQ(logDirectory, c.logDirectory);
    EXPECT_STREQ(fileName, c.fileName);
    EXPECT_EQ(disk_.made, c.made);
    if (c.untouched != nullptr) {
      for (const std::string& p : disk_.tested) EXPECT_NE(FakeDisk::Key(p), c.untouched);
      for (const std::string& p : disk_.made) EXPECT_NE(FakeDisk::Key(p), c.untouched);
    }
  }
}

TEST_F(LocationTest, SplitPathWithoutDirectoryGivesLastComponent) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"D:\\src\\net\\conn.cpp", "conn.cpp"},
      {"src/net/conn.cpp", "conn.cpp"},
      {"conn.cpp", "conn.cpp"},
      {"src\\net\\", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    char name[kPathSize] = {};
    SplitPath(c.path, nullptr, name);
    EXPECT_STREQ(name, c.name);
  }
}

// Linux only: Linux paths as the engine maps them, on the real file system.
#if !defined(_WIN32)
int (*g_realMkdir)(const char*, unsigned) = nullptr;
std::string g_mkdirRoot;  // engine form, with a final separator

// The real mkdir, refused outside the test's temporary tree, so that a wrong
// result never leaves a folder anywhere else.
int ConfinedMkdir(const char* path, unsigned mode) {
  if (std::strncmp(path, g_mkdirRoot.c_str(), g_mkdirRoot.size()) != 0) {
    ADD_FAILURE() << "mkdir outside the temporary tree: " << path;
    errno = EACCES;
    return -1;
  }
  return g_realMkdir(path, mode);
}

// The Linux mapping on the real file system, from a current directory
// <temp>/srv/app.
class LocationOnDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(temp_.path()).string();
    cwd_ = root_ + "/srv/app";
    fs::create_directories(cwd_);
    g_mkdirRoot = test::EnginePath(root_) + "\\";
    g_realMkdir = adapter::Os().mkdir.load();
    confined_.emplace(adapter::Os().mkdir, &ConfinedMkdir);
    saved_ = fs::current_path();
    fs::current_path(cwd_);
  }
  void TearDown() override {
    fs::current_path(saved_);
    confined_.reset();
  }

  test::TempDir temp_;
  std::string root_;
  std::string cwd_;
  fs::path saved_;
  std::optional<adapter::ScopedOverride<int (*)(const char*, unsigned)>> confined_;
};

TEST_F(LocationOnDiskTest, CreatesTheResolvedDirectory) {
  // One ".." per component of the current directory reaches the root; one
  // more finds no parent and takes the fallback folder.
  std::string pastRoot;
  for (char ch : cwd_) {
    if (ch == '/') pastRoot += "../";
  }
  pastRoot += "../logs/app.log";

  const struct {
    std::string argument;
    std::string directory;  // native, without the final "/"
    const char* fileName;
  } cases[] = {
      {root_ + "/var/log/app/x.log", root_ + "/var/log/app", "x.log"},
      {root_ + "/var/log/sdk\\velmora_sdk.log", root_ + "/var/log/sdk", "velmora_sdk.log"},
      {"logs/app.log", cwd_ + "/logs", "app.log"},
      {"app.log", cwd_, "app.log"},
      {"../logs/app.log", root_ + "/srv/logs", "app.log"},
      {"../../logs/app.log", root_ + "/logs", "app.log"},
      {pastRoot, cwd_ + "/Log", "app.log"},
      {"\\spool\\app.log", cwd_ + "/spool", "app.log"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE("argument " + c.argument);
    char logDirectory[kPathSize] = {};
    char fileName[kPathSize] = {};

    ResolveLocation(c.argument.c_str(), logDirectory, fileName);

    EXPECT_EQ(logDirectory, test::EnginePath(c.directory) + "\\");
    EXPECT_STREQ(fileName, c.fileName);
    EXPECT_TRUE(fs::is_directory(c.directory));
  }
}
#endif

// A 260-byte output area inside a larger buffer, with guard bytes on both sides.
class GuardedArea {
 public:
  GuardedArea() {
    std::memset(bytes_, kGuard, sizeof bytes_);
    std::memset(data(), 0, kPathSize);
  }
  char* data() { return bytes_ + kGuardSize; }
  const char* c_str() const { return bytes_ + kGuardSize; }
  bool Intact() const {
    for (std::size_t i = 0; i < kGuardSize; ++i) {
      if (bytes_[i] != kGuard || bytes_[kGuardSize + kPathSize + i] != kGuard) return false;
    }
    return std::memchr(c_str(), '\0', kPathSize) != nullptr;
  }

 private:
  static constexpr std::size_t kGuardSize = 64;
  static constexpr char kGuard = '\x5a';
  char bytes_[kPathSize + 2 * kGuardSize];
};

// `prefix` followed by `pattern` repeated, `length` bytes in all.
std::string Filled(const std::string& prefix, const std::string& pattern, std::size_t length) {
  std::string text = prefix;
  while (text.size() < length) text += pattern;
  return text.substr(0, length);
}

TEST_F(LocationTest, LongArgumentsNeverWritePastTheirAreas) {
  const struct {
    const char* prefix;
    const char* pattern;
  } shapes[] = {
      {"D:\\", "dir\\"}, {"/", "dir/"}, {"\\\\srv\\", "share\\"}, {"", "sub\\"}, {"", "..\\a\\"}, {"", "x"},
  };
  const std::string currents[] = {kCwd, Filled("C:\\", "w", kPathSize - 1)};

  for (const std::string& current : currents) {
    for (const auto& shape : shapes) {
      for (std::size_t length : {std::size_t{259}, std::size_t{260}, std::size_t{300}}) {
        const std::string argument = Filled(shape.prefix, shape.pattern, length);
        SCOPED_TRACE(std::string(shape.prefix) + shape.pattern + " x" + std::to_string(length) + " from " +
                     std::to_string(current.size()));
        disk_ = FakeDisk();
        disk_.cwd = current;

        GuardedArea logDirectory;
        GuardedArea fileName;
        ResolveLocation(argument.c_str(), logDirectory.data(), fileName.data());
        EXPECT_TRUE(logDirectory.Intact());
        EXPECT_TRUE(fileName.Intact());
        if (length >= kPathSize) {
          EXPECT_STREQ(logDirectory.c_str(), "");
          EXPECT_STREQ(fileName.c_str(), "");
        }

        GuardedArea directory;
        GuardedArea name;
        SplitPath(argument.c_str(), directory.data(), name.data());
        EXPECT_TRUE(directory.Intact());
        EXPECT_TRUE(name.Intact());

        GuardedArea joined;
        NormalizeRelativeDirectory(argument.c_str(), current.c_str(), joined.data());
        EXPECT_TRUE(joined.Intact());

        // A full-length path still takes its final separator.
        const bool made = MakeDirectories(argument.c_str());
        if (length < kPathSize) {
          EXPECT_TRUE(made);
        } else if (length > kPathSize) {
          EXPECT_FALSE(made);
        }
      }
    }
  }
}

int AccessDenied(const char*, int) {
  errno = EACCES;
  return -1;
}

TEST(PathExistsTest, TellsWhatIsThereFromWhatIsMissingAndWhatCannotBeTold) {
  test::TempDir dir;
  std::ofstream(dir.File("here.log")) << "x";
  const std::string here = test::EnginePath(dir.File("here.log"));
  EXPECT_EQ(PathExists(here.c_str()), PathState::kExists);
  EXPECT_EQ(PathExists(test::EnginePath(dir.File("gone.log")).c_str()), PathState::kMissing);
#if !defined(_WIN32)
  // Below a regular file (ENOTDIR) nothing is missing in the ENOENT sense.
  // Windows reports such a path as not found, as any missing one.
  EXPECT_EQ(PathExists(test::EnginePath(dir.File("here.log/below")).c_str()), PathState::kUnknown);
#endif
  adapter::ScopedOverride access(adapter::Os().access, &AccessDenied);
  EXPECT_EQ(PathExists(here.c_str()), PathState::kUnknown);
}

TEST(UseFallbackLocationTest, MakesTheLogFolderUnderTheBase) {
  test::TempDir dir;
  char directory[260] = "unchanged";
  char name[260] = "unchanged";
  UseFallbackLocation(test::EnginePath(dir.path()).c_str(), directory, name);
  EXPECT_EQ(std::string(directory), test::EnginePath(dir.path()) + "\\Log\\");
  EXPECT_STREQ(name, "MyLog.log");
  EXPECT_TRUE(test::FileExists(dir.File("Log")));

  const std::string tooLong(255, 'a');
  char otherName[260] = "unchanged";
  UseFallbackLocation(tooLong.c_str(), directory, otherName);
  EXPECT_STREQ(directory, "");
  EXPECT_STREQ(otherName, "unchanged");
}

}  // namespace
}  // namespace velmora::engine
