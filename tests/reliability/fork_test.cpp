// SPDX-License-Identifier: MIT
// fork() while other threads log and rotate: every child, whichever way it
// ends (_exit, exec, exit), logs its line once and ends without hanging on a
// lock that a thread of the parent held at the moment of the fork, and the
// parent's own lines are all there too.
//
// VELMORA_FORK_CHILDREN sets the number of children (200).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

// A clock one second further at every reading, so that the files rotate as
// soon as they reach the limit.
std::atomic<std::int64_t> g_seconds{0};
void SteppingClock(adapter::LocalTime* now) {
  const std::time_t t = 1710495005 + static_cast<std::time_t>(g_seconds.fetch_add(1, std::memory_order_relaxed));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  *now = adapter::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

void LogMessage(int t, long n) {
  const std::string text = CrashMessage(t, n);
  if (n % 2 == 0) {
    LogCategory::GetInstance().LogPrint(PRIORITY_INFO, text, "Run", "fork_test.cpp", t);
  } else {
    LogCategory::GetInstance().LogPrintApi(PRIORITY_INFO, text, "Run", "fork_test.cpp", t);
  }
}

constexpr int kThreads = 4;
constexpr int kChildId = 100;

TEST(ForkTest, ChildrenOfALoggingProcessLogOnceAndEnd) {
  const long children = EnvCount("VELMORA_FORK_CHILDREN", 200);
  velmora::test::TempDir dir;
  adapter::ScopedOverride clock(adapter::Os().localTime, &SteppingClock);
  LogCategory::GetInstance().LogInit(dir.path(), 16, 1000000, 3);

  std::atomic<bool> stop{false};
  std::vector<long> logged(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stop, &logged] {
      long n = 0;
      while (!stop.load()) LogMessage(t, n++);
      logged[t] = n;
    });
  }

  int hung = 0;
  int failed = 0;
  for (long i = 0; i < children; ++i) {
    velmora::test::ChildProcess child([i]() -> int {
      LogMessage(kChildId, i);
      if (i % 3 == 0) ::_exit(0);
      if (i % 3 == 1) {
        ::execl("/bin/true", "true", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      std::exit(0);
    });
    ASSERT_TRUE(child.running());
    const std::optional<int> code = child.WaitAtMost(std::chrono::seconds(20));
    if (!code) {
      ++hung;
    } else if (*code != 0) {
      ++failed;
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  EXPECT_EQ(hung, 0) << "children hung";
  EXPECT_EQ(failed, 0) << "children crashed or failed";

  const Census census = TakeCensus(dir.path(), true);
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  std::set<std::pair<int, long>> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (long n = 0; n < logged[t]; ++n) expected.emplace(t, n);
  }
  for (long i = 0; i < children; ++i) expected.emplace(kChildId, i);
  long missing = 0;
  for (const auto& id : expected) {
    const auto it = census.found.find(id);
    if (it == census.found.end()) {
      if (++missing <= 5) ADD_FAILURE() << "missing " << id.first << " " << id.second;
    } else if (it->second != 1) {
      ADD_FAILURE() << id.first << " " << id.second << " found " << it->second << " times";
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(census.found.size(), expected.size());
  // A child's line carries the child's process id, a thread's the parent's.
  const std::uint64_t parent = static_cast<std::uint64_t>(::getpid());
  int childLines = 0;
  ForEachLogText(dir.path(), [&](const LogText& text) {
    ScanText(text.text, [&](const LogLine& line) {
      const bool child = line.message.rfind("c " + std::to_string(kChildId) + " ", 0) == 0;
      childLines += child;
      EXPECT_EQ(line.pid == parent, !child) << line.message.substr(0, 20) << " in " << text.name;
      if (child) {
        EXPECT_EQ(line.tid, line.pid);  // the child's only thread
      }
    });
  });
  EXPECT_GE(childLines, children);
  std::printf("%ld children forked while %d threads logged %zu lines with %d rotations\n", children, kThreads,
              expected.size() - static_cast<std::size_t>(children), census.rotations);
}

}  // namespace
}  // namespace velmora::reliability
