// SPDX-License-Identifier: MIT
// Log files that others touch: several writers of one live file (processes
// sharing a directory, both channels on one fallback file), and live files
// or directories removed or moved while a writer logs into them. For each,
// every line ends up exactly once, whole, in a live file, a rotated file or
// a zip entry — except the lines written into a file that someone removed
// before the writer noticed (within a second).
//
// The processes run on the real clock: VELMORA_SHARED_PROCESSES,
// VELMORA_SHARED_LINES (per process), VELMORA_SHARED_KIB (the size limit)
// and VELMORA_SHARED_PAUSE_US (the pause after each line) set the counts of
// the first test; scripts/reliability.sh runs 4 x 250000 at 64 KiB without
// pauses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive_support.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using adapter::ScopedOverride;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::ChildOptions;
using velmora::test::ChildProcess;
using velmora::test::DiscardingOutput;
using velmora::test::FileExists;
using velmora::test::ListDir;
using velmora::test::TempDir;

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every message of `ids` found exactly once; `maybe` ones at most once; no
// other message at all.
void ExpectEachOnce(const Census& census, const std::set<std::pair<int, long>>& ids,
                    const std::set<std::pair<int, long>>& maybe = {}) {
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  int missing = 0;
  for (const auto& id : ids) {
    const auto it = census.found.find(id);
    if (it == census.found.end() && ++missing <= 5) ADD_FAILURE() << "missing " << id.first << " " << id.second;
  }
  EXPECT_EQ(missing, 0) << "messages missing";
  for (const auto& [id, times] : census.found) {
    if (times > 1) ADD_FAILURE() << id.first << " " << id.second << " found " << times << " times";
    if (ids.count(id) == 0 && maybe.count(id) == 0) ADD_FAILURE() << id.first << " " << id.second << " never logged";
  }
}

std::set<std::pair<int, long>> Ids(int t, long first, long last) {
  std::set<std::pair<int, long>> ids;
  for (long n = first; n < last; ++n) ids.emplace(t, n);
  return ids;
}

// The ids a writer's report file holds.
std::set<std::pair<int, long>> Reported(const std::string& path) {
  std::set<std::pair<int, long>> ids;
  const std::string text = velmora::test::ReadFile(path);
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    int t = 0;
    long n = 0;
    if (std::sscanf(text.c_str() + at, "%d %ld", &t, &n) == 2) ids.emplace(t, n);
  }
  return ids;
}

std::vector<std::string> Zips(const std::string& dir) {
  std::vector<std::string> zips;
  for (const auto& name : ListDir(dir)) {
    if (EndsWith(name, ".zip")) zips.push_back(name);
  }
  return zips;
}

std::vector<std::string> WriterArgs(const std::string& dir, int id, long lines, long kib, long pause,
                                    const std::string& report = "") {
  std::vector<std::string> args = {VELMORA_SHARED_WRITER, dir,       std::to_string(id),   std::to_string(lines),
                                   std::to_string(kib),   "1000000", std::to_string(pause)};
  if (!report.empty()) args.push_back(report);
  return args;
}

TEST(SharedDirectory, ProcessesWritingOneDirectoryKeepEveryLineOnce) {
  const int processes = static_cast<int>(EnvCount("VELMORA_SHARED_PROCESSES", 4));
  const long lines = EnvCount("VELMORA_SHARED_LINES", 6000);
  const long kib = EnvCount("VELMORA_SHARED_KIB", 16);
  const long pause = std::getenv("VELMORA_SHARED_PAUSE_US") != nullptr ? EnvCount("VELMORA_SHARED_PAUSE_US", 0) : 500;
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int p = 0; p < processes; ++p) {
      writers.push_back(
          std::make_unique<ChildProcess>(WriterArgs(dir.path(), p, lines, kib, pause), DiscardingOutput()));
      ASSERT_TRUE(writers.back()->running());
    }
    for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const Census census = TakeCensus(dir.path(), true);
  std::set<std::pair<int, long>> all;
  for (int p = 0; p < processes; ++p) all.merge(Ids(p, 0, lines));
  ExpectEachOnce(census, all);
  EXPECT_GE(census.rotations, 2);  // both channels rotated
  long duplicated = 0;
  for (const auto& entry : census.found) duplicated += entry.second > 1 ? entry.second - 1 : 0;
  std::printf(
      "shared: %d processes x %ld lines, %ld KiB files, both channels, in %.1f s: %zu of %zu lines found, %ld twice; "
      "%d rotations (%d left as rotated file and zip), %d headers\n",
      processes, lines, kib, seconds, census.found.size(), all.size(), duplicated, census.rotations, census.leftovers,
      census.headers);
}

// Eight processes on one log, on its channel files and on the fallback file
// both channels share: a file one of them makes appears with its header in
// it, so no other can put a line before the header. Every live file,
// rotated file and zip entry starts with a header line.
TEST(SharedDirectory, EveryFileOfProcessesSharingALogStartsWithAHeader) {
  const struct {
    const char* what;
    bool fallback;
  } cases[] = {{"channel files", false}, {"the fallback file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    archive::test::WriteFile(dir.File("some-file"), "not a directory");
    const std::string logs = c.fallback ? dir.File("some-file/logs") : dir.File("logs");
    ChildOptions options = DiscardingOutput();
    options.workingDirectory = dir.path();
    {
      std::vector<std::unique_ptr<ChildProcess>> writers;
      for (int p = 0; p < 8; ++p) {
        writers.push_back(std::make_unique<ChildProcess>(WriterArgs(logs, p, 4000, 8, 500), options));
      }
      for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);
    }
    const std::string where = c.fallback ? dir.File("Log") : logs;
    int texts = 0;
    ForEachLogText(where, [&texts](const LogText& text) {
      ++texts;
      const TextReport report = ScanText(text.text, [](const LogLine&) {});
      EXPECT_TRUE(report.startsWithHeader) << text.name << " starts with: " << text.text.substr(0, 120);
    });
    EXPECT_GE(texts, 3);
    std::printf("%s: %d files and entries\n", c.what, texts);
  }
}

// One writer stopped, one killed, while another rotates and rotates: the
// others log and archive on, the stopped one picks up where it was once it
// runs again, and every line any of them finished is found once.
TEST(SharedDirectory, AStoppedOrKilledWriterHoldsUpNobody) {
  TempDir dir;
  TempDir reports;
  const long lines = 1000000;  // more than they get to write
  ChildProcess rotating(WriterArgs(dir.path(), 0, lines, 16, 300, reports.File("0")), DiscardingOutput());
  ChildProcess stopped(WriterArgs(dir.path(), 1, lines, 16, 300, reports.File("1")), DiscardingOutput());
  ChildProcess killed(WriterArgs(dir.path(), 2, lines, 16, 300, reports.File("2")), DiscardingOutput());
  ASSERT_TRUE(rotating.running() && stopped.running() && killed.running());

  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  stopped.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  killed.Signal(SIGKILL);
  EXPECT_EQ(killed.Wait(), 128 + SIGKILL);
  const auto zipsBefore = Zips(dir.path());
  const auto linesBefore = Reported(reports.File("0")).size();
  // Past the archive threads' grace period for the file the stopped writer
  // holds: the rotations since it stopped are archived all the same.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_GE(Zips(dir.path()).size(), zipsBefore.size() + 4);
  EXPECT_GT(Reported(reports.File("0")).size(), linesBefore + 1000);
  stopped.Signal(SIGCONT);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  rotating.Signal(SIGTERM);
  stopped.Signal(SIGTERM);
  rotating.Wait();
  stopped.Wait();

  // What each had finished is there once; a killed or terminated writer's
  // last line may be in the file without being in its report.
  std::set<std::pair<int, long>> finished;
  std::set<std::pair<int, long>> maybe;
  for (int p = 0; p < 3; ++p) {
    auto ids = Reported(reports.File(std::to_string(p)));
    const long next = ids.empty() ? 0 : ids.rbegin()->second + 1;
    maybe.emplace(p, next);
    finished.merge(ids);
  }
  const Census census = TakeCensus(dir.path(), true);
  ExpectEachOnce(census, finished, maybe);
  std::printf("%zu lines finished, %d rotations, %d left as rotated file and zip\n", finished.size(), census.rotations,
              census.leftovers);
}

// Processes started together on a log directory that does not exist yet:
// each finds some of its levels made by another one meanwhile, which is no
// reason to take the fallback location.
TEST(SharedDirectory, ProcessesStartedTogetherOnAMissingDirectoryAllUseIt) {
  constexpr int kRuns = 20;
  constexpr int kProcesses = 8;
  constexpr long kLines = 20;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    TempDir dir;
    const std::string logs = dir.File("a/b/c/d/logs");
    ChildOptions options = DiscardingOutput();
    options.workingDirectory = dir.path();
    std::vector<std::unique_ptr<ChildProcess>> writers;
    for (int id = 0; id < kProcesses; ++id) {
      writers.push_back(std::make_unique<ChildProcess>(WriterArgs(logs, id, kLines, 64, 0), options));
    }
    std::set<std::pair<int, long>> all;
    for (int id = 0; id < kProcesses; ++id) {
      EXPECT_EQ(writers[id]->Wait(), 0);
      all.merge(Ids(id, 0, kLines));
    }
    EXPECT_FALSE(FileExists(dir.File("Log"))) << "a process took the fallback location";
    const Census census = TakeCensus(logs, true);
    ExpectEachOnce(census, all);
    EXPECT_EQ(ListDir(logs), (std::vector<std::string>{"velmora_api.log", "velmora_sdk.log"}));
  }
}

// In-process writers, on clocks of the test's: the local time of the lines
// and the monotonic second at which each writer looks at its file again.
std::atomic<std::int64_t> g_monotonic{1000};
std::int64_t TestMonotonic() { return g_monotonic.load(); }

class SharedFilesTest : public ::testing::Test {
 protected:
  SharedFilesTest() : monotonic_(adapter::Os().monotonicSeconds, &TestMonotonic) {
    velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 0, 0, 0});
  }
  void TearDown() override {
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
  }

  // Logs messages [first, last) of writer 0, even ones on the sdk channel;
  // `step` moves both clocks on a second before each.
  void Log(long first, long last, bool step = false) {
    for (long n = first; n < last; ++n) {
      if (step) NextSecond();
      if (n % 2 == 0) {
        LogCategory::GetInstance().LogPrint(PRIORITY_INFO, CrashMessage(0, n), "Run", "shared_files_test.cpp", 1);
      } else {
        LogCategory::GetInstance().LogPrintApi(PRIORITY_INFO, CrashMessage(0, n), "Run", "shared_files_test.cpp", 1);
      }
    }
  }
  void NextSecond() {
    ++g_monotonic;
    ++seconds_;
    velmora::test::FixedPlatform::SetTime(
        adapter::LocalTime{2024, 3, 15, 9 + seconds_ / 3600, seconds_ / 60 % 60, seconds_ % 60, 0});
  }

  TempDir dir_;
  velmora::test::FixedPlatform platform_;
  ScopedOverride<std::int64_t (*)()> monotonic_;
  int seconds_ = 0;
};

// The current directory the library sees, set by a test.
std::string g_cwd;
int TestCwd(char* out, std::size_t size) {
  return std::snprintf(out, size, "%s", g_cwd.c_str()) < static_cast<int>(size) ? 0 : -1;
}

// A directory under a regular file cannot be made: both channels take the
// fallback file, and become two writers of one file that rotates.
TEST_F(SharedFilesTest, BothChannelsShareTheFallbackFileUnderARegularFile) {
  archive::test::WriteFile(dir_.File("some-file"), "not a directory");
  fs::create_directory(dir_.File("cwd"));
  g_cwd = velmora::test::EnginePath(dir_.File("cwd"));
  ScopedOverride cwd(adapter::Os().getcwd, &TestCwd);
  LogCategory::GetInstance().LogInit(dir_.File("some-file/logs"), 16, 1000000, 3);
  Log(0, 1000, true);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();

  const std::string fallback = dir_.File("cwd/Log");
  EXPECT_TRUE(FileExists(fallback + "/MyLog.log"));
  const Census census = TakeCensus(fallback, false);
  ExpectEachOnce(census, Ids(0, 0, 1000));
  EXPECT_GT(census.rotations, 5);
  EXPECT_EQ(census.notes, 0);
  EXPECT_EQ(census.leftovers, 0);
  for (const auto& name : ListDir(fallback)) EXPECT_EQ(name.rfind("MyLog", 0), 0u) << name;
}

// The live file removed, moved away, or its whole directory removed, while
// the writer logs: from the next second on the lines go to a live file under
// the name again, which starts with a header. What was written in between
// went with the removed file, or is in the moved one.
TEST_F(SharedFilesTest, LiveFileOrDirectoryTakenAwayWhileLogging) {
  enum Action { kRemoveFile, kMoveFile, kRemoveDirectory };
  const struct {
    const char* what;
    Action action;
  } cases[] = {{"rm", kRemoveFile}, {"mv", kMoveFile}, {"rm -r", kRemoveDirectory}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir parent;
    TempDir moved;
    const std::string dir = parent.File("logs");
    LogCategory::GetInstance().LogInit(dir, 0, 0, 3);
    Log(0, 100);
    switch (c.action) {
      case kRemoveFile:
        fs::remove(dir + "/velmora_sdk.log");
        break;
      case kMoveFile:
        fs::rename(dir + "/velmora_sdk.log", moved.File("velmora_sdk.log"));
        break;
      case kRemoveDirectory:
        fs::remove_all(dir);
        break;
    }
    Log(100, 150);  // within the same second: into the file the writer holds
    ++g_monotonic;
    Log(150, 300);
    LogCategory::GetInstance().LogUnit();

    const std::string live = velmora::test::ReadFile(dir + "/velmora_sdk.log");
    EXPECT_EQ(live.rfind(velmora::test::kHeaderStart, 0), 0u);
    // Lost: the sdk lines before the next second, unless moved, and with the
    // directory the api lines of that time too.
    std::set<std::pair<int, long>> expected = Ids(0, 150, 300);
    for (long n = 0; n < 150; ++n) {
      const bool sdk = n % 2 == 0;
      if (c.action == kMoveFile || (c.action == kRemoveFile && !sdk)) expected.emplace(0, n);
    }
    Census census = TakeCensus(dir, true);
    if (c.action == kMoveFile) {
      const Census inMoved = TakeCensus(moved.path(), true);
      for (const auto& [id, times] : inMoved.found) census.found[id] += times;
    }
    ExpectEachOnce(census, expected);
  }
}

// The log directory removed, removed and made again, or replaced by a
// regular file, with a rotation due and without: the writer's directory is
// gone, so the lines stop for at most a second and then go to the directory
// as it is now: made again, the one made again, or the fallback location.
TEST_F(SharedFilesTest, DirectoryRemovedMadeAgainOrReplacedByAFile) {
  enum Action { kRemove, kRemoveAndMake, kReplaceByFile };
  const struct {
    const char* what;
    Action action;
  } actions[] = {{"rm -r", kRemove}, {"rm -r; mkdir", kRemoveAndMake}, {"a regular file in its place", kReplaceByFile}};
  for (const auto& a : actions) {
    for (const bool due : {true, false}) {
      SCOPED_TRACE(std::string(a.what) + (due ? ", rotation due" : ", no rotation due"));
      TempDir parent;
      const std::string dir = parent.File("logs");
      fs::create_directory(parent.File("cwd"));
      g_cwd = velmora::test::EnginePath(parent.File("cwd"));
      ScopedOverride cwd(adapter::Os().getcwd, &TestCwd);
      // 1 KiB: the file rotates once in the first second and is due again
      // from then on, its rotation put off until the next second.
      LogCategory::GetInstance().LogInit(dir, due ? 1 : 0, 1000, 3);
      Log(0, 100);
      // An archive thread may add a zip while the directory is emptied.
      std::error_code error;
      for (int tries = 0; fs::remove_all(dir, error), error && tries < 100; ++tries) {
      }
      ASSERT_FALSE(error) << error.message();
      if (a.action == kRemoveAndMake) fs::create_directory(dir);
      if (a.action == kReplaceByFile) archive::test::WriteFile(dir, "not a directory");
      // The next second of the local clock, where a rotation is tried
      // again, before the writers' once-a-second look at their files.
      velmora::test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 0, ++seconds_, 0});
      Log(100, 150);
      NextSecond();
      Log(150, 300);
      LogCategory::GetInstance().LogUnit();
      archive::WaitForArchiveThreads();

      const std::string now = a.action == kReplaceByFile ? parent.File("cwd/Log") : dir;
      const Census census = TakeCensus(now, true);
      std::set<std::pair<int, long>> maybe = Ids(0, 0, 150);
      ExpectEachOnce(census, Ids(0, 150, 300), maybe);
    }
  }
}

// Another writer that joins a live file at the first moment it could: when
// the file's maker locks it while it is still empty, the other opens the
// name and appends a line of its own. A file made with its header before it
// has a name gives it no such moment.
std::string g_joinedDirectory;
decltype(adapter::Os().lockFile.load()) g_realLockFile = nullptr;
int JoinAtOnce(adapter::KovaFile* file, adapter::FileLock lock) {
  adapter::FileInfo locked{};
  if (lock == adapter::FileLock::kShared && adapter::KOVA_Fstat(file, &locked) == 0 && locked.size == 0) {
    for (const char* name : {"velmora_sdk.log", "velmora_api.log"}) {
      const int other = ::open((g_joinedDirectory + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if (other < 0) continue;
      struct stat st {};
      if (::fstat(other, &st) == 0 && st.st_ino == locked.inode) {
        const std::string line = "[2024-03-15 09:00:00.000008:00][INFO][other.cpp:1 Run][P=1, T=1][joined]\r\n";
        EXPECT_EQ(::write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      }
      ::close(other);
    }
  }
  return g_realLockFile(file, lock);
}

TEST_F(SharedFilesTest, AWriterJoiningANewFileAtOnceFindsItsHeader) {
  g_joinedDirectory = dir_.path();
  g_realLockFile = adapter::Os().lockFile.load();
  {
    ScopedOverride lock(adapter::Os().lockFile, &JoinAtOnce);
    LogCategory::GetInstance().LogInit(dir_.path(), 1, 1000, 3);
    Log(0, 200, true);
    LogCategory::GetInstance().LogUnit();
  }
  archive::WaitForArchiveThreads();
  int texts = 0;
  ForEachLogText(dir_.path(), [&texts](const LogText& text) {
    ++texts;
    const TextReport report = ScanText(text.text, [](const LogLine&) {});
    EXPECT_TRUE(report.startsWithHeader) << text.name << " starts with: " << text.text.substr(0, 120);
  });
  EXPECT_GT(texts, 10);
}

}  // namespace
}  // namespace velmora::reliability
