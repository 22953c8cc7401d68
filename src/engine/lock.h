#ifndef VELMORA_ENGINE_LOCK_H
#define VELMORA_ENGINE_LOCK_H

#include <mutex>
#include <new>

namespace velmora::engine {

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
  void Leave() { lock_.unlock(); }
  // In the child of a fork, for a lock the forking thread held across it: a
  // recursive lock knows its owner by the kernel's thread id, which is
  // another one in the child, so it cannot be left there; it is made anew,
  // unlocked, instead.
  void ResetAfterFork() { new (&lock_) std::recursive_mutex; }

 private:
  std::recursive_mutex lock_;
};

// Enters a lock holder for one scope: enters at construction, and leaves at
// the end if it entered.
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
// ApiLock before EngineLock, on every path; the archive threads' bookkeeping
// lock comes after both.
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
