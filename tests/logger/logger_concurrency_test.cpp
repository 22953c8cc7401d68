// SPDX-License-Identifier: MIT
// Many threads logging on both channels at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

TEST(LoggerConcurrency, EveryLineWholeNoneLostNoneDuplicated) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  TempDir dir;
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir.path(), 1024 * 1024, 1, 3);  // far above what the run writes: no rotation
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &log] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          log.LogPrint(PRIORITY_INFO, "sdk " + id, "Worker", "worker.cpp", t);
        } else {
          log.LogPrintApi(PRIORITY_WARN, "api " + id, "Worker", "worker.cpp", t);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  log.LogUnit();

  for (const char* channel : {"sdk", "api"}) {
    SCOPED_TRACE(channel);
    const auto lines = SplitCrLf(ReadFile(dir.File(std::string("velmora_") + channel + ".log")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(velmora::test::kHeaderStart, 0), 0u);
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      velmora::test::LogLine parsed;
      ASSERT_TRUE(velmora::test::ParseLogLine(line, &parsed) && !parsed.header) << line;
      ASSERT_EQ(parsed.function, "Worker") << line;
      const std::string& message = parsed.message;
      ASSERT_EQ(message.rfind(std::string(channel) + " t", 0), 0u) << line;
      EXPECT_TRUE(seen.insert(message).second) << "duplicated: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  }
}

// Threads log while the channels move from one directory to the other and
// back, and are closed, over and over: a channel goes only once the lines on
// their way to it are written (a removal that did not wait would free what
// they still use), and every line in either directory is whole, found once
// and in its thread's order.
TEST(LoggerConcurrency, ChannelsMovedAndClosedWhileThreadsLog) {
  constexpr int kThreads = 8;
  constexpr int kMoves = 200;
  TempDir dirs[2];
  auto& log = LogCategory::GetInstance();
  log.LogInit(dirs[0].path(), 1024 * 1024, 1, 3);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &log, &stop] {
      for (int i = 0; !stop.load(); ++i) {
        log.LogPrint(PRIORITY_INFO, "t" + std::to_string(t) + "-" + std::to_string(i), "Worker", "worker.cpp", t);
      }
    });
  }
  for (int move = 1; move <= kMoves; ++move) {
    if (move % 10 == 0) log.LogUnit();
    log.LogInit(dirs[move % 2].path(), 1024 * 1024, 1, 3);
  }
  stop = true;
  for (auto& th : threads) th.join();
  log.LogUnit();

  std::set<std::string> seen;
  for (const TempDir& dir : dirs) {
    std::vector<int> last(kThreads, -1);
    for (const std::string& line : SplitCrLf(ReadFile(dir.File("velmora_sdk.log")))) {
      if (line.rfind("Logone(v3.0) Begin Time:", 0) == 0) continue;
      const std::size_t open = line.rfind("][");
      ASSERT_NE(open, std::string::npos) << line;
      ASSERT_EQ(line.back(), ']') << line;
      const std::string message = line.substr(open + 2, line.size() - open - 3);
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(message.c_str(), "t%d-%d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_GT(i, last[t]) << "out of its thread's order: " << line;
      last[t] = i;
      EXPECT_TRUE(seen.insert(message).second) << "duplicated: " << line;
    }
  }
  EXPECT_GT(seen.size(), static_cast<std::size_t>(kMoves));
}

// Rate-limited statements with many threads on one call site: its count is
// one atomic count, so the lines written are exactly those of the passes in
// the order the count gives them, no pass is lost or counted twice, and the
// skipped counts of the lines add up to the passes left out.
class RateLimitedSiteTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 8;

  void SetUp() override { LogCategory::GetInstance().LogInit(dir_.path(), 1024 * 1024, 1, PRIORITY_INFO); }
  void TearDown() override { LogCategory::GetInstance().LogUnit(); }

  // Runs `body(t)` on kThreads threads at once.
  static void OnThreads(const std::function<void(int)>& body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &ready, &body] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        body(t);
      });
    }
    for (auto& th : threads) th.join();
  }

  // The skipped counts of the sdk log's messages, in the file's order; every
  // message's text is found once.
  struct Written {
    std::vector<std::uint64_t> skipped;
    std::uint64_t totalSkipped = 0;
  };
  Written Lines() const {
    Written written;
    std::set<std::string> seen;
    for (const std::string& message :
         velmora::test::Messages(velmora::test::ParseLog(ReadFile(dir_.File("velmora_sdk.log"))))) {
      std::string text = message;
      std::uint64_t skipped = 0;
      const std::size_t open = message.find(" (");
      if (open != std::string::npos) {
        EXPECT_EQ(message.compare(message.size() - 9, 9, " skipped)"), 0) << message;
        skipped = std::stoull(message.substr(open + 2));
        EXPECT_GT(skipped, 0u) << message;
        text = message.substr(0, open);
      }
      EXPECT_TRUE(seen.insert(text).second) << "duplicated: " << message;
      written.skipped.push_back(skipped);
      written.totalSkipped += skipped;
    }
    return written;
  }

  TempDir dir_;
};

constexpr int kEvery = 7;
void EveryNPass(int t, int i) { VELMORA_EVERY_N(PRIORITY_INFO, kEvery) << "t" << t << "-" << i; }

TEST_F(RateLimitedSiteTest, EveryNWritesOneLineInNAcrossThreads) {
  constexpr int kPerThread = 5000;
  OnThreads([](int t) {
    for (int i = 0; i < kPerThread; ++i) EveryNPass(t, i);
  });
  const std::uint64_t passes = kThreads * kPerThread;
  const Written written = Lines();
  ASSERT_EQ(written.skipped.size(), (passes + kEvery - 1) / kEvery);
  // The first pass's line has no suffix, every other one the n - 1 passes
  // before it; threads may write them in another order than they counted.
  std::size_t firsts = 0;
  for (const std::uint64_t skipped : written.skipped) {
    if (skipped == 0) {
      ++firsts;
    } else {
      EXPECT_EQ(skipped, kEvery - 1u);
    }
  }
  EXPECT_EQ(firsts, 1u);
  // The passes after the last line wait for the next.
  EXPECT_LT(passes - written.skipped.size() - written.totalSkipped, static_cast<std::uint64_t>(kEvery));
}

void FirstNPass(int t, int i) { VELMORA_FIRST_N(PRIORITY_INFO, 100) << "t" << t << "-" << i; }

TEST_F(RateLimitedSiteTest, FirstNWritesExactlyNAcrossThreads) {
  OnThreads([](int t) {
    for (int i = 0; i < 1000; ++i) FirstNPass(t, i);
  });
  const Written written = Lines();
  EXPECT_EQ(written.skipped.size(), 100u);
  EXPECT_EQ(written.totalSkipped, 0u);
}

constexpr int kIntervalMs = 2;
void EveryMsPass(int t, int i) { VELMORA_EVERY_MS(PRIORITY_INFO, kIntervalMs) << "t" << t << "-" << i; }

// Every decision to write reads the clock between `start` and `end`, at
// least an interval after the one before it: at most (end - start) /
// interval + 1 lines, however the threads were scheduled.
TEST_F(RateLimitedSiteTest, EveryMsWritesAtMostOncePerIntervalAcrossThreads) {
  using Clock = std::chrono::steady_clock;
  const Clock::duration run = 20 * std::chrono::milliseconds(kIntervalMs);
  std::atomic<std::uint64_t> passes{0};
  const Clock::time_point start = Clock::now();
  OnThreads([&passes, start, run](int t) {
    int i = 0;
    for (; Clock::now() - start < run; ++i) EveryMsPass(t, i);
    passes.fetch_add(static_cast<std::uint64_t>(i));
  });
  // One more pass, an interval after every other: it writes, and takes the
  // passes left out since the last line.
  std::this_thread::sleep_for(std::chrono::milliseconds(kIntervalMs));
  EveryMsPass(kThreads, 0);
  const Clock::time_point end = Clock::now();

  const Written written = Lines();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  ASSERT_GE(written.skipped.size(), 2u);
  EXPECT_LE(written.skipped.size(), static_cast<std::size_t>(elapsedMs / kIntervalMs + 1));
  EXPECT_EQ(written.skipped.size() + written.totalSkipped, passes.load() + 1);
}

}  // namespace
}  // namespace Velmora::Logger
