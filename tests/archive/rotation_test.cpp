// SPDX-License-Identifier: MIT
// Size-based rotation: when it is due, the names it forms, what it prunes,
// and what it does when the live file cannot be moved or the names are taken.

#include "archive/rotation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive/log_archives.h"
#include "archive/zip_ops.h"
#include "archive_support.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using adapter::ScopedOverride;
using test::At;
using test::StandInLog;
using velmora::test::FileExists;
using velmora::test::FixedPlatform;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

using velmora::test::SetModified;

// Runs size-based rotation against real temporary directories under a clock fixed at 2024-03-15
// 09:30:05, so the names formed carry the stamp 20240315093005. A typical test writes to a
// StandInLog, calls RotateIfDue, checks what the log recorded, then waits for the archive threads
// and looks at the directory. Pruning, name matching and size measuring are also called directly.
// Faults, call counts and a settable monotonic clock come from swapping entries of the adapter's
// call table for the length of a scope. The clock is shared, so a test that moves it on and needs
// the first stamp again sets it back.
class RotationTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so platform_ is already in place when the time is
  // set.
  RotationTest() { FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 5)); }
  // GoogleTest calls this before it destroys the fixture, so the threads have ended while dir_
  // still exists.
  void TearDown() override { WaitForArchiveThreads(); }

  TempDir dir_;
  FixedPlatform platform_;
};

// The rule is size >= limit, compared as signed numbers: 1000 against 1000 rotates, 999 does not,
// and an empty file meets limit 0. With an unsigned comparison, -1 would become a huge limit and
// the last row would fail.
TEST_F(RotationTest, RotatesFromTheLimitOnAndNotBelow) {
  const struct {
    const char* what;
    std::size_t size;
    std::int32_t limit;
    bool rotates;
  } cases[] = {
      {"exactly the limit", 1000, 1000, true}, {"one byte below", 999, 1000, false}, {"limit 0", 1, 0, true},
      {"limit 0, empty file", 0, 0, true},     {"negative limit", 5, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string content(c.size, 'x');
    {
      StandInLog log(dir.path(), "app.log", c.limit, 1);
      log.Write(content);
      RotateIfDue(log);
      EXPECT_EQ(log.records, c.rotates ? 1 : 0);
      // After a rotation the live path holds a new file with just the header; without one the
      // content is untouched.
      EXPECT_EQ(ReadFile(log.LivePath()), c.rotates ? "HEADER\r\n" : content);
    }
    // The wait belongs inside the loop: this pass's directory goes at the closing brace, long
    // before TearDown.
    WaitForArchiveThreads();
  }
}

// 5000 bytes against a limit of 10 is far past due, yet nothing happens, since the rotated names
// are built around the last dot and this name has none.
TEST_F(RotationTest, NameWithoutDotNeverRotates) {
  StandInLog log(dir_.path(), "trace", 10, 1);
  log.Write(std::string(5000, 'x'));
  RotateIfDue(log);
  EXPECT_EQ(log.records, 0);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{"trace"});
}

// The name is cut at its last dot. For server.main.log the stem is server.main and the extension
// .log: the moved file is stem, stamp, _old and extension, the archive is stem, stamp and .zip,
// while the entry keeps the whole file name before the stamp. A name that starts with its only dot
// has an empty stem, so its rotated names begin with the underscore.
TEST_F(RotationTest, FormsNamesFromTheLastDot) {
  const struct {
    const char* fileName;
    const char* rotated;
    const char* zip;
    const char* entry;
  } cases[] = {
      {"velmora_sdk.log", "velmora_sdk_20240315093005_old.log", "velmora_sdk_20240315093005.zip",
       "velmora_sdk.log_20240315093005.log"},
      {"server.main.log", "server.main_20240315093005_old.log", "server.main_20240315093005.zip",
       "server.main.log_20240315093005.log"},
      {".log", "_20240315093005_old.log", "_20240315093005.zip", ".log_20240315093005.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    TempDir dir;
    // Recorded paths are compared in the engine's own form, with a backslash before the file name.
    const std::string engineDir = test::Engine(dir.path()) + "\\";
    {
      StandInLog log(dir.path(), c.fileName, 1, 1);
      log.Write("first lines\r\n");
      RotateIfDue(log);
      // A fatal check, since the recorded fields below mean nothing if no rotation was recorded.
      ASSERT_EQ(log.records, 1);
      EXPECT_EQ(log.recorded.logPath, engineDir + c.rotated);
      EXPECT_EQ(log.recorded.zipPath, engineDir + c.zip);
      EXPECT_EQ(log.recorded.entryName, std::string(c.entry));
      EXPECT_EQ(log.recorded.level, 9);
    }
    // The rotated file is read once its thread has finished with it. Searching with rfind from
    // position 0 can match only at the start, so the check is a plain "begins with".
    WaitForArchiveThreads();
    // Too small to give a 2048-byte archive, so the rotated file stays.
    EXPECT_EQ(ReadFile(dir.File(c.rotated)).rfind("first lines\r\n", 0), 0u);
  }
}

// Pruning before a rotation adds its archive: once `keep` archives are there
// the oldest go, by the time their files record, until fewer than `keep`
// are left.
TEST_F(RotationTest, PrunesTheOldestUntilBelowTheBound) {
  // With keep 2 and three archives, two must go, because one has to be left before the new one is
  // added. With the times 300, 100 and 200 past the base, the first name is the newest and stays
  // although its stamp is the oldest. The prefix is looked for anywhere in a name, so a_ also
  // matches data_20240301000000.zip, while data_ does not match a_20240301000000.zip.
  const struct {
    const char* what;
    const char* prefix;
    std::int32_t keep;
    std::vector<std::string> present;  // oldest first, unless `times` says otherwise
    std::vector<std::string> removed;
    // When empty, the files get times one second apart in the order of `present`.
    std::vector<std::time_t> times = {};
  } cases[] = {
      {"one kept, one there", "a_", 1, {"a.log", "a_20240301000000.zip"}, {"a_20240301000000.zip"}},
      {"three kept, two there", "a_", 3, {"a_20240301000000.zip", "a_20240302000000_old.log"}, {}},
      {"all that are too many",
       "a_",
       2,
       {"a_20240301000000.zip", "a_20240302000000.zip", "a_20240303000000_old.log"},
       {"a_20240301000000.zip", "a_20240302000000.zip"}},
      {"one rotation's two files count once", "a_", 2, {"a_20240302000000.zip", "a_20240302000000_old.log"}, {}},
      {"and go together",
       "a_",
       2,
       {"a_20240301000000.zip", "a_20240301000000_old.log", "a_20240302000000_old.log"},
       {"a_20240301000000.zip", "a_20240301000000_old.log"}},
      {"by the time the files record, not by name",
       "a_",
       2,
       {"a_20240301000000.zip", "a_20240302000000.zip", "a_20240303000000.zip"},
       {"a_20240302000000.zip", "a_20240303000000.zip"},
       {1710000300, 1710000100, 1710000200}},
      {"the name breaks a tie",
       "a_",
       2,
       {"a_20240302000000.zip", "a_20240301000000.zip", "a_20240303000000.zip"},
       {"a_20240301000000.zip", "a_20240302000000.zip"},
       {1710000000, 1710000000, 1710000000}},
      {"a_ occurs in data_", "a_", 1, {"a.log", "data.log", "data_20240301000000.zip"}, {"data_20240301000000.zip"}},
      {"data_ does not occur in a_", "data_", 1, {"a_20240301000000.zip", "data.log"}, {}},
      {"live files are no archives", "a_", 1, {"a.log", "a.txt", "b_20240301000000.zip"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      test::WriteFile(dir.File(c.present[i]), "x");
      // Set after the write, which itself stamps the file with the current time. Explicit times
      // also keep files written in quick succession from tying by accident.
      SetModified(dir.File(c.present[i]), c.times.empty() ? 1710000000 + static_cast<std::time_t>(i) : c.times[i]);
    }
    // Called without a log, so no rotation follows and what is left is the work of pruning alone.
    PruneArchives((test::Engine(dir.path()) + "\\").c_str(), c.prefix, c.keep);
    for (const auto& name : c.present) {
      // Checks both directions: a listed file must be gone and an unlisted one must still be
      // there.
      const bool removed = std::find(c.removed.begin(), c.removed.end(), name) != c.removed.end();
      EXPECT_EQ(FileExists(dir.File(name)), !removed) << name;
    }
  }
}

// Covers pruning and archiving together: pruning leaves at most keep - 1 archives and the new one
// fills the last place. In the last case three are there with keep 2, so the two oldest go, and
// the remaining _old.log plus the new zip make two.
TEST_F(RotationTest, KeepsBackupCountArchivesAfterTheThreadIsDone) {
  const struct {
    const char* what;
    std::int32_t keep;
    std::vector<std::string> before;  // oldest first
    std::vector<std::string> after;
  } cases[] = {
      {"one kept", 1, {"app_20240301000000.zip"}, {"app.log", "app_20240315093005.zip"}},
      {"three kept",
       3,
       {"app_20240301000000.zip", "app_20240302000000.zip"},
       {"app.log", "app_20240301000000.zip", "app_20240302000000.zip", "app_20240315093005.zip"}},
      // One archive too many (the backup count was lowered, or files were
      // put there): the next rotation brings the count back.
      {"one too many before",
       2,
       {"app_20240301000000.zip", "app_20240302000000.zip", "app_20240303000000_old.log"},
       {"app.log", "app_20240303000000_old.log", "app_20240315093005.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (std::size_t i = 0; i < c.before.size(); ++i) {
      test::WriteFile(dir.File(c.before[i]), "x");
      SetModified(dir.File(c.before[i]), 1710000000 + static_cast<std::time_t>(i));
    }
    {
      StandInLog log(dir.path(), "app.log", 1000, c.keep);
      // Varied text of this size gives an archive above the 2048-byte bound, so the rotated file
      // is replaced by its zip and does not show up in the listing.
      log.Write(test::VariedLines(64 * 1024));
      RotateIfDue(log);
    }
    WaitForArchiveThreads();
    EXPECT_EQ(ListDir(dir.path()), c.after);
  }
}

// Measuring leaves the position at the start of the file, not at its end, and the later write must
// still land behind the 1234 bytes instead of over the first one.
TEST_F(RotationTest, OpenFileSizeMeasuresAndRewinds) {
  StandInLog log(dir_.path(), "app.log", 1, 1);
  log.Write(std::string(1234, 'x'));
  EXPECT_EQ(OpenFileSize(log.OpenFile()), 1234);
  EXPECT_EQ(adapter::KOVA_Ftell(log.OpenFile()), 0);
  log.Write("y");  // appends all the same
  EXPECT_EQ(ReadFile(log.LivePath()), std::string(1234, 'x') + "y");
}

TEST_F(RotationTest, RecognisesArchiveNames) {
  const struct {
    const char* name;
    const char* prefix;
    bool archive;
  } cases[] = {
      {"app_20240301000000.zip", "app_", true},
      {"app_20240301000000_old.log", "app_", true},
      {"app.log", "app_", false},
      {"app_notes.txt", "app_", false},
      {"x.zip.app_", "app_", true},
      {"other_20240301000000.zip", "app_", false},
      {nullptr, "app_", false},
      {"app_1.zip", nullptr, false},
  };
  for (const auto& c : cases) {
    // Streaming a null char pointer is undefined, hence the substitute text for the row without a
    // name.
    EXPECT_EQ(IsArchiveName(c.name, c.prefix), c.archive) << (c.name ? c.name : "(null)");
  }
}

// The worked example, in a real directory: its listing, its sizes and its
// clock.
TEST_F(RotationTest, FollowsTheWorkedExample) {
  const std::vector<std::string> archives = {"velmora_api_20240302090000.zip", "velmora_sdk_20240312113000.zip",
                                             "velmora_sdk_20240308101500.zip"};
  for (const auto& name : archives) test::WriteFile(dir_.File(name), "x");
  // The three times agree with the stamps in the names when read as UTC. The velmora_api archive
  // is the oldest of them, so it would be the first to go if pruning ignored the prefix.
  SetModified(dir_.File("velmora_api_20240302090000.zip"), 1709370000);
  SetModified(dir_.File("velmora_sdk_20240308101500.zip"), 1709892900);
  SetModified(dir_.File("velmora_sdk_20240312113000.zip"), 1710243000);
  test::WriteFile(dir_.File("velmora_api.log"), "api\r\n");
  const std::string engineDir = test::Engine(dir_.path()) + "\\";
  const std::string content = test::VariedLines(5243001);
  {
    // The content is 121 bytes over the limit of 5242880. Two velmora_sdk archives are there and
    // two may be kept, so one has to go: the one of 8 March.
    StandInLog log(dir_.path(), "velmora_sdk.log", 5242880, 2);
    log.Write(content);
    RotateIfDue(log);
    ASSERT_EQ(log.records, 1);
    EXPECT_EQ(log.recorded.logPath, engineDir + "velmora_sdk_20240315093005_old.log");
    EXPECT_EQ(log.recorded.zipPath, engineDir + "velmora_sdk_20240315093005.zip");
    EXPECT_STREQ(log.recorded.entryName, "velmora_sdk.log_20240315093005.log");
    EXPECT_EQ(log.recorded.level, 9);
    // Read before the wait: the new live file and its header are written by RotateIfDue itself,
    // not by the archive thread.
    EXPECT_EQ(ReadFile(log.LivePath()), "HEADER\r\n");
  }
  WaitForArchiveThreads();
  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"velmora_api.log", "velmora_api_20240302090000.zip", "velmora_sdk.log",
                                      "velmora_sdk_20240312113000.zip", "velmora_sdk_20240315093005.zip"}));
  EXPECT_EQ(test::ArchivedContent(dir_.path(), "velmora_sdk_20240315093005"), content);
}

// Move faults: the live file loses nothing unless its content moved whole.
std::atomic<bool> g_renameFails{false};
// Counts attempts, failed ones included, so a zero proves that no move was even tried.
std::atomic<int> g_renames{0};
// The adapter's own rename, which FaultyRename passes on to; it has to be set before the override
// goes in.
decltype(adapter::Os().renameAt.load()) g_realRename;

// Fails the way a refused rename does, with errno set and nothing moved, or else hands the call to
// the real one.
int FaultyRename(adapter::KovaDirFd* dir, const char* from, const char* to) {
  ++g_renames;
  if (g_renameFails) {
    errno = EPERM;
    return -1;
  }
  return g_realRename(dir, from, to);
}

TEST_F(RotationTest, MovesTheLiveFileWholeOrNotAtAll) {
  adapter::OsCalls& os = adapter::Os();
  // Loaded before the override. Afterwards the entry would be FaultyRename itself, and a call
  // passed on would recurse without end.
  g_realRename = os.renameAt.load();
  ScopedOverride rename(os.renameAt, &FaultyRename);
  const std::string content = test::VariedLines(64 * 1024);
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the rename fails" : "the rename works");
    TempDir dir;
    // With a backup count of 1 this archive already fills the only place, so the rotation has to
    // prune it.
    test::WriteFile(dir.File("app_20240301000000.zip"), "older archive");
    g_renameFails = fails;
    {
      StandInLog log(dir.path(), "app.log", 1000, 1);
      log.Write(content);
      RotateIfDue(log);
      EXPECT_EQ(log.records, fails ? 0 : 1);
      // Shows which file the log is left writing to: the new one after a move, the old one after a
      // failure.
      log.Write("next\r\n");
      if (!fails) {
        EXPECT_EQ(ReadFile(log.LivePath()), "HEADER\r\nnext\r\n");
        WaitForArchiveThreads();
        EXPECT_EQ(test::ArchivedContent(dir.path(), "app_20240315093005"), content);
        EXPECT_FALSE(FileExists(dir.File("app_20240301000000.zip")));
      } else {
        // Still the live file, with nothing lost. The room for the new
        // archive was made before the move, as every rotation makes it
        // first, so the older archive is gone all the same.
        EXPECT_EQ(ReadFile(log.LivePath()), content + "next\r\n");
        EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"app.log"}));
        // Tried again once the clock shows another second, not before.
        g_renames = 0;
        // The failed attempt put the rotation off for the rest of this second, so the call returns
        // before it reaches the rename.
        RotateIfDue(log);
        EXPECT_EQ(g_renames, 0);
        g_renameFails = false;
        // A new second ends the postponement and also changes the stamp, so the archive is named
        // 20240315093006.
        FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 6));
        RotateIfDue(log);
        EXPECT_EQ(g_renames, 1);
        EXPECT_EQ(log.records, 1);
        WaitForArchiveThreads();
        EXPECT_EQ(test::ArchivedContent(dir.path(), "app_20240315093006"), content + "next\r\n");
        FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 5));
      }
    }
    WaitForArchiveThreads();
  }
}

// Replaces every file-system entry of the adapter by one that only counts.
std::atomic<int> g_fileSystemCalls{0};
int CountStat(const char*, adapter::FileInfo*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountPath(const char*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountTwoPaths(const char*, const char*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountAccess(const char*, int) {
  ++g_fileSystemCalls;
  return -1;
}
adapter::KovaDir* CountOpenDir(const char*) {
  ++g_fileSystemCalls;
  return nullptr;
}
adapter::KovaFile* CountOpen(const char*, const char*) {
  ++g_fileSystemCalls;
  return nullptr;
}
long CountSize(adapter::KovaFile*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountStatAt(adapter::KovaDirFd*, const char*, adapter::FileInfo*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountNameAt(adapter::KovaDirFd*, const char*) {
  ++g_fileSystemCalls;
  return -1;
}
int CountRenameAt(adapter::KovaDirFd*, const char*, const char*) {
  ++g_fileSystemCalls;
  return -1;
}
adapter::KovaFile* CountOpenAt(adapter::KovaDirFd*, const char*, adapter::OpenHow, unsigned) {
  ++g_fileSystemCalls;
  return nullptr;
}
adapter::KovaDir* CountListAt(adapter::KovaDirFd*, const char*) {
  ++g_fileSystemCalls;
  return nullptr;
}
int CountFileInfo(adapter::KovaFile*, adapter::FileInfo*) {
  ++g_fileSystemCalls;
  return -1;
}
// The lock is counted as well: a postponed call must not even try to take it.
int CountLockDirectory(adapter::KovaDirFd*, bool) {
  ++g_fileSystemCalls;
  return -1;
}

class FileSystemCallCounter {
 public:
  FileSystemCallCounter() { g_fileSystemCalls = 0; }
  int calls() const { return g_fileSystemCalls; }

 private:
  // Declared first because members are initialised in declaration order and the overrides below
  // use it.
  adapter::OsCalls& os_ = adapter::Os();
  // The pointer types are spelled out here because template arguments cannot be deduced for a
  // class member, as they are for a local ScopedOverride.
  ScopedOverride<int (*)(const char*, adapter::FileInfo*)> stat_{os_.stat, &CountStat};
  ScopedOverride<int (*)(const char*)> remove_{os_.remove, &CountPath};
  ScopedOverride<int (*)(const char*, const char*)> copy_{os_.copyFile, &CountTwoPaths};
  ScopedOverride<int (*)(const char*, int)> access_{os_.access, &CountAccess};
  ScopedOverride<adapter::KovaDir* (*)(const char*)> opendir_{os_.opendir, &CountOpenDir};
  ScopedOverride<adapter::KovaFile* (*)(const char*, const char*)> fopen_{os_.fopen, &CountOpen};
  ScopedOverride<long (*)(adapter::KovaFile*)> fsize_{os_.fsize, &CountSize};
  ScopedOverride<int (*)(adapter::KovaDirFd*, const char*, adapter::FileInfo*)> statAt_{os_.statAt, &CountStatAt};
  ScopedOverride<int (*)(adapter::KovaDirFd*, const char*)> unlinkAt_{os_.unlinkAt, &CountNameAt};
  ScopedOverride<int (*)(adapter::KovaDirFd*, const char*, const char*)> renameAt_{os_.renameAt, &CountRenameAt};
  ScopedOverride<adapter::KovaFile* (*)(adapter::KovaDirFd*, const char*, adapter::OpenHow, unsigned)> openAt_{
      os_.openAt, &CountOpenAt};
  ScopedOverride<adapter::KovaDir* (*)(adapter::KovaDirFd*, const char*)> listAt_{os_.listAt, &CountListAt};
  ScopedOverride<int (*)(adapter::KovaFile*, adapter::FileInfo*)> fileInfo_{os_.fileInfo, &CountFileInfo};
  ScopedOverride<int (*)(adapter::KovaDirFd*, bool)> lock_{os_.lockDirectory, &CountLockDirectory};
};

TEST_F(RotationTest, PostponesWhileThisSecondsNamesAreTaken) {
  // Either name alone is enough to put the rotation off, so a pass is run for each.
  for (const std::string taken : {"app_20240315093005_old.log", "app_20240315093005.zip"}) {
    SCOPED_TRACE(taken);
    TempDir dir;
    test::WriteFile(dir.File(taken), "earlier rotation");
    test::WriteFile(dir.File("app_20240301000000.zip"), "older archive");
    const std::string content = test::VariedLines(64 * 1024);
    {
      // The taken name and the older archive make two, below the backup count of 3, so pruning has
      // no reason to remove either, neither now nor when the rotation goes through.
      StandInLog log(dir.path(), "app.log", 1000, 3);
      log.Write(content);
      RotateIfDue(log);
      EXPECT_EQ(log.records, 0);
      // The second is kept as one decimal number, year first: 2024-03-15 09:30:05 gives
      // 20240315093005.
      EXPECT_EQ(log.Rotation().postponedAt, 20240315093005);
      EXPECT_EQ(ReadFile(log.LivePath()), content);
      EXPECT_EQ(ReadFile(dir.File(taken)), "earlier rotation");
      EXPECT_TRUE(FileExists(dir.File("app_20240301000000.zip")));
      {
        // In the same second the kept number alone must turn the call away, without a look at the
        // disk. The block ends before the next rotation, which needs the real calls.
        FileSystemCallCounter counter;
        RotateIfDue(log);
        EXPECT_EQ(counter.calls(), 0);
      }
      FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 6));
      RotateIfDue(log);
      EXPECT_EQ(log.records, 1);
      // Zero means nothing is postponed; a completed rotation sets it back.
      EXPECT_EQ(log.Rotation().postponedAt, 0);
      // The second pass needs its taken name to belong to the current second again.
      FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 5));
    }
    WaitForArchiveThreads();
    EXPECT_EQ(ReadFile(dir.File(taken)), "earlier rotation");
    EXPECT_TRUE(FileExists(dir.File("app_20240301000000.zip")));
    EXPECT_TRUE(FileExists(dir.File("app_20240315093006.zip")));
  }
}

// Two writers of one file: the one that rotates it moves only its own file,
// and the other, finding its file moved aside, goes on in the new live file
// rather than rotating that one too.
TEST_F(RotationTest, AWriterWhoseFileAnotherRotatedJoinsTheNewFile) {
  const std::string content = test::VariedLines(64 * 1024);
  {
    StandInLog first(dir_.path(), "app.log", 1000, 10);
    StandInLog second(dir_.path(), "app.log", 1000, 10);
    first.Write(content);
    // Both logs append to the same file at this point, so this line is moved with the rest and
    // must turn up in the first writer's archive.
    second.Write("second\r\n");
    RotateIfDue(first);
    ASSERT_EQ(first.records, 1);
    // This second's names are taken now: the other writer waits for the next.
    RotateIfDue(second);
    EXPECT_EQ(second.records, 0);
    FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 6));
    // The second writer still has the moved file open, and that one is over the limit of 1000.
    // Going by size alone it would move the new live file, which holds only a header.
    RotateIfDue(second);
    EXPECT_EQ(second.records, 0);
    second.Write("second again\r\n");
    first.Write("first again\r\n");
    // One header and both lines in the order written show that the two writers share the new file.
    EXPECT_EQ(ReadFile(first.LivePath()), "HEADER\r\nsecond again\r\nfirst again\r\n");
    FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 5));
  }
  WaitForArchiveThreads();
  EXPECT_EQ(test::ArchivedContent(dir_.path(), "app_20240315093005"), content + "second\r\n");
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"app.log", "app_20240315093005.zip"}));
}

// Only the seconds added to it matter to the stall test, not the value it starts from.
std::atomic<std::int64_t> g_monotonic{100};
std::int64_t TestMonotonic() { return g_monotonic.load(); }

// A writer that holds the directory's rotation lock and does not let go (it
// was stopped in the middle of its rotation) puts the others' rotations off
// for a few seconds only.
// The lock held by another thread through a directory of its own, as
// another writer holds it, until the object goes.
class HeldRotationLock {
 public:
  // Returns only after the thread has tried for the lock. taken_ is set whether that worked or
  // not, so a failure cannot hang the constructor; callers ask held() for the result.
  explicit HeldRotationLock(const std::string& dir) {
    holder_ = std::thread([this, dir] {
      adapter::KovaDirFd* d = adapter::KOVA_OpenDirectory(test::Engine(dir).c_str());
      std::unique_lock<std::mutex> lock(mutex_);
      // Written under the mutex before taken_ is set. The constructor sees taken_ under the same
      // mutex, so held() can read the flag later without locking.
      held_ = d != nullptr && adapter::KOVA_LockDirectory(d, true) == 0;
      taken_ = true;
      changed_.notify_all();
      // Both sides wait on one condition variable, each with its own flag as predicate, so a stray
      // wakeup or a notification meant for the other side does no harm.
      changed_.wait(lock, [this] { return release_; });
      // Released by the thread that took it, and before the directory it was taken through is
      // closed.
      if (held_) adapter::KOVA_LockDirectory(d, false);
      if (d != nullptr) adapter::KOVA_CloseDirectory(d);
    });
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return taken_; });
  }
  ~HeldRotationLock() {
    {
      // The block gives the mutex back before the join. Joining with it held would deadlock,
      // because the thread needs it to leave its wait.
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
      changed_.notify_all();
    }
    holder_.join();
  }
  // The thread works through `this`, so the object must stay where it was built.
  HeldRotationLock(const HeldRotationLock&) = delete;
  HeldRotationLock& operator=(const HeldRotationLock&) = delete;
  bool held() const { return held_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool taken_ = false;
  bool held_ = false;
  bool release_ = false;
  std::thread holder_;
};

// The first refused call starts the wait. If kStalledLockSeconds were 3, the calls after 0, 1 and
// 2 seconds would record nothing and the one after 3 would rotate, although the lock is still
// held.
TEST_F(RotationTest, RotatesWithoutTheLockOnceItsHolderHasStalled) {
  ScopedOverride monotonic(adapter::Os().monotonicSeconds, &TestMonotonic);
  const HeldRotationLock holder(dir_.path());
  ASSERT_TRUE(holder.held());
  {
    StandInLog log(dir_.path(), "app.log", 1000, 10);
    log.Write(test::VariedLines(64 * 1024));
    int second = 5;
    // The wall clock has to move along with the monotonic one: a postponed rotation is tried again
    // only in a new second, whatever the time waited. The increment comes first, so the first step
    // goes from 5 to 6.
    const auto nextSecond = [&second] { FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, ++second)); };
    RotateIfDue(log);
    EXPECT_EQ(log.records, 0);
    for (std::int64_t waited = 1; waited < kStalledLockSeconds; ++waited) {
      ++g_monotonic;
      nextSecond();
      RotateIfDue(log);
      EXPECT_EQ(log.records, 0) << waited;
    }
    ++g_monotonic;
    nextSecond();
    RotateIfDue(log);
    EXPECT_EQ(log.records, 1);
    FixedPlatform::SetTime(At(2024, 3, 15, 9, 30, 5));
  }
  // Waits while the holder still has the lock and the replaced clock is still in place.
  WaitForArchiveThreads();
}

}  // namespace
}  // namespace velmora::archive
