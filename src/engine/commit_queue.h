#ifndef VELMORA_ENGINE_COMMIT_QUEUE_H
#define VELMORA_ENGINE_COMMIT_QUEUE_H

// Group commit. While one thread is inside write(2) for a log file, the lines
// that other threads finish meanwhile wait in a queue and go to the file
// together, in the next write; a thread that finds nobody writing writes at
// once. Every caller returns only once the write that held its line has
// returned, so a line is in the kernel (and safe from a crash of the
// process) when its call returns, as with one write per line.
//
// The queue is one for the process, so lines go to the files in the order
// they joined it, whichever writer they belong to: a line is formed in the
// queue and joins it under EngineLock (its time stamp taken then), and the
// batches are written one after another, each whole. Lines of one batch
// belong to one writer and one open file. The writers' file work (the open,
// the once-a-second look at the live name, the rotation test and rotation)
// runs only while the queue is empty and nothing is being written, so a
// batch never straddles a rotation and a header never overtakes a line.
//
// Locks: the queue is guarded by EngineLock, taken once by a thread that
// joins a line and once by the writer of a batch when its write has
// returned; nobody holds it during a write, and nobody waits on a condition
// while holding it. A thread waiting for its batch looks at two counters
// for a while and then sleeps on a condition of the queue's own mutex,
// which is the innermost lock: no other lock is taken while it is held.
//
// Fork: a child starts with no batch in flight, an empty queue and no
// thread counted as waiting (the threads that made them do not exist in
// it). For that the library's fork handlers call, with ApiLock and
// EngineLock (and the archive bookkeeping's lock) taken first,
// PrepareFork last in the prepare handler (it takes the queue's mutex, so
// that no thread is inside a wait or a wake-up while the process forks),
// ParentAfterFork in the parent before the other locks are left, and
// ChildAfterFork in the child (which makes the mutex and the conditions
// anew, forgets the parent's lines and batches, and leaves nothing held).

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapter/adapter.h"
#include "engine/lock.h"

namespace velmora::engine {

class CommitQueue;

// What the queue needs from a writer, and what it keeps in it. The virtual
// operations are called under EngineLock, and so are the fields changed.
class CommitWriter {
 public:
  // True when the writer has work on its file due before its next line can
  // go into it, `queued` bytes of its lines being on their way to the file
  // still. That work, and with it the line, waits for an empty queue.
  virtual bool FileStepsDue(std::size_t queued) const = 0;
  // A write of `bytes` of the writer's lines has returned: whole or, when
  // not `whole`, failed and cut back (its count of the file's size no
  // longer holds then).
  virtual void Wrote(std::size_t bytes, bool whole) = 0;

 protected:
  CommitWriter() = default;
  ~CommitWriter() = default;
  CommitWriter(const CommitWriter&) = delete;
  CommitWriter& operator=(const CommitWriter&) = delete;

 private:
  friend class CommitQueue;
  int waiting_ = 0;        // threads in Enter waiting for their turn
  bool retiring_ = false;  // Retire waits for the writer to have no part in the queue
  std::uint32_t epoch_ = 0;
};

class CommitQueue {
 public:
  // Room of one batch, and the longest line the queue takes: a line joins a
  // batch only while the longest line still fits.
  static constexpr std::size_t kBatchCapacity = 64 * 1024;
  static constexpr std::size_t kLongestLine = 16384;

  // The one queue of the process; never destroyed, so that writers may
  // still write while the static objects go.
  static CommitQueue& Get();

  // Returns once the caller may form a line for `writer` and queue it:
  //   true   the queue is empty and nothing is being written: the writer's
  //          file work may run now, before the line is formed;
  //   false  the writer has no file work due, and its line joins the lines
  //          queued already.
  // The caller holds EngineLock through `engine`, entered once. While it
  // waits, the call leaves it, and enters it again before it returns.
  bool Enter(CommitWriter& writer, ScopedLock& engine);
  // Where the caller forms its line, under EngineLock after Enter: room for
  // kLongestLine bytes at the end of the batch lines join. What is formed
  // there counts only once Commit queues it.
  char* LineArea() const { return data_[state_.joining % 2] + state_.batches[state_.joining % 2].used; }
  // Queues the `length` bytes formed at LineArea() for `file` (still under
  // EngineLock, so that lines join in the order they were formed), leaves
  // `engine`, and returns once the write that held the line has returned:
  // another thread's, or its own when nobody was writing, in which case it
  // writes every line queued by then in one go.
  void Commit(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, ScopedLock& engine);
  // Waits until `writer` has no line queued or being written and no thread
  // waiting in Enter, so that it may go. No new call for it may begin by
  // then (it is no longer registered), and the caller holds no EngineLock,
  // which those calls need to finish; without any of them it returns at
  // once, also under EngineLock.
  void Retire(CommitWriter& writer);

  // The fork handlers' part (see the head of this file).
  void PrepareFork();
  void ParentAfterFork();
  void ChildAfterFork();

  // Bytes of lines waiting for a write, for tests.
  std::size_t QueuedBytes();

 private:
  // Lines of one writer for one open file, written with one call. Batch
  // number n is the batch n % 2: the one lines join and, while writing,
  // the one before it, in flight.
  struct Batch {
    std::uint32_t used = 0;
    CommitWriter* writer = nullptr;
    adapter::KovaFile* file = nullptr;
  };

  static constexpr std::uint64_t kNoBatch = ~std::uint64_t{0};

  CommitQueue();
  ~CommitQueue() = delete;

  // Under EngineLock.
  bool Idle() const { return !state_.writing && state_.batches[state_.joining % 2].used == 0; }
  // Bytes of the writer's lines queued or in flight.
  std::size_t Queued(const CommitWriter& writer) const;
  // Makes the batch lines join the batch in flight; its number.
  std::uint64_t TakeBatch();
  // The writer's fields as this process knows them: in the child of a fork,
  // no thread waits for it.
  void Adopt(CommitWriter& writer) const;
  // Writes batch `number`, then (under EngineLock) hands the next one, if
  // lines wait in it, to one of its threads, or marks the queue empty.
  void WriteBatch(std::uint64_t number);
  // Waits, with no lock but the queue's mutex, until `ready`.
  template <typename Ready>
  void Sleep(std::condition_variable& condition, std::atomic<int>& sleepers, Ready ready);
  void WakeSleepers();

  // What a joining thread reads and changes, on one cache line; guarded by
  // EngineLock, except that the batch in flight belongs to its writer
  // until its write has returned. `joining` is also read by sleepers.
  struct alignas(64) State {
    Batch batches[2];
    std::atomic<std::uint64_t> joining{0};  // the number of the batch lines join
    bool writing = false;                   // a batch is in flight
    // Threads waiting for an empty queue; while there are any, no line
    // joins.
    int draining = 0;
  };
  State state_;
  char* data_[2] = {};  // the batches' bytes, taken once so that no line allocates

  // Read without a lock, over and over, by threads waiting for their
  // batch: on a line of their own.
  alignas(64) std::atomic<std::uint64_t> written_{0};  // every batch below this number is written
  std::atomic<std::uint64_t> lead_{kNoBatch};          // a batch in flight that one of its threads is to write

  alignas(64) std::atomic<std::uint64_t> emptied_{0};  // times the queue emptied while threads waited for that
  std::atomic<std::uint64_t> resumed_{0};              // times the waiting threads of a retiring writer went on
  std::atomic<std::uint32_t> epoch_{1};                // bumped in the child of every fork
  // Sleeping: threads whose batch takes long (done_), and threads waiting
  // for an empty queue, for room, or for a writer to have no part in the
  // queue (quiet_).
  std::mutex mutex_;
  std::condition_variable done_;
  std::condition_variable quiet_;
  std::atomic<int> doneSleepers_{0};
  std::atomic<int> quietSleepers_{0};
};

}  // namespace velmora::engine

#endif
