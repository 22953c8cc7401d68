#ifndef VELMORA_ENGINE_LOCK_H
#define VELMORA_ENGINE_LOCK_H

#include <atomic>
#include <mutex>

namespace velmora::engine {

// Takes `mutex`, trying for a short while before it blocks. The locks of the
// line path are held for a fraction of a microsecond at a time; a thread
// that blocks at once sleeps for far longer than that and, woken, finds the
// lock taken again, so that the lock goes round in a convoy of wake-ups.
template <typename Mutex>
void LockBriefly(Mutex& mutex) {
  // Tries every few pauses (not more often, so that the waiting threads do
  // not keep taking the lock's cache line from the thread that holds it),
  // for a few hundred microseconds: when many threads log, a line's turn
  // comes after the others' in front of it, and a thread that sleeps then
  // costs the one that wakes it a system call inside its locked section.
  for (int tries = 0; tries < 3000; ++tries) {
    if (mutex.try_lock()) return;
    for (int i = 0; i < 4; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
  mutex.lock();
}

// Owns one recursive lock from construction until destruction. Calls that
// arrive after the lock was released (during or after the library's unload)
// find no lock and do nothing.
class LockHolder {
 public:
  LockHolder() : lock_(new PaddedLock) {}
  ~LockHolder() { delete lock_.exchange(nullptr); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool Exists() const { return lock_.load(std::memory_order_acquire) != nullptr; }
  // Enters the lock if it exists; returns whether it did.
  bool Enter() {
    PaddedLock* m = lock_.load(std::memory_order_acquire);
    if (m == nullptr) return false;
    LockBriefly(*m);
    return true;
  }
  void Leave() {
    if (PaddedLock* m = lock_.load(std::memory_order_acquire)) m->unlock();
  }

 private:
  // On a cache line of its own: ApiLock and EngineLock are taken for every
  // message, and a thread trying for one must not take the other's line
  // from the thread that holds it.
  struct alignas(64) PaddedLock : std::recursive_mutex {};

  std::atomic<PaddedLock*> lock_;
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
