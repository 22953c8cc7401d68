#ifndef VELMORA_ENGINE_LOCK_H
#define VELMORA_ENGINE_LOCK_H

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora::engine {

// The recursive lock behind ApiLock and EngineLock, which every message takes
// for a fraction of a microsecond. A thread that finds it held waits by
// looking at the holder's word beside the mutex, so that it does not take
// the lock's cache line from the holder, and tries for the mutex only when
// the word shows it free; it sleeps only after a few hundred microseconds.
// (A thread that sleeps at once would sleep far longer than the lock is
// held, find it taken again when woken, and cost the thread that wakes it a
// system call inside its locked section.) On a cache line of its own, so
// that a thread waiting for one of the two locks never slows the other.
class alignas(64) RecursiveLock {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == self) {
      mutex_.lock();
      ++depth_;
      return;
    }
    for (int looks = 0; looks < kLooks; ++looks) {
      if (owner_.load(std::memory_order_relaxed) == std::thread::id() && mutex_.try_lock()) return Own(self);
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mutex_.lock();
    Own(self);
  }
  void unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  static constexpr int kLooks = 12000;  // some 300 microseconds

  void Own(std::thread::id self) {
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  std::recursive_mutex mutex_;
  // Only a hint for the waiting threads, except to the holder itself, which
  // alone stores its own id there.
  std::atomic<std::thread::id> owner_{};
  int depth_ = 0;  // guarded by the mutex
};

// Owns one recursive lock from construction until destruction. Calls that
// arrive after the lock was released (during or after the library's unload)
// find no lock and do nothing.
class LockHolder {
 public:
  LockHolder() : lock_(new RecursiveLock) {}
  ~LockHolder() { delete lock_.exchange(nullptr); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Exists() const { return lock_.load(std::memory_order_acquire) != nullptr; }
  // Enters the lock if it exists; returns whether it did.
  bool Enter() {
    RecursiveLock* m = lock_.load(std::memory_order_acquire);
    if (m == nullptr) return false;
    m->lock();
    return true;
  }
  void Leave() {
    if (RecursiveLock* m = lock_.load(std::memory_order_acquire)) m->unlock();
  }

 private:
  std::atomic<RecursiveLock*> lock_;
};

// Enters a lock holder for one scope: enters at construction if the lock
// exists, and leaves at the end only if it entered and the lock still exists.
class ScopedLock {
 public:
  explicit ScopedLock(LockHolder& holder) : holder_(holder), entered_(holder.Enter()) {}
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

// Held by every engine handle function from start to end. Lock order:
// ApiLock before EngineLock, on every path.
LockHolder& ApiLock();
// Guards the registry and every writer instance.
LockHolder& EngineLock();
// Set while the registry exists; cleared when its tear-down begins.
bool EngineAlive();

}  // namespace velmora::engine

#endif
