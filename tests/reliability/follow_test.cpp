// SPDX-License-Identifier: MIT
// A real follower of the live file: `tail -F` started on the live path sees,
// across dozens of rotations, every line once and in order, and each file's
// header once. Rotation renames the live file after closing it, so the
// follower finds all of a file's lines behind its old descriptor before it
// opens the new file under the same name.
//
// VELMORA_FOLLOW_ROTATIONS sets the number of rotations (60 by default).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::kHeaderStart;

// A clock whose second the test moves on: each move lets the file rotate
// once, far more often than a real clock would.
std::atomic<int> g_second{0};
void TestClock(adapter::LocalTime* now) {
  const std::time_t t = 1710495005 + g_second.load();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  *now = adapter::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// Message n: its number and about 100 bytes that compress poorly, so that
// every rotated file makes an archive that passes its checks and no failure
// note is appended to a file the follower may still be reading.
std::string Message(int n) {
  std::string text = "follow " + std::to_string(n) + " ";
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 7;
  for (int i = 0; i < 80 + n % 41; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('0' + (h >> 24) % 75);
  }
  return text;
}

// `tail -F` on one path, its output collected by a thread of its own.
class Follower {
 public:
  explicit Follower(const std::string& path)
      : tail_({"tail", "-F", "-n", "+1", "--sleep-interval=0.05", path}, Options()) {
    if (tail_.running()) reader_ = std::thread([this] { Read(); });
  }
  ~Follower() { Stop(); }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  bool started() const { return tail_.running(); }

  // Waits until the output holds `text` `times` times, at most `limit`.
  bool WaitFor(const std::string& text, std::chrono::seconds limit, int times = 1) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        int found = 0;
        for (std::size_t at = output_.find(text); at != std::string::npos && found < times;
             at = output_.find(text, at + text.size())) {
          ++found;
        }
        if (found >= times) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string Stop() {
    if (tail_.running()) {
      tail_.Signal(SIGTERM);
      tail_.Wait();
    }
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

 private:
  static velmora::test::ChildOptions Options() {
    velmora::test::ChildOptions options;
    options.output = velmora::test::Stream::Pipe();
    // tail says "has been replaced; following new file" on standard error.
    options.error = velmora::test::Stream::Null();
    return options;
  }

  void Read() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(tail_.output(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  velmora::test::ChildProcess tail_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

TEST(FollowTest, TailFollowsEveryLineAcrossRotations) {
  const int rotations = static_cast<int>(EnvCount("VELMORA_FOLLOW_ROTATIONS", 60));
  constexpr int kPerSecond = 40;  // messages per second of the test clock, about 4 KiB
  velmora::test::TempDir dir;
  adapter::ScopedOverride clock(adapter::Os().localTime, &TestClock);
  g_second = 0;
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir.path(), 1, 100000, 3);

  // Messages flow without a pause, the clock moves on every 100 ms, ten
  // times a real clock's pace. tail follows the name: a file that is renamed
  // away before tail has opened it at all it never shows (with inotify tail
  // opens a new file within a millisecond, but a loaded machine may stall it
  // longer). So the clock moves on only once tail shows the header of every
  // file so far; what is checked is that tail, holding a file, shows all of
  // it, the lines written just before the rename too, and then all of the
  // next one.
  const std::string live = dir.File("velmora_sdk.log");
  log.LogPrint(PRIORITY_INFO, Message(0), "Follow", "follow_test.cpp", 0);
  Follower tail(live);
  ASSERT_TRUE(tail.started()) << "tail (coreutils) is needed";
  ASSERT_TRUE(tail.WaitFor(kHeaderStart, std::chrono::seconds(30))) << "tail did not open the live file";
  int n = 1;
  int opened = 1;  // files the logger has opened
  for (int second = 0; second <= rotations; ++second) {
    g_second = second;
    for (int k = second == 0 ? 1 : 0; k < kPerSecond; ++k, ++n) {
      const auto before = std::filesystem::file_size(live);
      log.LogPrint(PRIORITY_INFO, Message(n), "Follow", "follow_test.cpp", n);
      opened += std::filesystem::file_size(live) < before;
      std::this_thread::sleep_for(std::chrono::microseconds(2500));
    }
    ASSERT_TRUE(tail.WaitFor(kHeaderStart, std::chrono::seconds(30), opened)) << "tail did not open file " << opened;
  }
  const int messages = n;
  const bool caughtUp = tail.WaitFor(Message(messages - 1) + "]\r\n", std::chrono::seconds(30));
  const std::string seen = tail.Stop();
  log.LogUnit();
  archive::WaitForArchiveThreads();
  EXPECT_TRUE(caughtUp) << "tail did not show the last line";

  int files = 0;
  for (const auto& name : velmora::test::ListDir(dir.path())) {
    files += name.rfind("velmora_sdk", 0) == 0;
  }
  std::vector<int> order;
  const TextReport report = ScanText(seen, [&order](const LogLine& line) {
    int id = -1;
    if (std::sscanf(line.message.substr(0, 20).c_str(), "follow %d", &id) == 1 && line.message == Message(id)) {
      order.push_back(id);
    } else {
      order.push_back(-1);
    }
  });
  for (const auto& [offset, line] : report.brokenLines) ADD_FAILURE() << "torn line at " << offset << ": " << line;
  EXPECT_FALSE(report.tornAtEnd);
  int outOfPlace = 0;
  for (std::size_t i = 0; i < order.size(); ++i) outOfPlace += order[i] != static_cast<int>(i);
  std::printf("follow: %d rotations, %d files, tail saw %zu of %d lines in order (%d out of place) and %d headers\n",
              files - 1, files, order.size(), messages, outOfPlace, report.headers);
  EXPECT_GE(files - 1, 50);
  EXPECT_EQ(order.size(), static_cast<std::size_t>(messages));
  EXPECT_EQ(outOfPlace, 0);
  EXPECT_EQ(report.headers, files);
}

}  // namespace
}  // namespace velmora::reliability
