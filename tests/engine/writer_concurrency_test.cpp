// SPDX-License-Identifier: MIT
// Writers used from several threads at once.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "engine/commit_queue.h"
#include "engine/lock.h"
#include "engine/log_one_impl.h"
#include "engine/registry.h"
#if !defined(_WIN32)
#include "support/child_process.h"
#endif
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "support/writer_fixture.h"

namespace velmora::engine {
namespace {

using test::FixedPlatform;
using test::SplitCrLf;
using test::TempDir;

const std::string kHeader = std::string(velmora::test::kHeaderStart) + "2024-03-14 13:05:09.042\r\n";

class WriterTest : public test::WriterFixture {};

TEST_F(WriterTest, ConcurrentFirstMessagesWriteOneHeader) {
  auto writer = MakeWriter();
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0] + "\r\n", kHeader);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Logone", 0), std::string::npos);
}

// The line of message `text` as the fixed platform forms it.
std::string LineOf(const std::string& text) {
  return "[2024-03-14 13:05:09.042008:00][INFO][a.cpp:1 f][P=4120, T=7764][" + text + "]\r\n";
}

// Stands in for the adapter's write: holds the first write it sees until
// released, and keeps the bytes of every write it passes on.
class HeldWrite {
 public:
  HeldWrite() : saved_(adapter::Os().fwrite.exchange(&Write)) { current_ = this; }
  ~HeldWrite() {
    Release();
    adapter::Os().fwrite.store(saved_);
    current_ = nullptr;
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }

 private:
  static long Write(adapter::KovaFile* file, const void* data, std::size_t size) {
    HeldWrite& self = *current_;
    {
      std::unique_lock<std::mutex> lock(self.mutex_);
      self.writes_.emplace_back(static_cast<const char*>(data), size);
      if (!self.held_) {
        self.held_ = true;
        self.changed_.notify_all();
        self.changed_.wait(lock, [&self] { return self.released_; });
      }
    }
    return self.saved_(file, data, size);
  }

  static inline HeldWrite* current_ = nullptr;
  long (*const saved_)(adapter::KovaFile*, const void*, std::size_t);
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::string> writes_;
};

// One thread is inside its write while four others log through the channel's
// handle, as the facade does: their lines wait, none of the four returns,
// and then all four go to the file in one write.
class GroupCommitTest : public test::WriterFixture {
 protected:
  static constexpr int kOthers = 4;

  GroupCommitTest() {
    const std::string path = LogPath();
    const LogOneConfig config{path.c_str(), 0, 0, 3, 0};
    handle_ = LogOneCreate(&config);
  }
  ~GroupCommitTest() override { LogOneDestroy(handle_); }

  void Log(const std::string& text) { LogOneWrite(handle_, "", 2, "f", "a.cpp", 1, text.data(), text.size()); }

  // Starts the first writer and holds it in its write; then the others,
  // and waits until all their lines are queued.
  void StartHeld(HeldWrite& held) {
    first_ = std::thread([this] { Log("first"); });
    held.WaitUntilHeld();
    for (int i = 0; i < kOthers; ++i) {
      others_.emplace_back([this, i] {
        Log("other " + std::to_string(i));
        ++returned_;
      });
    }
    const std::size_t queued = kOthers * LineOf("other 0").size();
    while (CommitQueue::Get().QueuedBytes() < queued) std::this_thread::yield();
    EXPECT_EQ(CommitQueue::Get().QueuedBytes(), queued);
  }
  void JoinAll() {
    first_.join();
    for (auto& t : others_) t.join();
  }

  std::int32_t handle_ = 0;
  std::thread first_;
  std::vector<std::thread> others_;
  std::atomic<int> returned_{0};
};

TEST_F(GroupCommitTest, LinesThatComeDuringAWriteGoInTheNextOne) {
  Log("warm");  // the open and its header are behind us
  HeldWrite held;
  StartHeld(held);
  EXPECT_EQ(returned_.load(), 0) << "a call returned before its line was written";
  held.Release();
  JoinAll();

  const std::vector<std::string> writes = held.Writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], LineOf("first"));
  std::vector<std::string> batch = SplitCrLf(writes[1]);
  std::sort(batch.begin(), batch.end());
  ASSERT_EQ(batch.size(), static_cast<std::size_t>(kOthers));
  for (int i = 0; i < kOthers; ++i) EXPECT_EQ(batch[i] + "\r\n", LineOf("other " + std::to_string(i)));
  EXPECT_EQ(Content(), kHeader + LineOf("warm") + LineOf("first") + writes[1]);
}

// Linux only: the file size limit of a process (RLIMIT_FSIZE) is how a
// partial write is made here, and cutting it back is the POSIX adapter's.
#if !defined(_WIN32)
// The disk takes the held line and then only a part of the batch (the
// process's file size limit, as a full disk would): the batch is cut back
// whole, none of its lines stays in part, and the next line goes on at the
// end of the last whole one.
TEST_F(GroupCommitTest, FailedBatchIsCutBackWhole) {
  Log("warm");
  HeldWrite held;
  StartHeld(held);
  const std::uintmax_t before = std::filesystem::file_size(LogPath());
  void (*savedHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const rlimit limit{before + LineOf("first").size() + LineOf("other 0").size() + 20, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  held.Release();
  JoinAll();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedHandler);

  ASSERT_EQ(held.Writes().size(), 2u);
  Log("after");
  EXPECT_EQ(Content(), kHeader + LineOf("warm") + LineOf("first") + LineOf("after"));
}
#endif

// A thread that finds EngineLock taken forms all of its line but the stamp
// before it waits, and one too long for that area forms it under the lock:
// either way the line is the one a thread alone writes.
TEST_F(GroupCommitTest, ALineFormedWhileWaitingForTheLockIsTheSameLine) {
  Log("warm");
  const std::string texts[] = {"waited", std::string(5000, 'x')};
  for (const std::string& text : texts) {
    std::thread waiting;
    {
      ScopedLock engine(EngineLock());
      waiting = std::thread([this, &text] { Log(text); });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    waiting.join();
  }
  EXPECT_EQ(Content(), kHeader + LineOf("warm") + LineOf(texts[0]) + LineOf(texts[1]));
}

// The channel removed (as LogUnit, or LogInit moving to another directory,
// removes it) while its lines are on their way: the removal waits until
// they are written, and none is lost.
TEST_F(GroupCommitTest, RemovingAChannelWaitsForItsLinesOnTheirWay) {
  Log("warm");
  HeldWrite held;
  StartHeld(held);
  std::atomic<bool> removed{false};
  std::thread remover([this, &removed] {
    LogOneDestroy(handle_);
    removed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed.load()) << "the channel went while its lines were on their way";
  held.Release();
  JoinAll();
  remover.join();
  EXPECT_TRUE(removed.load());

  std::vector<std::string> lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 3u + kOthers);
  EXPECT_EQ(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n", kHeader + LineOf("warm") + LineOf("first"));
  std::sort(lines.begin() + 3, lines.end());
  for (int i = 0; i < kOthers; ++i) EXPECT_EQ(lines[3 + i] + "\r\n", LineOf("other " + std::to_string(i)));
}

// Threads that find EngineLock taken pin their lines to the line board; the
// next thread to hold the lock writes them with its own. Each case holds the
// lock while the threads of `calls` log (each to a channel of its own
// choosing), gives them time to pin their lines, and then lets go.
class LineBoardTest : public GroupCommitTest {
 protected:
  LineBoardTest() {
    const std::string path = dir_.File("other.log");
    const LogOneConfig config{path.c_str(), 0, 0, 3, 0};
    other_ = LogOneCreate(&config);
  }
  ~LineBoardTest() override { LogOneDestroy(other_); }

  struct Call {
    std::int32_t handle;
    std::string text;
  };
  // `whileHeld` runs after the threads have pinned their lines, with the
  // lock still held.
  void LogWhileLockHeld(const std::vector<Call>& calls, const std::function<void()>& whileHeld = {}) {
    std::vector<std::thread> threads;
    {
      ScopedLock engine(EngineLock());
      for (const Call& call : calls) {
        threads.emplace_back([this, call] {
          LogOneWrite(call.handle, "", 2, "f", "a.cpp", 1, call.text.data(), call.text.size());
          ++returned_;
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(returned_.load(), 0) << "a call returned while the lock was held";
      if (whileHeld) whileHeld();
    }
    for (std::thread& t : threads) t.join();
  }
  static std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  static std::vector<std::string> LinesOf(const std::string& prefix, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back(LineOf(prefix + std::to_string(i)));
    return Sorted(lines);
  }

  std::int32_t other_ = 0;
};

TEST_F(LineBoardTest, LinesPinnedWhileTheLockIsHeldGoInOneWrite) {
  Log("warm");
  HeldWrite writes;
  writes.Release();
  std::vector<Call> calls;
  for (int i = 0; i < 6; ++i) calls.push_back({handle_, "pinned " + std::to_string(i)});
  LogWhileLockHeld(calls);

  const std::vector<std::string> written = writes.Writes();
  ASSERT_EQ(written.size(), 1u) << "the pinned lines were not written together";
  std::vector<std::string> batch;
  for (const std::string& line : SplitCrLf(written[0])) batch.push_back(line + "\r\n");
  EXPECT_EQ(Sorted(batch), LinesOf("pinned ", 6));
  EXPECT_EQ(Content(), kHeader + LineOf("warm") + written[0]);
}

// Lines of two channels on the board at once: a commit holds lines of one
// file, so the lines of the other are given back and written by their own
// threads. Each line is in its own file, once.
TEST_F(LineBoardTest, LinesOfAnotherChannelAreGivenBackAndWrittenOnce) {
  Log("warm");
  LogOneWrite(other_, "", 2, "f", "a.cpp", 1, "warm", 4);
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back({handle_, "app " + std::to_string(i)});
    calls.push_back({other_, "other " + std::to_string(i)});
  }
  LogWhileLockHeld(calls);

  std::vector<std::string> app = SplitCrLf(Content());
  std::vector<std::string> other = SplitCrLf(test::ReadFile(dir_.File("other.log")));
  ASSERT_EQ(app.size(), 2u + 4u);
  ASSERT_EQ(other.size(), 2u + 4u);
  const auto tail = [](const std::vector<std::string>& lines) {
    std::vector<std::string> rest;
    for (std::size_t i = 2; i < lines.size(); ++i) rest.push_back(lines[i] + "\r\n");
    return Sorted(rest);
  };
  EXPECT_EQ(tail(app), LinesOf("app ", 4));
  EXPECT_EQ(tail(other), LinesOf("other ", 4));
}

// A channel removed while lines of it are pinned: they are dropped, as
// lines of a handle that is not registered are, and their calls return.
TEST_F(LineBoardTest, PinnedLinesOfARemovedChannelAreDropped) {
  LogOneWrite(other_, "", 2, "f", "a.cpp", 1, "warm", 4);
  std::vector<Call> calls;
  for (int i = 0; i < 3; ++i) calls.push_back({other_, "gone " + std::to_string(i)});
  calls.push_back({handle_, "kept"});
  LogWhileLockHeld(calls, [this] { LogOneDestroy(other_); });

  EXPECT_EQ(returned_.load(), 4);
  const std::vector<std::string> other = SplitCrLf(test::ReadFile(dir_.File("other.log")));
  EXPECT_EQ(other.size(), 2u) << "a line of the removed channel was written";
  EXPECT_EQ(Lines().back() + "\r\n", LineOf("kept"));
}

#if !defined(_WIN32)
// The child of a fork has none of the parent's pinned lines: a line it
// logs is its own alone, and each of the parent's is written once, by the
// parent.
TEST_F(LineBoardTest, AForkedChildWritesNoneOfTheParentsPinnedLines) {
  Log("warm");
  std::vector<Call> calls;
  for (int i = 0; i < 4; ++i) calls.push_back({handle_, "parent " + std::to_string(i)});
  int childStatus = -1;
  LogWhileLockHeld(calls, [this, &childStatus] {
    test::ChildProcess child([this] {
      Log("child");
      return 0;
    });
    childStatus = child.Wait();
  });
  EXPECT_EQ(childStatus, 0);

  std::vector<std::string> lines = SplitCrLf(Content());
  std::vector<std::string> rest;
  for (std::size_t i = 2; i < lines.size(); ++i) rest.push_back(lines[i] + "\r\n");
  std::vector<std::string> expected = LinesOf("parent ", 4);
  expected.push_back(LineOf("child"));
  EXPECT_EQ(Sorted(rest), Sorted(expected));
}
#endif

// The recursive lock: threads that wait past its spinning sleep, and each is
// woken by a leave and enters alone.
TEST(RecursiveLockTest, SleepingWaitersAreWokenOneAtATime) {
  LockHolder lock;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int entries = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        ScopedLock held(lock);
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++entries;
        // Held far longer than the others spin, so that they sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(entries, kThreads * kRounds);
}

// The holder enters again without waiting; another thread gets the lock only
// once the holder has left it as often as it entered.
TEST(RecursiveLockTest, OthersGetTheLockOnlyAfterTheLastLeave) {
  LockHolder lock;
  const auto triesFromAnotherThread = [&lock] {
    bool took = false;
    std::thread other([&] {
      took = lock.TryEnter();
      if (took) lock.Leave();
    });
    other.join();
    return took;
  };
  lock.Enter();
  ASSERT_TRUE(lock.TryEnter());
  EXPECT_FALSE(triesFromAnotherThread());
  lock.Leave();
  EXPECT_FALSE(triesFromAnotherThread());
  lock.Leave();
  EXPECT_TRUE(triesFromAnotherThread());
  // A waiter that sleeps is woken by the last leave of a recursive holder.
  lock.Enter();
  lock.Enter();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    ScopedLock held(lock);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  lock.Leave();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(entered.load());
  lock.Leave();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
}  // namespace velmora::engine
