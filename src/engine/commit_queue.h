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
// they joined it, whichever writer they belong to: a line joins under
// EngineLock right after it was formed (its time stamp taken), and the
// batches are written one after another, each whole. Lines of one batch
// belong to one writer and one open file. The writers' file work (the open,
// the once-a-second look at the live name, the rotation test and rotation)
// runs only while the queue is empty and nothing is being written, so a
// batch never straddles a rotation and a header never overtakes a line.
//
// Locks: the queue's own mutex is the innermost lock of the library. It is
// taken with or without EngineLock held, and nothing else is ever taken
// while it is held. Nobody waits on a condition while holding EngineLock.
//
// Fork: a child starts with no batch in flight, an empty queue and no call
// counted inside any writer (the threads that made them do not exist in
// it). For that the library's fork handlers call, with every other
// process-wide lock taken first, PrepareFork last in the prepare handler
// (it takes the queue's mutex, so that no thread is in the middle of
// changing the queue while the process forks), ParentAfterFork in the
// parent before the other locks are left, and ChildAfterFork in the child
// (which makes the mutex and the conditions anew, forgets the parent's
// lines and counts, and leaves nothing held).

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
// operations are called under EngineLock; the fields belong to the queue
// and are guarded by its mutex.
class CommitWriter {
 public:
  // True when the writer has work on its file due before its next line can
  // go into it. That work, and with it the line, waits for an empty queue.
  virtual bool FileStepsDue() const = 0;
  // A write of the writer's lines failed (and was cut back whole): its
  // count of the file's size no longer holds.
  virtual void LostWrite() = 0;

 protected:
  CommitWriter() = default;
  ~CommitWriter() = default;
  CommitWriter(const CommitWriter&) = delete;
  CommitWriter& operator=(const CommitWriter&) = delete;

 private:
  friend class CommitQueue;
  int calls_ = 0;          // calls inside the write step of this writer
  bool retiring_ = false;  // Retire waits for calls_ to reach 0
  bool failed_ = false;    // a write failed; LostWrite not yet called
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

  // Counts a call inside the write step of `writer` (Retire waits for it to
  // end) and returns once the caller may form a line and queue it:
  //   true   the queue is empty and nothing is being written: the writer's
  //          file work may run now, before the line is formed;
  //   false  the writer has no file work due, and its line joins the lines
  //          queued already.
  // The caller holds EngineLock through `engine`, entered once, and perhaps
  // ApiLock through `api`. While it waits, the call leaves both and enters
  // `engine` again before it returns; `api` stays left.
  bool Enter(CommitWriter& writer, ScopedLock& engine, ScopedLock* api);
  // Queues `length` bytes of `line` for `file` (still under EngineLock, so
  // that lines join in the order they were formed), leaves `engine` and
  // `api`, and returns once the write that held the line has returned:
  // another thread's, or its own when nobody was writing, in which case it
  // writes every line queued by then in one go. Ends the call Enter counted.
  void Commit(CommitWriter& writer, adapter::KovaFile* file, const char* line, std::size_t length,
              ScopedLock& engine, ScopedLock* api);
  // Ends the call Enter counted, without a line.
  void Leave(CommitWriter& writer);
  // Waits until no call is inside the write step of `writer`, so that the
  // writer may go: none of its lines is queued or being written then. No
  // new call may begin by then (the writer is no longer registered), and
  // the caller holds no EngineLock, which the calls may need to finish.
  void Retire(CommitWriter& writer);

  // The fork handlers' part (see the head of this file).
  void PrepareFork();
  void ParentAfterFork();
  void ChildAfterFork();

  // Lines waiting for a write, for tests.
  std::size_t QueuedBytes();

 private:
  // Lines of one writer for one open file, written with one call. Batch
  // number n is batches_[n % 2]: the one lines join and, while writing_,
  // the one before it, being written.
  struct Batch {
    std::unique_ptr<char[]> data;
    std::size_t used = 0;
    CommitWriter* writer = nullptr;
    adapter::KovaFile* file = nullptr;
    // The threads whose lines are in the batch wait here.
    std::condition_variable done;
  };

  CommitQueue();
  ~CommitQueue() = delete;

  bool Idle() const { return !writing_ && batches_[joining_ % 2].used == 0; }
  // The writer's fields as this process knows them: a writer last seen
  // before a fork has no call inside it in the child.
  void Adopt(CommitWriter& writer) const;
  void EndCall(CommitWriter& writer);
  // Writes the batch lines join (the caller's line among them) and wakes
  // who waits for it; the mutex is left during the write.
  void WriteBatch(std::unique_lock<std::mutex>& lock);
  template <typename Ready>
  void WaitQuietly(std::unique_lock<std::mutex>& lock, Ready ready);

  std::mutex mutex_;
  // Threads waiting for the queue to empty, for room in it, or for a
  // writer's calls to end.
  std::condition_variable quiet_;
  int quietWaiters_ = 0;
  Batch batches_[2];
  std::uint64_t joining_ = 0;  // the number of the batch lines join
  std::uint64_t written_ = 0;  // every batch below this number is written
  bool writing_ = false;
  // Threads waiting for an empty queue; while there are any, no line joins.
  int draining_ = 0;
  std::uint64_t emptied_ = 0;  // times the queue emptied for such threads
  std::uint32_t epoch_ = 1;    // bumped in the child of every fork
};

}  // namespace velmora::engine

#endif
