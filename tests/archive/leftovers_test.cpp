// SPDX-License-Identifier: MIT
// What a crash, or an archive thread that could not wait for every writer,
// leaves: a rotated file beside a zip. A later rotation, or the next start
// of the log, finishes it once nobody has the rotated file open: a zip that
// holds all of it lets the rotated file go, one that an archive run left
// unfinished is made anew; nothing goes that is not in a verified zip, and
// files at those names that the library did not make stay untouched.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using velmora::test::FileExists;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

constexpr const char* kRotated = "app_20240315093005_old.log";
constexpr const char* kZip = "app_20240315093005.zip";
constexpr const char* kEntry = "app.log_20240315093005.log";

class LeftoversTest : public ::testing::Test {
 protected:
  // The zip a completed archive run makes of `content`.
  std::string ZipOf(const std::string& content) const {
    TempDir scratch;
    test::WriteFile(scratch.File(kRotated), content);
    ArchiveJob job{};
    std::snprintf(job.logPath, sizeof job.logPath, "%s", test::Engine(scratch.File(kRotated)).c_str());
    std::snprintf(job.zipPath, sizeof job.zipPath, "%s", test::Engine(scratch.File(kZip)).c_str());
    std::snprintf(job.entryName, sizeof job.entryName, "%s", kEntry);
    job.level = 9;
    EXPECT_EQ(ArchiveRotatedLog(job), 0);
    return ReadFile(scratch.File(kZip));
  }
  // What an archive thread does after a rotation, and the first open of the
  // log starts.
  void Tend() const {
    ArchiveJob job{};
    std::snprintf(job.logDirectory, sizeof job.logDirectory, "%s\\", test::Engine(dir_.path()).c_str());
    std::snprintf(job.logName, sizeof job.logName, "%s", "app.log");
    job.backupCount = 100;
    StartArchiveThread(job, ArchiveFiles{adapter::KOVA_OpenDirectory(job.logDirectory), nullptr});
    WaitForArchiveThreads();
  }
  std::string Entry() const {
    const auto entries = test::ReadZip(dir_.File(kZip));
    return entries.size() == 1 && entries[0].name == kEntry ? entries[0].data : "(no single entry)";
  }

  TempDir dir_;
};

TEST_F(LeftoversTest, FinishesARotatedFileLeftBesideItsZip) {
  const std::string content = test::VariedLines(300 * 1024);
  const std::string more = test::VariedLines(20 * 1024, 7);
  const std::string whole = ZipOf(content);
  ASSERT_GT(whole.size(), 2048u);
  const struct {
    const char* what;
    std::string zip;      // what is under the zip's name
    std::string rotated;  // what the rotated file holds
    std::string entry;    // what the zip holds afterwards
  } cases[] = {
      {"the zip holds all of it", whole, content, content},
      {"a zip cut off by a crash", whole.substr(0, whole.size() / 2), content, content},
      {"a zip cut off inside its first header", whole.substr(0, 40), content, content},
      {"an empty zip", "", content, content},
      {"the file grew after its zip was made", whole, content + more, content + more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir_.File(kZip), c.zip);
    test::WriteFile(dir_.File(kRotated), c.rotated);
    Tend();
    EXPECT_FALSE(FileExists(dir_.File(kRotated)));
    EXPECT_EQ(Entry(), c.entry);
    std::remove(dir_.File(kZip).c_str());
  }
}

// Leftovers that are not to be touched: one a writer still has open, and a
// rotated file without a zip that is no log file.
TEST_F(LeftoversTest, LeavesWhatSomeoneStillHasAndWhatHasNoZip) {
  const std::string content = test::VariedLines(300 * 1024);
  const std::string cut = ZipOf(content).substr(0, 1000);
  test::WriteFile(dir_.File(kZip), cut);
  test::WriteFile(dir_.File(kRotated), content);
  {
    // A writer's shared lock on the rotated file, as a stopped one holds it.
    adapter::KovaFile* held = adapter::KOVA_Fopen(test::Engine(dir_.File(kRotated)).c_str(), "rb");
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(adapter::KOVA_LockFile(held, adapter::FileLock::kShared), 0);
    Tend();
    adapter::KOVA_Fclose(held);
  }
  EXPECT_EQ(ReadFile(dir_.File(kRotated)), content);
  EXPECT_EQ(ReadFile(dir_.File(kZip)), cut);

  std::remove(dir_.File(kZip).c_str());
  Tend();
  EXPECT_EQ(ReadFile(dir_.File(kRotated)), content);
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{kRotated});
}

// Files at a rotation's names that no archive run of this library made:
// whatever they hold, both stay exactly as they are.
TEST_F(LeftoversTest, LeavesFilesAtArchiveNamesThatItDidNotMake) {
  const std::string whole = ZipOf(test::VariedLines(64 * 1024));
  std::string otherEntry = whole;
  ASSERT_EQ(otherEntry.compare(30, std::strlen(kEntry), kEntry), 0);
  otherEntry[30] = 'b';  // "bpp.log_...": an entry of another log
  const std::string rotated = "earlier rotated file\r\n";
  const struct {
    const char* what;
    std::string zip;
  } cases[] = {
      {"a text", "earlier archive"},
      {"a zip of another entry", otherEntry},
      {"the start of another entry's header", otherEntry.substr(0, 34)},
      {"a header whose name length differs", whole.substr(0, 26) + std::string("\x05\x00", 2)},
      {"something else at the signature's place", "PK\x05\x06" + std::string(18, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir_.File(kZip), c.zip);
    test::WriteFile(dir_.File(kRotated), rotated);
    Tend();
    EXPECT_EQ(ReadFile(dir_.File(kZip)), c.zip);
    EXPECT_EQ(ReadFile(dir_.File(kRotated)), rotated);
  }
}

// A rotated file without a zip: archived when no archive run got to it (it
// starts as a log file does and ends without a failure note); one whose run
// failed, and a file that is no log's, stay as they are.
TEST_F(LeftoversTest, ArchivesARotatedFileThatNoRunGotTo) {
  const std::string log =
      std::string(velmora::test::kHeaderStart) + "2024-03-15 09:30:05.000\r\n" + test::VariedLines(64 * 1024);
  const struct {
    const char* what;
    std::string rotated;
    bool archived;
  } cases[] = {
      {"a log's rotated file that no run got to", log, true},
      {"one whose run failed", log + "LigOneImpl : CreateZipFlow failed!\n", false},
      {"a file that is no log's", test::VariedLines(64 * 1024), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::WriteFile(dir_.File(kRotated), c.rotated);
    Tend();
    if (c.archived) {
      EXPECT_FALSE(FileExists(dir_.File(kRotated)));
      EXPECT_EQ(Entry(), c.rotated);
    } else {
      EXPECT_EQ(ReadFile(dir_.File(kRotated)), c.rotated);
      EXPECT_FALSE(FileExists(dir_.File(kZip)));
    }
    std::remove(dir_.File(kZip).c_str());
    std::remove(dir_.File(kRotated).c_str());
  }
}

// The next start of the log: its first message has the leftover finished.
TEST_F(LeftoversTest, TheNextStartOfTheLogFinishesThem) {
  const std::string content = test::VariedLines(300 * 1024);
  test::WriteFile(dir_.File(kZip), ZipOf(content).substr(0, 1000));
  test::WriteFile(dir_.File(kRotated), content);
  velmora::test::FixedPlatform platform;
  {
    engine::LogOneImpl writer(dir_.File("app.log").c_str());
    writer.Printf("", "f", "leftovers_test.cpp", 1, 2, "%s", "started");
    WaitForArchiveThreads();
  }
  EXPECT_FALSE(FileExists(dir_.File(kRotated)));
  EXPECT_EQ(Entry(), content);
}

}  // namespace
}  // namespace velmora::archive
