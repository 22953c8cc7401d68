// SPDX-License-Identifier: MIT
// Rotation and archiving under real logging: through the public logger, from
// several threads, with archive threads still running while the writer
// rotates again or goes away, and at the end of the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive/zip_ops.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#if !defined(_WIN32)
#include "support/child_process.h"
#endif
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::archive {
namespace {

using adapter::ScopedOverride;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::FileExists;
using velmora::test::FixedPlatform;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A clock that moves one second at every reading, so that no two rotations
// share a second.
std::atomic<std::int64_t> g_tick{0};
void TickingClock(adapter::LocalTime* now) {
  const std::int64_t s = g_tick.fetch_add(1);
  *now = adapter::LocalTime{2024,
                            3,
                            15 + static_cast<int>(s / 86400),
                            static_cast<int>(s / 3600 % 24),
                            static_cast<int>(s / 60 % 60),
                            static_cast<int>(s % 60),
                            0};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LogCategory::GetInstance().LogUnit();
    WaitForArchiveThreads();
  }

  // Logs `count` messages "[id=<thread>-<n> ...]" from each of `threads`.
  static void LogFromThreads(int threads, int count) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, count] {
        for (int n = 0; n < count; ++n) {
          const std::string message =
              "id=" + std::to_string(t) + "-" + std::to_string(n) + " " + std::string(n % 61, 'a' + n % 26);
          LogCategory::GetInstance().LogPrint(PRIORITY_INFO, message, "Worker", "end_to_end.cpp", t);
        }
      });
    }
    for (auto& w : workers) w.join();
  }

  struct Contents {
    std::map<std::string, int> ids;  // times each message id was found
    int archives = 0;
    int zips = 0;
  };

  // Every message id in the live file, the rotated files and the archives.
  Contents Collect() const {
    Contents found;
    for (const auto& name : ListDir(dir_.path())) {
      std::vector<std::string> texts;
      if (name == "velmora_sdk.log" || EndsWith(name, "_old.log")) texts.push_back(ReadFile(dir_.File(name)));
      if (EndsWith(name, ".zip")) {
        const auto entries = test::ReadZip(dir_.File(name));
        EXPECT_EQ(entries.size(), 1u) << name;
        for (const auto& e : entries) texts.push_back(e.data);
        ++found.zips;
      }
      if (name != "velmora_sdk.log") ++found.archives;
      for (const auto& text : texts) {
        for (std::size_t at = text.find("[id="); at != std::string::npos; at = text.find("[id=", at + 1)) {
          ++found.ids[text.substr(at + 4, text.find(' ', at) - at - 4)];
        }
      }
    }
    return found;
  }

  TempDir dir_;
};

TEST_F(EndToEndTest, FiveMebibyteFileEndsAsOneVerifiedArchive) {
  FixedPlatform platform;
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir_.path(), 5120, 1, 3);
  const std::string live = dir_.File("velmora_sdk.log");
  const std::string filler(900, 'f');
  for (int i = 0; !FileExists(live) || std::filesystem::file_size(live) < 5 * 1024 * 1024; ++i) {
    log.LogPrint(PRIORITY_INFO, std::to_string(i) + filler, "Fill", "end_to_end.cpp", 1);
  }
  const std::string before = ReadFile(live);
  log.LogPrint(PRIORITY_INFO, "trigger", "Fill", "end_to_end.cpp", 1);
  log.LogUnit();
  WaitForArchiveThreads();

  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"velmora_sdk.log", "velmora_sdk_20240314130509.zip"}));
  const auto entries = test::ReadZip(dir_.File("velmora_sdk_20240314130509.zip"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "velmora_sdk.log_20240314130509.log");
  EXPECT_TRUE(entries[0].data == before) << "entry differs from the rotated file";
}

TEST_F(EndToEndTest, ManyRotationsFromManyThreadsKeepEveryMessageOnce) {
  ScopedOverride clock(adapter::Os().localTime, &TickingClock);
  LogCategory::GetInstance().LogInit(dir_.path(), 64, 1000, 3);
  constexpr int kThreads = 4;
  constexpr int kMessages = 5000;
  LogFromThreads(kThreads, kMessages);
  LogCategory::GetInstance().LogUnit();
  WaitForArchiveThreads();

  const Contents found = Collect();
  EXPECT_GT(found.zips, 10);
  EXPECT_EQ(found.ids.size(), static_cast<std::size_t>(kThreads * kMessages));
  int duplicated = 0;
  for (const auto& [id, times] : found.ids) duplicated += times != 1;
  EXPECT_EQ(duplicated, 0);
}

TEST_F(EndToEndTest, SmallBackupCountBoundsTheArchives) {
  ScopedOverride clock(adapter::Os().localTime, &TickingClock);
  LogCategory::GetInstance().LogInit(dir_.path(), 16, 3, 3);
  LogFromThreads(4, 3000);
  LogCategory::GetInstance().LogUnit();
  WaitForArchiveThreads();

  const Contents found = Collect();
  EXPECT_LE(found.archives, 3);
  EXPECT_GT(found.archives, 0);
  int duplicated = 0;
  for (const auto& [id, times] : found.ids) duplicated += times != 1;
  EXPECT_EQ(duplicated, 0);
}

// Holds every zip write until the gate opens.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateOpen = false;
int g_heldWrites = 0;

int GatedWrite(zipFile zip, const void* data, unsigned size) {
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    ++g_heldWrites;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_gateOpen; });
  }
  return zipWriteInFileInZip(zip, data, size);
}

void CloseGate() {
  std::lock_guard<std::mutex> lock(g_gateMutex);
  g_gateOpen = false;
  g_heldWrites = 0;
}

void WaitForHeldWrites(int count) {
  std::unique_lock<std::mutex> lock(g_gateMutex);
  g_gateChanged.wait(lock, [count] { return g_heldWrites >= count; });
}

void OpenGate() {
  std::lock_guard<std::mutex> lock(g_gateMutex);
  g_gateOpen = true;
  g_gateChanged.notify_all();
}

void FillUntilRotated(engine::LogOneImpl& writer, const std::string& rotatedEnd) {
  for (unsigned i = 0; !EndsWith(writer.PendingLogPath(), rotatedEnd); ++i) {
    writer.Printf("", "Fill", "end_to_end.cpp", 1, 2, "line %u %08x", i, i * 2654435761u);
  }
}

TEST_F(EndToEndTest, ArchiveThreadsKeepTheirJobsWhileTheWriterRotatesOnAndGoes) {
  FixedPlatform platform;
  FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 5));
  CloseGate();
  ScopedOverride write(Zip().write, &GatedWrite);
  auto writer = std::make_unique<engine::LogOneImpl>(dir_.File("app.log").c_str());
  writer->SetMaxFileSizeKB(64);
  writer->SetBackupCount(2);

  // The logging path goes on while the first archive thread is held, and a
  // second rotation overwrites the writer's archive fields.
  FillUntilRotated(*writer, "app_20240315093005_old.log");
  WaitForHeldWrites(1);
  FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 6));
  FillUntilRotated(*writer, "app_20240315093006_old.log");
  WaitForHeldWrites(2);
  const std::string first = ReadFile(dir_.File("app_20240315093005_old.log"));
  const std::string second = ReadFile(dir_.File("app_20240315093006_old.log"));
  writer.reset();
  OpenGate();
  WaitForArchiveThreads();

  EXPECT_EQ(ListDir(dir_.path()),
            (std::vector<std::string>{"app.log", "app_20240315093005.zip", "app_20240315093006.zip"}));
  const struct {
    const char* zip;
    const char* entry;
    const std::string& content;
  } archives[] = {{"app_20240315093005.zip", "app.log_20240315093005.log", first},
                  {"app_20240315093006.zip", "app.log_20240315093006.log", second}};
  for (const auto& a : archives) {
    const auto entries = test::ReadZip(dir_.File(a.zip));
    ASSERT_EQ(entries.size(), 1u) << a.zip;
    EXPECT_EQ(entries[0].name, a.entry);
    EXPECT_TRUE(entries[0].data == a.content) << a.zip;
  }
}

TEST_F(EndToEndTest, PruningAnArchiveStillBeingWrittenLeavesNothingOfIt) {
  FixedPlatform platform;
  FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 5));
  CloseGate();
  ScopedOverride write(Zip().write, &GatedWrite);
  {
    engine::LogOneImpl writer(dir_.File("app.log").c_str());
    writer.SetMaxFileSizeKB(64);
    FillUntilRotated(writer, "app_20240315093005_old.log");
    WaitForHeldWrites(1);
    // With one archive kept, this rotation prunes the one still held: both
    // its rotated file and its unfinished zip.
    FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 6));
    FillUntilRotated(writer, "app_20240315093006_old.log");
    WaitForHeldWrites(2);
  }
  OpenGate();
  WaitForArchiveThreads();
  // The pruned thread fails, and its failure lines do not bring its rotated
  // file back.
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"app.log", "app_20240315093006.zip"}));
}

// Archive runs that take a while, so that rotations keep coming while
// earlier runs are still writing their zips.
int SlowZipWrite(zipFile zip, const void* data, unsigned size) {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return zipWriteInFileInZip(zip, data, size);
}

// The rotations of a log in the directory: its zips and rotated files, one
// rotation counted once when both of its files are there.
int ArchivesOf(const std::string& dir, const std::string& prefix) {
  std::set<std::string> rotations;
  for (const auto& name : ListDir(dir)) {
    if (name.rfind(prefix, 0) != 0) continue;
    for (const std::string end : {".zip", "_old.log"}) {
      if (EndsWith(name, end)) rotations.insert(name.substr(0, name.size() - end.size()));
    }
  }
  return static_cast<int>(rotations.size());
}

// The backup count holds at every moment, not only once the archive threads
// are done: a rotation makes room before it moves the live file aside.
// Listed after every message, while archive runs go on beside the logging.
TEST_F(EndToEndTest, NeverMoreArchivesThanTheBackupCountWhileArchiveRunsGoOn) {
  FixedPlatform platform;
  ScopedOverride write(Zip().write, &SlowZipWrite);
  for (const std::int32_t keep : {1, 2}) {
    SCOPED_TRACE(keep);
    TempDir dir;
    // An archive of each log from an earlier run, already at the count when
    // keep is 1.
    test::WriteFile(dir.File("velmora_sdk_20240301000000_old.log"), "earlier\r\n");
    test::WriteFile(dir.File("velmora_api_20240301000000_old.log"), "earlier\r\n");
    auto& log = LogCategory::GetInstance();
    log.LogInit(dir.path(), 16, static_cast<unsigned>(keep), 3);
    std::map<std::string, int> most;
    for (int second = 0; second < 12; ++second) {
      FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 10 + second));
      for (int i = 0; i < 250; ++i) {
        const std::string message = "n=" + std::to_string(second * 1000 + i) + " " + std::to_string(i * 2654435761u);
        log.LogPrint(PRIORITY_INFO, message, "Run", "end_to_end.cpp", 1);
        log.LogPrintApi(PRIORITY_INFO, message, "Run", "end_to_end.cpp", 1);
        for (const std::string prefix : {"velmora_sdk_", "velmora_api_"}) {
          most[prefix] = std::max(most[prefix], ArchivesOf(dir.path(), prefix));
        }
      }
    }
    log.LogUnit();
    WaitForArchiveThreads();
    for (const std::string prefix : {"velmora_sdk_", "velmora_api_"}) {
      EXPECT_EQ(most[prefix], keep) << prefix;
      EXPECT_EQ(ArchivesOf(dir.path(), prefix), keep) << prefix;
    }
  }
}

// Linux only: the helper runs as a child process through a shell.
#if !defined(_WIN32)
TEST(UnloadTest, WaitsForARunningArchiveThread) {
  TempDir dir;
  const std::string command = std::string("'") + VELMORA_UNLOAD_HELPER + "' '" + dir.path() + "'";
  ASSERT_EQ(velmora::test::Shell(command).exitCode, 0);
  std::vector<std::string> zips;
  for (const auto& name : ListDir(dir.path())) {
    EXPECT_FALSE(EndsWith(name, "_old.log")) << name;
    if (EndsWith(name, ".zip")) zips.push_back(name);
  }
  ASSERT_EQ(zips.size(), 1u);
  const auto entries = test::ReadZip(dir.File(zips[0]));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data.rfind(velmora::test::kHeaderStart, 0), 0u);
}
#endif

}  // namespace
}  // namespace velmora::archive
