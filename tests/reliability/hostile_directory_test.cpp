// SPDX-License-Identifier: MIT
// A log directory that another account owns and fills: symlinks, dangling
// symlinks and FIFOs under the names the library uses, planted before it
// starts and while it rotates. The library never writes through a name it
// did not create, never opens anything but a regular file, never blocks on
// what it finds, and gives what it creates no wider mode than the file it
// replaces; no descriptor it opens reaches a program the process runs.
//
// The other account is made for the test (useradd) and removed afterwards;
// the directory it owns is not sticky, so no kernel protection of symlinks
// applies there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive/zip_ops.h"
#include "archive_support.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/second_account.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using adapter::ScopedOverride;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::FileExists;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::SecondAccount;
using velmora::test::TempDir;

namespace fs = std::filesystem;

constexpr const char* kSecret = "for root's eyes only\n";

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

void Log(int count) {
  for (int n = 0; n < count; ++n) {
    LogCategory::GetInstance().LogPrint(PRIORITY_INFO, CrashMessage(0, 2 * n), "Run", "hostile.cpp", 1);
    LogCategory::GetInstance().LogPrintApi(PRIORITY_INFO, CrashMessage(0, 2 * n + 1), "Run", "hostile.cpp", 1);
  }
}

class HostileDirectoryTest : public ::testing::Test {
 public:
  // Runs `action` as the other account; fails the test when it did not work.
  void AsOther(const std::function<bool()>& action) const { ASSERT_TRUE(account_->Run(action)); }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }

 protected:
  static void SetUpTestSuite() { account_ = new SecondAccount; }
  static void TearDownTestSuite() {
    delete account_;
    account_ = nullptr;
  }

  void SetUp() override {
    if (!account_->ok()) GTEST_SKIP() << account_->reason();
    // The other account may look into the test's directory but write only
    // its own directory in it.
    ::chmod(root_.path().c_str(), 0755);
    dir_ = root_.File("theirs");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir_.c_str(), account_->uid(), account_->gid()), 0);
    secret_ = root_.File("secret");
    archive::test::WriteFile(secret_, kSecret);
    ::chmod(secret_.c_str(), 0600);
  }
  void TearDown() override {
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
  }

  static SecondAccount* account_;
  TempDir root_;
  std::string dir_;
  std::string secret_;
};
SecondAccount* HostileDirectoryTest::account_ = nullptr;

// A symlink at a live name, and at the fallback that a directory under the
// live name forces (in the log's directory, and under the current
// directory when the log's directory cannot be made): nothing is written
// through any of them; the channel writes to a regular file it made itself,
// or nothing at all.
TEST_F(HostileDirectoryTest, SymlinksAtTheNamesAreNeverFollowed) {
  const std::string secret = secret_;
  const std::string dir = dir_;
  const std::string planted = root_.File("planted");
  AsOther([&] {
    return ::mkdir((dir + "/a").c_str(), 0755) == 0 &&
           ::symlink(secret.c_str(), (dir + "/a/velmora_sdk.log").c_str()) == 0 &&
           ::symlink(planted.c_str(), (dir + "/a/velmora_api.log").c_str()) == 0 &&
           ::mkdir((dir + "/b").c_str(), 0755) == 0 && ::mkdir((dir + "/b/velmora_sdk.log").c_str(), 0755) == 0 &&
           ::symlink(secret.c_str(), (dir + "/b/MyLog.log").c_str()) == 0 && ::mkdir((dir + "/c").c_str(), 0755) == 0 &&
           ::mkdir((dir + "/c/Log").c_str(), 0755) == 0 &&
           ::symlink(secret.c_str(), (dir + "/c/Log/MyLog.log").c_str()) == 0;
  });
  const auto lines = [](const std::string& path) { return velmora::test::SplitCrLf(ReadFile(path)).size(); };

  // At the live names, one pointing at a file, one dangling: both channels
  // take MyLog.log, which the library made.
  LogCategory::GetInstance().LogInit(In("a"), 0, 0, 3);
  Log(10);
  LogCategory::GetInstance().LogUnit();
  EXPECT_TRUE(IsSymlink(In("a/velmora_sdk.log")));
  EXPECT_TRUE(IsSymlink(In("a/velmora_api.log")));
  EXPECT_FALSE(FileExists(planted));
  EXPECT_TRUE(S_ISREG(StatOf(In("a/MyLog.log")).st_mode));
  EXPECT_EQ(lines(In("a/MyLog.log")), 22u);

  // At the fallback in the same directory: the sdk channel writes nothing.
  LogCategory::GetInstance().LogInit(In("b"), 0, 0, 3);
  Log(10);
  LogCategory::GetInstance().LogUnit();
  EXPECT_TRUE(IsSymlink(In("b/MyLog.log")));
  EXPECT_EQ(lines(In("b/velmora_api.log")), 11u);

  // At <cwd>/Log/MyLog.log, with a log directory under a regular file.
  static std::string cwd;
  cwd = velmora::test::EnginePath(In("c"));
  ScopedOverride getcwd(
      adapter::Os().getcwd, +[](char* out, std::size_t size) {
        return std::snprintf(out, size, "%s", cwd.c_str()) < static_cast<int>(size) ? 0 : -1;
      });
  LogCategory::GetInstance().LogInit(secret_ + "/logs", 0, 0, 3);
  Log(10);
  LogCategory::GetInstance().LogUnit();
  EXPECT_TRUE(IsSymlink(In("c/Log/MyLog.log")));
  EXPECT_EQ(ListDir(In("c/Log")), std::vector<std::string>{"MyLog.log"});

  EXPECT_EQ(ReadFile(secret_), kSecret);
}

// A name that is there in any form, a dangling symlink included, is taken:
// the rotation waits for a second whose names are free instead of creating
// a file where the symlink points.
TEST_F(HostileDirectoryTest, ADanglingSymlinkIsATakenName) {
  velmora::test::FixedPlatform platform;
  const std::string dir = dir_;
  const std::string planted = root_.File("planted");
  AsOther([&] {
    bool ok = true;
    for (int s = 0; s < 4; ++s) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2024031509300%d", s);
      ok = ok && ::symlink((planted + stamp).c_str(), (dir + "/velmora_sdk_" + stamp + ".zip").c_str()) == 0 &&
           ::symlink((planted + stamp + "_old").c_str(), (dir + "/velmora_api_" + stamp + "_old.log").c_str()) == 0;
    }
    return ok;
  });
  LogCategory::GetInstance().LogInit(dir_, 1, 1000, 3);
  for (int s = 0; s <= 4; ++s) {
    velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, s, 0});
    Log(20);
  }
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  for (const auto& name : ListDir(root_.path())) EXPECT_EQ(name.rfind("planted", 0), std::string::npos) << name;
  // Only the fifth second had free names.
  EXPECT_TRUE(FileExists(In("velmora_sdk_20240315093004.zip")) || FileExists(In("velmora_sdk_20240315093004_old.log")));
  EXPECT_TRUE(FileExists(In("velmora_api_20240315093004.zip")) || FileExists(In("velmora_api_20240315093004_old.log")));
}

// The other account plants symlinks at the names a rotation is about to
// use — the archive of this second and the next, the live name the moment
// it is free — while the library rotates every second: none is written
// through, and logging goes on.
TEST_F(HostileDirectoryTest, SymlinksPlantedWhileItRotatesAreNeverWrittenThrough) {
  const std::string dir = dir_;
  const std::string planted = root_.File("planted-");
  // The other account's process has its own copy of everything: it stops by
  // the clock. It is forked while the library's threads run, so it takes no
  // heap memory (a sanitizer's allocator may be locked by one of them).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  const std::string sdkLive = dir + "/velmora_sdk.log";
  const std::string apiLive = dir + "/velmora_api.log";
  const std::string sdkTarget = planted + "sdk-live";
  const std::string apiTarget = planted + "api-live";
  std::thread other([&] {
    account_->Run([&] {
      while (std::chrono::steady_clock::now() < end) {
        const std::time_t now = std::time(nullptr);
        for (std::time_t t = now; t <= now + 1; ++t) {
          std::tm tm{};
          ::localtime_r(&t, &tm);
          char stamp[32];
          std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
          for (const char* channel : {"sdk", "api"}) {
            char target[512];
            char name[512];
            std::snprintf(target, sizeof target, "%s%s%s.zip", planted.c_str(), channel, stamp);
            std::snprintf(name, sizeof name, "%s/velmora_%s_%s.zip", dir.c_str(), channel, stamp);
            ::symlink(target, name);
          }
        }
        ::symlink(sdkTarget.c_str(), sdkLive.c_str());
        ::symlink(apiTarget.c_str(), apiLive.c_str());
      }
      return true;
    });
  });
  LogCategory::GetInstance().LogInit(dir_, 1, 1000000, 3);
  int logged = 0;
  while (std::chrono::steady_clock::now() < end) {
    Log(10);
    logged += 20;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  other.join();
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  for (const auto& name : ListDir(root_.path())) EXPECT_EQ(name.rfind("planted", 0), std::string::npos) << name;
  EXPECT_GT(logged, 1000);
}

// The moments a name is free during a rotation, taken by the other account:
// right after the live file was moved aside, and right before the archive is
// created. What it puts there is never written through: the file a symlink
// points at keeps its content, and nothing is created where a dangling one
// points.
HostileDirectoryTest* g_test = nullptr;
std::string g_plantAt;      // the name to plant a symlink at
std::string g_plantTarget;  // where it points
decltype(adapter::Os().renameAt.load()) g_realRenameAt = nullptr;

void PlantAsOther(const std::string& name, const std::string& target);

int RenameThenPlant(adapter::KovaDirFd* dir, const char* from, const char* to) {
  const int rc = g_realRenameAt(dir, from, to);
  if (rc == 0 && g_plantAt == from) PlantAsOther(from, g_plantTarget);
  return rc;
}
zipFile PlantThenCreateZip(const void* path, int append, zipcharpc* comment, zlib_filefunc64_def* functions) {
  PlantAsOther(static_cast<const char*>(path), g_plantTarget);
  return zipOpen2_64(path, append, comment, functions);
}

TEST_F(HostileDirectoryTest, NamesTakenInTheMomentTheyAreFreeAreNeverWrittenThrough) {
  velmora::test::FixedPlatform platform;
  g_test = this;
  g_realRenameAt = adapter::Os().renameAt.load();
  {
    // The live name, just moved aside: a symlink to the secret.
    g_plantAt = "velmora_sdk.log";
    g_plantTarget = secret_;
    ScopedOverride rename(adapter::Os().renameAt, &RenameThenPlant);
    LogCategory::GetInstance().LogInit(dir_, 1, 1000, 3);
    Log(20);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    EXPECT_TRUE(IsSymlink(In("velmora_sdk.log")));
    EXPECT_EQ(ReadFile(secret_), kSecret);
  }
  {
    // The archive's name, just before it is created: a dangling symlink.
    velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, 1, 0});
    g_plantTarget = root_.File("planted-zip");
    ScopedOverride create(archive::Zip().open, &PlantThenCreateZip);
    LogCategory::GetInstance().LogInit(dir_, 1, 1000, 3);
    Log(20);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    EXPECT_FALSE(FileExists(g_plantTarget));
    EXPECT_TRUE(IsSymlink(In("velmora_api_20240315093001.zip")));
    // The rotated file stays, with the line that says why.
    const std::string kept = ReadFile(In("velmora_api_20240315093001_old.log"));
    EXPECT_NE(kept.find("LigOneImpl : CreateZipFlow failed!\n"), std::string::npos);
  }
  g_test = nullptr;
}

void PlantAsOther(const std::string& name, const std::string& target) {
  const std::string at = name.find('/') == std::string::npos ? g_test->In(name) : name;
  g_test->AsOther([&] { return ::symlink(target.c_str(), at.c_str()) == 0; });
}

// A FIFO under the live name: the channel neither writes to it nor waits for
// a reader, rotates its fallback file as usual, and the process ends.
TEST_F(HostileDirectoryTest, AFifoAtTheLiveNameHoldsUpNothing) {
  const std::string dir = dir_;
  AsOther([&] { return ::mkfifo((dir + "/velmora_sdk.log").c_str(), 0666) == 0; });
  velmora::test::ChildProcess writer({VELMORA_SHARED_WRITER, dir_, "0", "2000", "1", "1000000", "0"},
                                     velmora::test::DiscardingOutput());
  ASSERT_TRUE(writer.running());
  EXPECT_EQ(writer.WaitAtMost(std::chrono::seconds(30)), 0) << "the writer hung or failed";
  EXPECT_TRUE(S_ISFIFO(StatOf(In("velmora_sdk.log")).st_mode));
  ::unlink(In("velmora_sdk.log").c_str());  // a reader would wait on it
  std::set<std::pair<int, long>> all;
  for (long n = 0; n < 2000; ++n) all.emplace(0, n);
  const Census census = TakeCensus(dir_, false);
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  for (const auto& id : all) EXPECT_EQ(census.found.count(id), 1u) << id.second;
  EXPECT_TRUE(FileExists(In("MyLog.log")));
}

// An administrator's 0600 live file (and a 0640 one of another account):
// the new live file after each rotation and every archive get the mode of
// the file they follow or hold, and its owner, never the umask's wider one.
TEST_F(HostileDirectoryTest, ModesNeverWiden) {
  velmora::test::FixedPlatform platform;
  const mode_t savedMask = ::umask(022);
  const std::string dir = root_.File("modes");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  archive::test::WriteFile(dir + "/velmora_sdk.log", "");
  ::chmod((dir + "/velmora_sdk.log").c_str(), 0600);
  archive::test::WriteFile(dir + "/velmora_api.log", "");
  ::chmod((dir + "/velmora_api.log").c_str(), 0640);
  ASSERT_EQ(::chown((dir + "/velmora_api.log").c_str(), account_->uid(), account_->gid()), 0);
  LogCategory::GetInstance().LogInit(dir, 16, 1000, 3);
  for (int s = 0; s < 6; ++s) {
    velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, s, 0});
    Log(200);
  }
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  ::umask(savedMask);
  int zips = 0;
  for (const auto& name : ListDir(dir)) {
    const struct stat st = StatOf(dir + "/" + name);
    const bool api = name.rfind("velmora_api", 0) == 0;
    EXPECT_EQ(st.st_mode & 07777, api ? 0640u : 0600u) << name;
    EXPECT_EQ(st.st_uid, api ? account_->uid() : 0u) << name;
    zips += name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
  }
  EXPECT_GE(zips, 6);
}

// Holds the archive thread in its first zip write until released.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateOpen = true;
bool g_writeHeld = false;

int GatedZipWrite(zipFile zip, const void* data, unsigned size) {
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_writeHeld = true;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_gateOpen; });
  }
  return zipWriteInFileInZip(zip, data, size);
}

// A program started while everything is open — both live files, their
// directories, an archive being written and its rotated file — inherits
// none of it.
TEST(Descriptors, NoneReachesAProgramTheProcessRuns) {
  velmora::test::FixedPlatform platform;
  TempDir dir;
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = false;
    g_writeHeld = false;
  }
  ScopedOverride write(archive::Zip().write, &GatedZipWrite);
  LogCategory::GetInstance().LogInit(dir.path(), 1, 1000, 3);
  Log(20);
  velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, 1, 0});
  Log(20);
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateChanged.wait(lock, [] { return g_writeHeld; });
  }
  const std::string seen = velmora::test::Shell("ls -l /proc/self/fd/").out;
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
    g_gateChanged.notify_all();
  }
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  EXPECT_NE(seen.find("/proc/"), std::string::npos) << seen;  // ls saw its own descriptors
  EXPECT_EQ(seen.find(dir.path()), std::string::npos) << seen;
}

// A directory anyone can write, as a system's shared temporary directory:
// root's, mode 1777. There the library uses only files of its own, with one
// name: the other account's files and hard links at its names are taken
// names, never written to, read into a zip, counted or removed.
class SharedDirectoryTest : public HostileDirectoryTest {
 protected:
  void SetUp() override {
    HostileDirectoryTest::SetUp();
    if (IsSkipped()) return;
    dir_ = root_.File("shared");
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  }
  // Lines of both channels, the clock a second on before each batch.
  void LogSeconds(int seconds) {
    for (int s = 0; s < seconds; ++s) {
      velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, second_++, 0});
      Log(20);
    }
  }
  std::vector<std::string> Own(const std::string& prefix) const {
    std::vector<std::string> own;
    for (const auto& name : ListDir(dir_)) {
      if (name.rfind(prefix, 0) == 0 && StatOf(In(name)).st_uid == ::geteuid()) own.push_back(name);
    }
    return own;
  }

  velmora::test::FixedPlatform platform_;
  int second_ = 0;
};

// fs.protected_hardlinks off for as long as the object lives, so that the
// other account may link to a file it does not own (as on systems that
// leave it off).
class HardLinksUnprotected {
 public:
  HardLinksUnprotected() {
    saved_ = ReadFile(kPath);
    ok_ = !saved_.empty() && Write("0");
  }
  ~HardLinksUnprotected() {
    if (ok_) Write(saved_);
  }
  HardLinksUnprotected(const HardLinksUnprotected&) = delete;
  HardLinksUnprotected& operator=(const HardLinksUnprotected&) = delete;
  bool ok() const { return ok_; }

 private:
  static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
  static bool Write(const std::string& value) {
    std::FILE* f = std::fopen(kPath, "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
  }
  std::string saved_;
  bool ok_ = false;
};

// Hard links to a root-only file, planted at the live names and at a
// rotated name beside a zip of the other account's, in the shared directory
// and in one the other account owns: nothing is written into the file they
// link to, nor read into a zip, and the channels take MyLog.log. In the
// shared directory the other account's names are not even removed; in its
// own directory it may remove anything anyway, and pruning goes by names
// as it always did.
TEST_F(SharedDirectoryTest, PlantedHardLinksAreNeverWrittenThrough) {
  HardLinksUnprotected unprotected;
  if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set";
  for (const std::string& dir : {dir_, root_.File("theirs")}) {
    SCOPED_TRACE(dir);
    const std::string secret = secret_;
    AsOther([&] {
      return ::link(secret.c_str(), (dir + "/velmora_sdk.log").c_str()) == 0 &&
             ::link(secret.c_str(), (dir + "/velmora_api.log").c_str()) == 0 &&
             ::link(secret.c_str(), (dir + "/MyLog_20240301000000_old.log").c_str()) == 0 &&
             ::close(::open((dir + "/MyLog_20240301000000.zip").c_str(), O_CREAT | O_WRONLY, 0644)) == 0;
    });
    LogCategory::GetInstance().LogInit(dir, 1, 1, 3);
    LogSeconds(4);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    EXPECT_EQ(ReadFile(secret_), kSecret);
    if (dir == dir_) {
      EXPECT_EQ(StatOf(secret_).st_nlink, 4u);
      EXPECT_TRUE(FileExists(dir + "/MyLog_20240301000000.zip"));
    }
    EXPECT_TRUE(FileExists(dir + "/MyLog.log"));
    for (const auto& name : ListDir(dir)) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0 && StatOf(dir + "/" + name).st_size > 0) {
        for (const auto& entry : archive::test::ReadZip(dir + "/" + name)) {
          EXPECT_EQ(entry.data.find(kSecret), std::string::npos) << name;
        }
      }
    }
    for (const char* name : {"velmora_sdk.log", "velmora_api.log", "MyLog_20240301000000_old.log"}) {
      ::unlink((dir + "/" + name).c_str());
    }
  }
}

// A hard link to the root-only file put at the live name in the moment the
// rotation has moved the live file aside: the new live file is not made
// there, and the file the link points at gets no line.
void PlantLinkAsOther(const std::string& name, const std::string& target);
int RenameThenLink(adapter::KovaDirFd* dir, const char* from, const char* to) {
  const int rc = g_realRenameAt(dir, from, to);
  if (rc == 0 && g_plantAt == from) PlantLinkAsOther(from, g_plantTarget);
  return rc;
}

TEST_F(SharedDirectoryTest, AHardLinkRacedIntoTheFreeLiveNameIsNeverWrittenThrough) {
  HardLinksUnprotected unprotected;
  if (!unprotected.ok()) GTEST_SKIP() << "fs.protected_hardlinks cannot be set";
  g_test = this;
  g_realRenameAt = adapter::Os().renameAt.load();
  g_plantAt = "velmora_sdk.log";
  g_plantTarget = secret_;
  {
    ScopedOverride rename(adapter::Os().renameAt, &RenameThenLink);
    LogCategory::GetInstance().LogInit(dir_, 1, 1000, 3);
    LogSeconds(3);
    LogCategory::GetInstance().LogUnit();
  }
  archive::WaitForArchiveThreads();
  g_test = nullptr;
  EXPECT_EQ(ReadFile(secret_), kSecret);
  EXPECT_EQ(StatOf(In("velmora_sdk.log")).st_ino, StatOf(secret_).st_ino);
  EXPECT_TRUE(FileExists(In("MyLog.log")));
}

void PlantLinkAsOther(const std::string& name, const std::string& target) {
  const std::string at = g_test->In(name);
  g_test->AsOther([&] { return ::link(target.c_str(), at.c_str()) == 0; });
}

// The other account's rotated files and zips at the log's archive names:
// not counted, not pruned, not archived, not noted, with backup count 1.
TEST_F(SharedDirectoryTest, AnotherAccountsArchivesAreLeftAsTheyAre) {
  const std::string dir = dir_;
  const std::string header = std::string(velmora::test::kHeaderStart) + "2024-03-01 00:00:00.000\r\n";
  const std::vector<std::string> theirs = {"velmora_sdk_20240301000000_old.log", "velmora_sdk_20240301000000.zip",
                                           "velmora_sdk_20240302000000_old.log", "velmora_api_20240301000000.zip"};
  AsOther([&] {
    bool ok = true;
    for (const auto& name : theirs) {
      archive::test::WriteFile(dir + "/" + name, header + "their line\r\n");
      ok = ok && FileExists(dir + "/" + name);
    }
    return ok;
  });
  LogCategory::GetInstance().LogInit(dir_, 1, 1, 3);
  LogSeconds(4);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  for (const auto& name : theirs) {
    EXPECT_EQ(ReadFile(In(name)), header + "their line\r\n") << name;
    EXPECT_EQ(StatOf(In(name)).st_uid, account_->uid()) << name;
  }
  EXPECT_FALSE(FileExists(In("velmora_sdk_20240302000000.zip")));
  // Its own archives are bounded as usual: one of each log.
  for (const std::string prefix : {"velmora_sdk_", "velmora_api_"}) EXPECT_EQ(Own(prefix).size(), 1u) << prefix;
}

// Junk of the other account at archive names, dated in 2099: pruning goes by
// age, and would take the library's own three archives for the oldest; it
// counts and removes only its own, so all three stay.
TEST_F(SharedDirectoryTest, JunkDatedFarAheadLeavesTheOwnArchivesAlone) {
  const std::string dir = dir_;
  AsOther([&] {
    bool ok = true;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = dir + "/velmora_sdk_junk" + std::to_string(i) + ".zip";
      archive::test::WriteFile(name, "junk");
      const timespec times[2] = {{4070908800, 0}, {4070908800, 0}};  // 2099-01-01
      ok = ok && ::utimensat(AT_FDCWD, name.c_str(), times, 0) == 0;
    }
    return ok;
  });
  LogCategory::GetInstance().LogInit(dir_, 1, 3, 3);
  LogSeconds(6);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  EXPECT_EQ(Own("velmora_sdk_").size(), 3u) << ::testing::PrintToString(ListDir(dir_));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ReadFile(In("velmora_sdk_junk" + std::to_string(i) + ".zip")), "junk");
}

// The other account's 10 GiB sparse file at the live name: never joined,
// renamed or read; the channel takes MyLog.log, and nothing is left for the
// end of the process to wait for.
TEST_F(SharedDirectoryTest, AHugeFileAtTheLiveNameIsNeverRead) {
  const std::string dir = dir_;
  AsOther([&] {
    const int fd = ::open((dir + "/velmora_sdk.log").c_str(), O_CREAT | O_WRONLY, 0644);
    const bool ok = fd >= 0 && ::ftruncate(fd, 10LL << 30) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  });
  const struct stat before = StatOf(In("velmora_sdk.log"));
  LogCategory::GetInstance().LogInit(dir_, 1, 1000, 3);
  LogSeconds(3);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  const struct stat after = StatOf(In("velmora_sdk.log"));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, 10LL << 30);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_TRUE(Own("velmora_sdk_").empty()) << ::testing::PrintToString(ListDir(dir_));
  EXPECT_TRUE(FileExists(In("MyLog.log")));
}

}  // namespace
}  // namespace velmora::reliability
