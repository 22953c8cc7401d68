// SPDX-License-Identifier: MIT
// Lines synced to the disk (Durability::kDisk), seen through the adapter's
// table: a call returns only after a sync that began once its line was in
// the file, threads share syncs, and rotation and the archive run sync the
// directory and the zip before anything depends on them.

#include "engine/durability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/writer_fixture.h"

namespace velmora::engine {
namespace {

// What went to the file, and how much of it a finished sync covers: the
// bytes written when that sync began.
struct Record {
  std::mutex mutex;
  std::string written;
  std::size_t covered = 0;
  int syncs = 0;
  std::vector<std::string> events;  // renames, syncs and removals, in order
};
Record* g_record = nullptr;

long (*g_write)(adapter::KovaFile*, const void*, std::size_t) = nullptr;
int (*g_syncData)(adapter::KovaFile*) = nullptr;
int (*g_syncFile)(adapter::KovaFile*) = nullptr;
int (*g_syncDirectory)(adapter::KovaDirFd*) = nullptr;
int (*g_rename)(adapter::KovaDirFd*, const char*, const char*) = nullptr;
int (*g_unlink)(adapter::KovaDirFd*, const char*) = nullptr;

void Note(const std::string& event) {
  std::lock_guard<std::mutex> lock(g_record->mutex);
  g_record->events.push_back(event);
}

long RecordingWrite(adapter::KovaFile* file, const void* data, std::size_t size) {
  const long n = g_write(file, data, size);
  if (n > 0) {
    std::lock_guard<std::mutex> lock(g_record->mutex);
    g_record->written.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return n;
}

// A sync that takes a while, so that lines of other threads come meanwhile.
int SlowSyncData(adapter::KovaFile* file) {
  std::size_t at = 0;
  {
    std::lock_guard<std::mutex> lock(g_record->mutex);
    at = g_record->written.size();
    ++g_record->syncs;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const int rc = g_syncData(file);
  std::lock_guard<std::mutex> lock(g_record->mutex);
  if (at > g_record->covered) g_record->covered = at;
  return rc;
}

std::atomic<bool> g_zipSyncFails{false};

int RecordingSyncFile(adapter::KovaFile* file) {
  Note("sync file");
  if (g_zipSyncFails.load()) return -1;
  return g_syncFile(file);
}
int RecordingSyncDirectory(adapter::KovaDirFd* dir) {
  Note("sync directory");
  return g_syncDirectory(dir);
}
int RecordingRename(adapter::KovaDirFd* dir, const char* from, const char* to) {
  Note("rename");
  return g_rename(dir, from, to);
}
int RecordingUnlink(adapter::KovaDirFd* dir, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length > 8 && std::strcmp(name + length - 8, "_old.log") == 0) Note("remove rotated");
  return g_unlink(dir, name);
}

class DurabilityTest : public test::WriterFixture {
 protected:
  void TearDown() override {
    archive::WaitForArchiveThreads();
    SetDurability(Durability::kKernel);
    g_zipSyncFails.store(false);
  }

  // The entries the recording ones pass on to, taken before they replace
  // them.
  static bool SaveEntries(Record* record) {
    g_record = record;
    g_write = adapter::Os().fwrite.load();
    g_syncData = adapter::Os().syncData.load();
    g_syncFile = adapter::Os().syncFile.load();
    g_syncDirectory = adapter::Os().syncDirectory.load();
    g_rename = adapter::Os().renameAt.load();
    g_unlink = adapter::Os().unlinkAt.load();
    return true;
  }

  Record record_;
  bool saved_ = SaveEntries(&record_);
  adapter::ScopedOverride<long (*)(adapter::KovaFile*, const void*, std::size_t)> write_{adapter::Os().fwrite,
                                                                                         &RecordingWrite};
  adapter::ScopedOverride<int (*)(adapter::KovaFile*)> syncData_{adapter::Os().syncData, &SlowSyncData};
  adapter::ScopedOverride<int (*)(adapter::KovaFile*)> syncFile_{adapter::Os().syncFile, &RecordingSyncFile};
  adapter::ScopedOverride<int (*)(adapter::KovaDirFd*)> syncDirectory_{adapter::Os().syncDirectory,
                                                                       &RecordingSyncDirectory};
  adapter::ScopedOverride<int (*)(adapter::KovaDirFd*, const char*, const char*)> rename_{adapter::Os().renameAt,
                                                                                          &RecordingRename};
  adapter::ScopedOverride<int (*)(adapter::KovaDirFd*, const char*)> unlink_{adapter::Os().unlinkAt, &RecordingUnlink};
};

TEST_F(DurabilityTest, ACallReturnsAfterASyncThatBeganOnceItsLineWasWritten) {
  SetDurability(Durability::kDisk);
  auto writer = MakeWriter();
  constexpr int kThreads = 8;
  constexpr int kLines = 40;
  std::atomic<int> uncovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string message = "m " + std::to_string(t) + " " + std::to_string(n) + "]";
        writer->Printf("", "f", "a.cpp", 1, 0, "%s", message.c_str());
        std::lock_guard<std::mutex> lock(record_.mutex);
        const std::string_view synced(record_.written.data(), record_.covered);
        if (synced.find("[" + message) == std::string_view::npos) ++uncovered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(uncovered.load(), 0) << "calls returned before a sync covered their lines";
  // While one sync runs, the other threads' lines gather for the next one.
  EXPECT_LT(record_.syncs * 2, kThreads * kLines) << record_.syncs << " syncs";
}

// The syncs of a rotation and of its archive run, by durability.
struct RotationCase {
  const char* name;
  Durability durability;
  bool zipSyncFails;
  std::vector<std::string> events;
};

void PrintTo(const RotationCase& c, std::ostream* out) { *out << c.name; }

class RotationSyncTest : public DurabilityTest, public ::testing::WithParamInterface<RotationCase> {};

// Writes lines that hardly compress (so that an archive is large enough to
// pass its check), 8 KiB a file, until the files have been written `bytes`
// (the zips' bytes count too), then waits for the archive runs.
void WriteUntil(LogOneImpl& writer, const Record& record, std::size_t bytes) {
  writer.SetMaxFileSizeKB(8);
  unsigned h = 1;
  while (record.written.size() < bytes) {
    std::string text(60, ' ');
    for (char& c : text) c = static_cast<char>('!' + ((h = h * 1664525u + 1013904223u) >> 24) % 90);
    writer.Printf("", "f", "a.cpp", 1, 0, "%s", text.c_str());
  }
  archive::WaitForArchiveThreads();
}

TEST_P(RotationSyncTest, SyncsFollowTheRenameAndPrecedeTheRemoval) {
  SetDurability(GetParam().durability);
  g_zipSyncFails.store(GetParam().zipSyncFails);
  auto writer = MakeWriter();
  WriteUntil(*writer, record_, 8500);
  std::lock_guard<std::mutex> lock(record_.mutex);
  EXPECT_EQ(record_.events, GetParam().events);
}

// A rotated file left beside a whole zip (here: its run's sync failed) is
// finished by the next rotation's run, which syncs that zip and its name
// before the rotated file goes, as for its own archive.
TEST_F(DurabilityTest, ALeftoverZipIsSyncedBeforeItsRotatedFileGoes) {
  SetDurability(Durability::kDisk);
  g_zipSyncFails.store(true);
  auto writer = MakeWriter();
  writer->SetBackupCount(10);
  WriteUntil(*writer, record_, 8500);
  g_zipSyncFails.store(false);
  {
    std::lock_guard<std::mutex> lock(record_.mutex);
    record_.events.clear();
  }
  // The next rotation comes a second later (rotated files are named by it).
  test::FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 14, 13, 5, 10, 42});
  WriteUntil(*writer, record_, record_.written.size() + 8500);
  std::lock_guard<std::mutex> lock(record_.mutex);
  const std::vector<std::string> expected = {"rename",         "sync directory", "sync file",      "sync directory",
                                             "remove rotated", "sync file",      "sync directory", "remove rotated"};
  EXPECT_EQ(record_.events, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Durabilities, RotationSyncTest,
    ::testing::Values(RotationCase{"kernel", Durability::kKernel, false, {"rename", "remove rotated"}},
                      // The directory after the rename and the new file's name; the zip and
                      // its name before the rotated file goes.
                      RotationCase{"disk",
                                   Durability::kDisk,
                                   false,
                                   {"rename", "sync directory", "sync file", "sync directory", "remove rotated"}},
                      // A zip that cannot be synced leaves the rotated file where it is.
                      RotationCase{
                          "disk_zip_sync_fails", Durability::kDisk, true, {"rename", "sync directory", "sync file"}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::engine
