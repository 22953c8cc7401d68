// SPDX-License-Identifier: MIT
// Many threads logging on both channels at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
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

}  // namespace
}  // namespace Velmora::Logger
