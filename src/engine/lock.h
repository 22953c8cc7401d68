// SPDX-License-Identifier: MIT
// The process-wide recursive locks (ApiLock, EngineLock), their scoped
// holder, and the fork handlers that keep them usable in a child.

#ifndef VELMORA_ENGINE_LOCK_H
#define VELMORA_ENGINE_LOCK_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace velmora::engine {

// One step of a thread that waits by looking at a word: tells the processor
// so, which leaves more of the core to the thread that will change it.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The recursive lock behind ApiLock and EngineLock, which every message takes
// for a fraction of a microsecond. The lock is its holder's id in one atomic
// word: taking it is one compare-and-swap, leaving it one exchange, and
// taking it again in the holding thread touches no shared word at all. A
// thread that finds it held waits by looking at that word, so that it does
// not take the lock's cache line from the holder, and tries for it only when
// the word shows it free; it sleeps only after a few hundred microseconds.
// (A thread that sleeps at once would sleep far longer than the lock is
// held, find it taken again when woken, and cost the thread that wakes it a
// system call inside its locked section.) The sleepers' mutex is taken only
// by a sleeper and by the holder that leaves while one is counted. On a
// cache line of its own, so that a thread waiting for one of the two locks
// never slows the other.
class alignas(64) RecursiveLock {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    for (int looks = 0; looks < kLooks; ++looks) {
      if (owner_.load(std::memory_order_relaxed) == std::thread::id() && Own(self)) return;
      CpuPause();
    }
    std::unique_lock<std::mutex> guard(sleepers_);
    // Counted before the word is tried, and a holder that leaves looks for
    // sleepers after it has freed the word: one of the two sees the other.
    sleeping_.fetch_add(1);
    while (!Own(self)) freed_.wait(guard);
    sleeping_.fetch_sub(1);
  }
  // Takes the lock only when that needs no waiting.
  bool try_lock() {
    const std::thread::id self = std::this_thread::get_id();
    const std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == self) {
      ++depth_;
      return true;
    }
    return owner == std::thread::id() && Own(self);
  }
  // True when nobody holds the lock, as far as a look without taking the
  // lock's cache line tells.
  bool LooksFree() const { return owner_.load(std::memory_order_relaxed) == std::thread::id(); }
  void unlock() {
    if (--depth_ > 0) return;
    owner_.exchange(std::thread::id());
    if (sleeping_.load() == 0) return;
    // The sleeper holds the mutex from its failed try to its wait, so once
    // this thread has held it too, the sleeper waits and is woken, or tries
    // the free word.
    { std::lock_guard<std::mutex> guard(sleepers_); }
    freed_.notify_one();
  }

 private:
  static constexpr int kLooks = 12000;  // some 300 microseconds

  bool Own(std::thread::id self) {
    std::thread::id free{};
    if (!owner_.compare_exchange_strong(free, self)) return false;
    depth_ = 1;
    return true;
  }

  // The holder's id, or none. Only the holder stores its own id there, so a
  // thread that reads its own id holds the lock.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // the holder's alone
  std::atomic<int> sleeping_{0};
  std::mutex sleepers_;
  std::condition_variable freed_;
};

// Owns one recursive lock. The process-wide lock holders are never destroyed
// (see registry.cpp), so a call that arrives during or after the library's
// unload still finds its lock and waits for it like any other.
class LockHolder {
 public:
  LockHolder() = default;
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Enters the lock; returns whether it did (always, now that the lock
  // outlives every caller).
  bool Enter() {
    lock_.lock();
    return true;
  }
  // Enters the lock only when that needs no waiting; returns whether it did.
  bool TryEnter() { return lock_.try_lock(); }
  bool LooksFree() const { return lock_.LooksFree(); }
  void Leave() { lock_.unlock(); }
  // In the child of a fork, for a lock the forking thread held across it:
  // made anew, unlocked, rather than left, so that nothing of the parent's
  // waiters (their count, the sleepers' mutex and condition) carries over
  // into a process where those threads do not exist.
  void ResetAfterFork() { new (&lock_) RecursiveLock; }

 private:
  RecursiveLock lock_;
};

// Enters a lock holder for one scope: enters at construction, and leaves at
// the end if it entered.
class ScopedLock {
 public:
  explicit ScopedLock(LockHolder& holder) : holder_(holder), entered_(holder.Enter()) {}
  // For a lock the caller has entered already.
  ScopedLock(LockHolder& holder, std::adopt_lock_t) : holder_(holder), entered_(true) {}
  ~ScopedLock() { Release(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void Release() {
    if (entered_) {
      entered_ = false;
      holder_.Leave();
    }
  }
  void Reacquire() {
    if (!entered_) entered_ = holder_.Enter();
  }

 private:
  LockHolder& holder_;
  bool entered_;
};

// Held by every engine handle function from start to end, except LogOneWrite,
// which takes EngineLock alone (see registry.cpp). Lock order:
// ApiLock before EngineLock, on every path; the archive threads' bookkeeping
// lock and the commit queue's mutex come after both.
LockHolder& ApiLock();
// Guards the registry and every writer instance.
LockHolder& EngineLock();
// Set while the registry exists; cleared when its tear-down begins.
bool EngineAlive();

// Bumped in the child of every fork(): a writer that sees another value than
// when it opened its file opens it again, so that the child's lines go
// through an open file of its own rather than one it shares with the parent.
unsigned ForkGeneration();
// Registers the library's fork handlers, once: they take the process-wide
// locks in their order before a fork and release them on both sides, so
// that the child finds none of them held by a thread it does not have.
void WatchForks();

}  // namespace velmora::engine

#endif
