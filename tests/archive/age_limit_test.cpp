// SPDX-License-Identifier: MIT
// The age limit of a log's archives: what pruning removes by the time the
// files record, what it leaves, and where the writer has it run.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive/log_archives.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using velmora::test::FileExists;
using velmora::test::FixedPlatform;
using velmora::test::SetModified;
using velmora::test::TempDir;

constexpr std::int64_t kDay = 24 * 60;  // minutes
// The fixed clock's moment: 2024-03-14 13:05:09 at UTC+8.
constexpr std::time_t kNow = 1710392709;

std::time_t MinutesAgo(std::int64_t minutes) { return kNow - static_cast<std::time_t>(minutes * 60); }

// Makes the file with some content and the modification time `when`.
void MakeFile(const std::string& path, std::time_t when) {
  test::WriteFile(path, "content\r\n");
  ASSERT_TRUE(SetModified(path, when));
}

class AgeLimitTest : public ::testing::Test {
 protected:
  void TearDown() override { WaitForArchiveThreads(); }

  TempDir dir_;
  FixedPlatform platform_;
};

TEST_F(AgeLimitTest, RemovesArchivesOlderThanTheLimitButNoneInUse) {
  const struct {
    const char* what;
    std::vector<std::string> names;
    std::int64_t age;  // minutes
    bool held;         // a writer or an archive run has the rotated file open
    bool kept;
  } cases[] = {
      {"an archive two days old", {"app_20240312000000.zip"}, 2 * kDay, false, false},
      {"a rotated file two days old that no run got to", {"app_20240312060000_old.log"}, 2 * kDay, false, false},
      {"an archive two days old still being made",
       {"app_20240312120000_old.log", "app_20240312120000.zip"},
       2 * kDay,
       true,
       true},
      {"the rotation the run has just archived", {"app_20240312180000.zip"}, 2 * kDay, false, true},
      {"an archive of five hours", {"app_20240314080000.zip"}, 5 * 60, false, true},
      {"the live file, three days untouched", {"app.log"}, 3 * kDay, false, true},
      {"another log's archive", {"other_20240301000000.zip"}, 20 * kDay, false, true},
  };
  adapter::KovaDirFd* dir = adapter::KOVA_OpenDirectory(test::Engine(dir_.path()).c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<adapter::KovaFile*> held;
  for (const auto& c : cases) {
    for (const std::string& name : c.names) {
      MakeFile(dir_.File(name), MinutesAgo(c.age));
      if (c.held && name.find("_old.log") != std::string::npos) {
        // As the rotating writer's descriptor that its archive run keeps.
        adapter::KovaFile* file = adapter::KOVA_OpenAt(dir, name.c_str(), adapter::OpenHow::kAppend);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(adapter::KOVA_LockFile(file, adapter::FileLock::kShared), 0);
        held.push_back(file);
      }
    }
  }

  PruneOldest(dir, (test::Engine(dir_.path()) + "\\").c_str(), "app_", 10, "app_20240312180000", kDay);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : c.names) EXPECT_EQ(FileExists(dir_.File(name)), c.kept) << name;
  }
  for (adapter::KovaFile* file : held) adapter::KOVA_Fclose(file);
  adapter::KOVA_CloseDirectory(dir);
}

// The limit counts besides the backup count: with room for ten, the
// archives older than a day go at the log's first open, and those found
// after a rotation go once its archive run is done.
TEST_F(AgeLimitTest, TheWriterPrunesByAgeAtItsFirstOpenAndAfterEachArchiveRun) {
  MakeFile(dir_.File("app_20240301000000.zip"), MinutesAgo(13 * kDay));
  MakeFile(dir_.File("app_20240314000000.zip"), MinutesAgo(13 * 60));
  engine::LogOneImpl writer(dir_.File("app.log").c_str());
  writer.SetBackupCount(10);
  writer.SetMaxAge(kDay);
  writer.SetMaxFileSizeKB(1);
  writer.Printf("", "f", "a.cpp", 1, 2, "%s", "first");
  WaitForArchiveThreads();
  EXPECT_FALSE(FileExists(dir_.File("app_20240301000000.zip")));
  EXPECT_TRUE(FileExists(dir_.File("app_20240314000000.zip")));

  // Put there by another process meanwhile: the book does not know it.
  MakeFile(dir_.File("app_20240302000000.zip"), MinutesAgo(12 * kDay));
  const std::string filler(1100, 'x');
  writer.Printf("", "f", "a.cpp", 1, 2, "%s", filler.c_str());
  writer.Printf("", "f", "a.cpp", 1, 2, "%s", "rotates");
  WaitForArchiveThreads();
  EXPECT_FALSE(FileExists(dir_.File("app_20240302000000.zip")));
  EXPECT_TRUE(FileExists(dir_.File("app_20240314000000.zip")));
  EXPECT_FALSE(test::ArchivedContent(dir_.path(), "app_20240314130509").empty());
}

}  // namespace
}  // namespace velmora::archive
