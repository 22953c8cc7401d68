// SPDX-License-Identifier: MIT
// The process-wide commit queue: several threads' lines in one write.

#ifndef VELMORA_ENGINE_COMMIT_QUEUE_H
#define VELMORA_ENGINE_COMMIT_QUEUE_H

// Group commit. While one thread is inside write(2) for a log file, the lines
// that other threads finish meanwhile wait in a queue and go to the file
// together, in the next write; a thread that finds nobody writing writes at
// once. Every caller returns only once the write that held its line has
// returned, so a line is in the kernel (and safe from a crash of the
// process) when its call returns, as with one write per line.
//
// Synced to disk (archive::Durability::kDisk), the write of a batch is
// followed by fdatasync of its file before the batch counts as written, so
// a call returns only after a sync that began once its line was in the
// file; one sync serves every line of the batch. The next batch's write
// follows that sync rather than running beside it: the kernel syncs one
// file's appends one after another anyway, and the lines that come while a
// sync runs join the batch after it. A batch synced to disk is not taken at
// once by the thread that finds nobody writing, or that it is handed to: it
// stays open until about as many lines have joined as took part in the
// batch before, or until no line has come for a few microseconds, so that
// the threads just released by a sync go into one batch together rather
// than into two that alternate (GatherAndWrite).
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
// Locks: a line joins under EngineLock, which the joining thread holds
// once; nobody holds it during a write, and nobody waits on a condition
// while holding it. The thread that writes a batch hands the next one on
// without any lock, through one atomic word that it and the joining thread
// change. A thread waiting for its batch looks at two counters for a while
// and then sleeps on a condition of the queue's own mutex, which is the
// innermost lock: no other lock is taken while it is held.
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
#include <mutex>

#include "adapter/adapter.h"
#include "engine/lock.h"

namespace velmora::engine {

class CommitQueue;

// What the queue needs from a writer, and what it keeps in it. The virtual
// operations are called under EngineLock.
class CommitWriter {
 public:
  // True when the writer has work on its file due before its next line can
  // go into it, `pending` bytes of its lines being written or on their way
  // (or -1 when a write of them failed, so that the file's size is not
  // known). That work, and with it the line, waits for an empty queue.
  virtual bool FileStepsDue(long pending) const = 0;

 protected:
  CommitWriter() = default;
  ~CommitWriter() = default;
  CommitWriter(const CommitWriter&) = delete;
  CommitWriter& operator=(const CommitWriter&) = delete;

 private:
  friend class CommitQueue;
  // Written by the thread that wrote a batch of the writer's lines, read by
  // every line that joins: on a line of their own. What is written goes
  // into the writer's count of its file only when the queue is empty.
  alignas(64) std::atomic<long> writtenBytes_{0};  // bytes written since the writer last settled
  std::atomic<bool> writeFailed_{false};           // a write failed since then
  // Under EngineLock.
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
  static CommitQueue& Get() {
    static CommitQueue* const queue = new CommitQueue;
    return *queue;
  }

  // Returns once the caller may form a line for `writer` and queue it:
  //   true   the queue is empty and nothing is being written: the writer's
  //          file work may run now, before the line is formed;
  //   false  the writer has no file work due, and its line joins the lines
  //          queued already.
  // The caller holds EngineLock through `engine`, entered once. While it
  // waits, the call leaves it, and enters it again before it returns.
  bool Enter(CommitWriter& writer, ScopedLock& engine) {
    // A writer this process knows, and nothing queued or being written: the
    // step of nearly every line of a thread alone.
    if (writer.epoch_ == epoch_.load(std::memory_order_relaxed) && Idle(word_.load())) return true;
    return EnterBusy(writer, engine);
  }
  // What the writer's lines added to its file since it last settled, taken
  // away: their bytes, or -1 when a write failed. Under EngineLock while
  // the queue is empty (Enter returned true).
  long Settle(CommitWriter& writer) {
    // Only the thread that writes a batch of the writer's lines changes
    // these, one batch at a time, and it has stored them before the word
    // showed its write over; the queue is empty now (Enter saw it so under
    // EngineLock, which every new batch needs), so nobody else touches them:
    // plain loads and stores, no read-modify-write on every line.
    const long written = writer.writtenBytes_.load(std::memory_order_relaxed);
    if (written != 0) writer.writtenBytes_.store(0, std::memory_order_relaxed);
    if (!writer.writeFailed_.load(std::memory_order_relaxed)) return written;
    writer.writeFailed_.store(false, std::memory_order_relaxed);
    return -1;
  }

  // Where the caller forms its line, under EngineLock after Enter: room for
  // kLongestLine bytes at the end of the batch lines join. What is formed
  // there counts only once Commit queues it.
  struct Place {
    char* area;
    std::uint64_t word;  // the queue as it was when the place was given
    // The bytes from `area` to the end of the batch: at least kLongestLine,
    // and all of it may be filled by the lines of one commit.
    std::size_t Room() const { return kBatchCapacity - Used(word); }
  };
  Place LineArea() const {
    const std::uint64_t word = word_.load();
    return Place{data_[Seq(word) % 2] + Used(word), word};
  }
  // Queues the `length` bytes formed at `place` for `file` (still under
  // EngineLock, so that lines join in the order they were formed), leaves
  // `engine`, and returns once the write that held the line has returned
  // (and, with kDisk, the sync after it): another thread's, or its own when
  // nobody was writing, in which case it writes every line queued by then
  // in one go. The bytes are `lines` lines (more than one when the caller
  // commits the lines of other threads with its own, line_board.h).
  void Commit(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, const Place& place, ScopedLock& engine,
              std::uint32_t lines = 1) {
    // Nobody is writing, so nothing is queued: the lines are a batch of
    // their own, which this thread writes at once.
    if (!Writing(place.word)) return WriteAlone(writer, file, length, lines, place.word, engine);
    CommitBusy(writer, file, length, lines, place, engine);
  }
  // Bytes of the writer's lines written since it settled, being written or
  // queued; -1 when a write of them failed. Under EngineLock.
  long Pending(const CommitWriter& writer) const;

  // For a thread whose line another thread committed (line_board.h):
  // returns once `state` is no longer `from`, which that thread changes
  // and then calls Released.
  void AwaitRelease(const std::atomic<int>& state, int from);
  void Released() { WakeSleepers(); }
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
  // The queue's state in one word, changed by compare-and-swap: the number
  // of the batch lines join (batch n lives in area n % 2; the one before
  // it is in flight while `writing`), the bytes in it, whether a write is
  // in flight, and whether the queue is closed to new lines until it has
  // emptied (`sealed`, for a writer's file work).
  static constexpr unsigned kSeqShift = 24;
  static constexpr std::uint64_t kSeqMask = (std::uint64_t{1} << 40) - 1;
  static constexpr std::uint64_t kSealed = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kWriting = std::uint64_t{1} << 22;
  static constexpr std::uint64_t kUsedMask = kWriting - 1;
  static constexpr std::uint64_t kNoBatch = ~std::uint64_t{0};
  static std::uint64_t Seq(std::uint64_t word) { return word >> kSeqShift; }
  static std::size_t Used(std::uint64_t word) { return static_cast<std::size_t>(word & kUsedMask); }
  static bool Writing(std::uint64_t word) { return (word & kWriting) != 0; }
  static bool Sealed(std::uint64_t word) { return (word & kSealed) != 0; }
  static bool Idle(std::uint64_t word) { return !Writing(word) && Used(word) == 0; }
  static std::uint64_t Word(std::uint64_t seq, std::uint64_t flags, std::size_t used) {
    return ((seq & kSeqMask) << kSeqShift) | flags | used;
  }
  // True when batch `ticket` is written, `finished` being finished_ (batch
  // numbers wrap; at most two batches are ever outstanding).
  static bool IsWritten(std::uint64_t finished, std::uint64_t ticket) {
    return ((finished - ticket - 1) & kSeqMask) < (kSeqMask >> 1);
  }

  // Whose lines a batch holds and where they go; set by its first line
  // under EngineLock, read by the thread that writes it.
  struct Batch {
    CommitWriter* writer = nullptr;
    adapter::KovaFile* file = nullptr;
  };

  CommitQueue();
  ~CommitQueue() = delete;

  // The writer's fields as this process knows them: in the child of a fork,
  // no thread waits for it.
  void Adopt(CommitWriter& writer) const;
  // Commit of lines formed while nobody was writing (`word`, the word then),
  // and of lines formed while a batch was in flight.
  void WriteAlone(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, std::uint32_t lines,
                  std::uint64_t word, ScopedLock& engine);
  void CommitBusy(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, std::uint32_t lines,
                  const Place& place, ScopedLock& engine);
  // Enter when the queue was not found idle, or the writer is new to it.
  bool EnterBusy(CommitWriter& writer, ScopedLock& engine);
  // Makes the batch that `word` shows lines joining the batch in flight,
  // `size` bytes: true when it did (the word was still `word`).
  bool Take(std::uint64_t& word, std::uint64_t flags, std::size_t size);
  // Writes batch `ticket` (and syncs it, with archive::Durability::kDisk),
  // then hands the next one, if lines wait in it, to one of its threads,
  // or marks the queue empty.
  // Inline in each of its callers: a thread alone pays no call for it.
  [[gnu::always_inline]] inline void WriteBatch(std::uint64_t ticket, CommitWriter* writer, adapter::KovaFile* file,
                                                std::size_t size);
  // With kDisk: batch `ticket`, still open to lines and led by the calling
  // thread, waits a little for more lines, is taken and written.
  void GatherAndWrite(std::uint64_t ticket);
  // Counts `lines` lines that joined batch `seq`, which held `usedBefore`
  // bytes before them. Under EngineLock.
  void CountLines(std::uint64_t seq, std::size_t usedBefore, std::uint32_t lines);
  // Waits, with no lock but the queue's mutex, until `ready`.
  template <typename Ready>
  void Sleep(std::condition_variable& condition, std::atomic<int>& sleepers, Ready ready);
  void WakeSleepers() {
    if (doneSleepers_.load() != 0 || quietSleepers_.load() != 0) WakeAll();
  }
  void WakeAll();

  Batch batches_[2];    // under EngineLock, but see Batch
  char* data_[2] = {};  // the batches' bytes, taken once so that no line allocates

  alignas(64) std::atomic<std::uint64_t> word_{0};
  // The size of the batch in flight, stored before the word shows it in
  // flight.
  std::atomic<std::size_t> inFlight_{0};
  // With kDisk: the lines in each batch, and how many the next batch waits
  // for (see GatherAndWrite). Read by the lead without a lock.
  std::atomic<std::uint32_t> lines_[2] = {};
  std::atomic<std::uint32_t> gather_{1};

  // Read without a lock, over and over, by threads waiting for their
  // batch: on a line of their own.
  alignas(64) std::atomic<std::uint64_t> finished_{0};  // every batch below this number is written
  std::atomic<std::uint64_t> lead_{kNoBatch};           // a batch in flight that one of its threads is to write

  alignas(64) std::atomic<std::uint64_t> emptied_{0};  // times a sealed queue emptied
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
