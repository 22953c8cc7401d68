// SPDX-License-Identifier: MIT
// Rotation by time with several processes writing one log: each boundary
// rotates the shared file once, whichever process comes first, and the
// others go on in the new file.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "time_support.h"

namespace velmora::archive {
namespace {

using test::TestClock;
using test::Utc;
using velmora::test::ChildProcess;
using velmora::test::ReadFile;
using velmora::test::TempDir;

constexpr int kWriters = 2;

// What the writer processes tell the test, in memory shared with them.
struct Shared {
  std::atomic<int> started{0};
  std::atomic<int> lines[kWriters] = {};  // written so far
};

TEST(TimeRotationProcessesTest, EachBoundaryRotatesTheSharedFileOnce) {
  WaitForArchiveThreads();
  TestClock clock(test::kBerlin);
  TempDir dir;
  const std::string path = dir.File("app.log");
  void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  Shared* shared = new (page) Shared;
  // Two boundaries of an hourly rotation: midnight and 01:00 (UTC+1).
  const std::int64_t midnight = Utc(2024, 3, 14, 23, 0, 0);
  const std::int64_t one = Utc(2024, 3, 15, 0, 0, 0);
  const std::int64_t end = one + 3000;
  TestClock::Set(midnight - 2000);

  // Each writes "p<id>-<n>", n = 0, 1, ..., one line after another until
  // the clock shows the end, and counts its lines.
  const auto writer = [&](int id) {
    return [&, id] {
      {
        engine::LogOneImpl log(path.c_str());
        log.SetRotation(60, 0);
        log.SetBackupCount(10);
        log.SetMaxFileSizeKB(1 << 20);  // by time only
        shared->started.fetch_add(1);
        for (int n = 0; TestClock::Now() < end; ++n) {
          log.Printf("", "f", "a.cpp", 1, 2, "p%d-%d", id, n);
          shared->lines[id].store(n + 1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
      }
      WaitForArchiveThreads();
      return 0;
    };
  };
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int id = 0; id < kWriters; ++id) writers.push_back(std::make_unique<ChildProcess>(writer(id)));
  while (shared->started.load() < kWriters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Through both boundaries in steps of 10 ms, each once both writers have
  // begun a line since the step before: both write in every step.
  const auto eachWroteSince = [shared](const std::vector<int>& counts) {
    for (int id = 0; id < kWriters; ++id) {
      if (shared->lines[id].load() < counts[static_cast<std::size_t>(id)] + 2) return false;
    }
    return true;
  };
  for (const std::int64_t boundary : {midnight, one}) {
    for (std::int64_t t = boundary - 2000; t < boundary + 3000; t += 10) {
      TestClock::Set(t);
      std::vector<int> counts;
      for (int id = 0; id < kWriters; ++id) counts.push_back(shared->lines[id].load());
      while (!eachWroteSince(counts)) {
        for (auto& w : writers) ASSERT_FALSE(w->Ended()) << "a writer ended before the clock did";
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    }
  }
  TestClock::Set(end);
  for (auto& w : writers) EXPECT_EQ(w->Wait(), 0);

  const std::vector<std::string> rotations = test::Rotations(dir.path(), "app.log");
  EXPECT_EQ(rotations, (std::vector<std::string>{"app_20240315000000", "app_20240315010000"}));
  std::vector<std::string> contents{ReadFile(path)};
  for (const std::string& rotation : rotations) contents.push_back(test::ArchivedContent(dir.path(), rotation));
  std::map<std::string, int> seen;
  for (const std::string& content : contents) {
    for (const test::Message& m : test::MessagesOf(content)) ++seen[m.text];
  }
  for (int id = 0; id < kWriters; ++id) {
    SCOPED_TRACE("writer " + std::to_string(id));
    const int lines = shared->lines[id].load();
    EXPECT_GT(lines, 0);
    for (int n = 0; n < lines; ++n) {
      EXPECT_EQ(seen["p" + std::to_string(id) + "-" + std::to_string(n)], 1) << n;
    }
  }
  shared->~Shared();
  ::munmap(page, sizeof(Shared));
}

}  // namespace
}  // namespace velmora::archive
