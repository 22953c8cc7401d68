// SPDX-License-Identifier: MIT
// The commit queue (commit_queue.h): joining, the hand-off of a batch from
// one writing thread to the next, waiting, and the fork handlers' part.

#include "engine/commit_queue.h"

#include <cstring>
#include <new>

#include "archive/durability.h"

namespace velmora::engine {

namespace {

// How often a thread looks whether its batch is written (or its to write)
// before it sleeps. The first line's thread of a batch looks longest, some
// 200 microseconds: it is the one that is handed the batch, and one that
// sleeps makes the lines of the others wait for its wake-up. The others
// look for some 50 microseconds, many times a write's length, and then
// sleep, so that threads waiting for their lines do not keep the processors
// for long from the threads that write and join.
constexpr int kFirstLooks = 8000;
constexpr int kLooks = 2000;

// A batch synced to disk waits a little for lines before it is taken: a
// sync costs far more than a write, so a batch that holds the lines of
// every thread that logs is worth a short wait. It waits until it holds as
// many lines as the threads that took part in the batch before (they come
// back at once with their next lines), but no longer than some 50
// microseconds after the last line joined, nor some 100 microseconds in
// all. A thread alone has one line to wait for, its own, and waits for
// nothing.
constexpr int kGatherQuietLooks = 2000;
constexpr int kGatherLooks = 4000;

}  // namespace

CommitQueue::CommitQueue() {
  for (char*& data : data_) data = new char[kBatchCapacity];
}

void CommitQueue::Adopt(CommitWriter& writer) const {
  const std::uint32_t epoch = epoch_.load();
  if (writer.epoch_ == epoch) return;
  writer.epoch_ = epoch;
  writer.waiting_ = 0;
  writer.retiring_ = false;
}

template <typename Ready>
void CommitQueue::Sleep(std::condition_variable& condition, std::atomic<int>& sleepers, Ready ready) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before `ready` is asked, and whoever makes it true asks for
  // sleepers after: one of the two sees the other.
  sleepers.fetch_add(1);
  condition.wait(lock, ready);
  sleepers.fetch_sub(1);
}

void CommitQueue::WakeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  done_.notify_all();
  quiet_.notify_all();
}

long CommitQueue::Pending(const CommitWriter& writer) const {
  // The word and the size in flight first: the thread that writes adds a
  // batch to the writer's bytes before the word shows it no longer in
  // flight, so a batch is counted at least once.
  const std::uint64_t word = word_.load();
  const std::size_t inFlight = inFlight_.load();
  const long written = writer.writtenBytes_.load();
  if (writer.writeFailed_.load()) return -1;
  long bytes = written;
  if (Writing(word) && batches_[(Seq(word) + 1) % 2].writer == &writer) bytes += static_cast<long>(inFlight);
  if (Used(word) > 0 && batches_[Seq(word) % 2].writer == &writer) bytes += static_cast<long>(Used(word));
  return bytes;
}

bool CommitQueue::EnterBusy(CommitWriter& writer, ScopedLock& engine) {
  Adopt(writer);
  for (;;) {
    // Read before the word: an emptying after it shows as a change.
    const std::uint64_t emptied = emptied_.load();
    std::uint64_t word = word_.load();
    if (Idle(word)) return true;
    // File work waits for an empty queue, which a sealed queue becomes: it
    // takes no line until then, else a steady stream of lines could keep
    // the work waiting for good. Lines of another writer, or a full batch,
    // wait for the batch to go.
    const bool mustEmpty = Sealed(word) || writer.FileStepsDue(Pending(writer));
    const bool room =
        Used(word) == 0 || (batches_[Seq(word) % 2].writer == &writer && Used(word) + kLongestLine <= kBatchCapacity);
    if (!mustEmpty && room) return false;
    if (mustEmpty && !Sealed(word) && !word_.compare_exchange_strong(word, word | kSealed)) continue;

    ++writer.waiting_;
    engine.Release();
    if (mustEmpty) {
      Sleep(quiet_, quietSleepers_, [this, emptied] { return emptied_.load() != emptied; });
    } else {
      Sleep(quiet_, quietSleepers_, [this, word] { return Seq(word_.load()) != Seq(word); });
    }
    engine.Reacquire();
    if (--writer.waiting_ == 0 && writer.retiring_) {
      resumed_.fetch_add(1);
      WakeSleepers();
    }
  }
}

bool CommitQueue::Take(std::uint64_t& word, std::uint64_t flags, std::size_t size) {
  inFlight_.store(size, std::memory_order_relaxed);  // published by the word's change
  return word_.compare_exchange_strong(word, Word(Seq(word) + 1, kWriting | flags, 0));
}

void CommitQueue::WriteAlone(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, std::uint32_t lines,
                             std::uint64_t word, ScopedLock& engine) {
  // This thread takes the batch, its line the only one in it, and writes
  // it. Only a thread that holds EngineLock changes the word while nothing
  // is being written, and this one holds it, so the word is still the one
  // the line was formed at, and a plain store takes the batch (a thread
  // alone pays no read-modify-write for it).
  const std::uint64_t seq = Seq(word);
  Batch& batch = batches_[seq % 2];
  batch.writer = &writer;
  batch.file = file;
  lines_[seq % 2].store(lines, std::memory_order_relaxed);
  if (archive::SyncsToDisk()) {
    // Synced to disk: the batch stays open to lines while this thread
    // waits for the others' (GatherAndWrite), and is taken then.
    inFlight_.store(0, std::memory_order_relaxed);
    word_.store(Word(seq, kWriting, length), std::memory_order_release);
    engine.Release();
    return GatherAndWrite(seq);
  }
  inFlight_.store(length, std::memory_order_relaxed);
  word_.store(Word(seq + 1, kWriting, 0), std::memory_order_release);
  engine.Release();
  WriteBatch(seq, &writer, file, length);
}

void CommitQueue::CommitBusy(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, std::uint32_t lines,
                             const Place& place, ScopedLock& engine) {
  std::uint64_t at = place.word;  // where the line was formed
  std::uint64_t word = at;
  for (;;) {
    const std::size_t used = Used(word);
    Batch& batch = batches_[Seq(word) % 2];
    if (used == 0) {
      batch.writer = &writer;
      batch.file = file;
    }
    if (!Writing(word)) {
      // Nobody is writing: this thread takes the batch, its line the last
      // in it, and writes it. Only a thread that holds EngineLock changes
      // the word while nothing is being written, and this one holds it, so
      // a plain store takes the batch (a thread alone pays no
      // read-modify-write for it).
      CountLines(Seq(word), used, lines);
      if (archive::SyncsToDisk()) {
        // Synced to disk: the batch stays open to lines while this thread
        // waits for the others' (GatherAndWrite), and is taken then.
        inFlight_.store(0, std::memory_order_relaxed);
        word_.store(Word(Seq(word), kWriting, used + length), std::memory_order_release);
        engine.Release();
        return GatherAndWrite(Seq(word));
      }
      inFlight_.store(used + length, std::memory_order_relaxed);
      word_.store(Word(Seq(word) + 1, kWriting, 0), std::memory_order_release);
      engine.Release();
      return WriteBatch(Seq(word), &writer, file, used + length);
    }
    if (word_.compare_exchange_strong(word, word + length)) {
      CountLines(Seq(word), used, lines);
      break;
    }
    // The writing thread has taken the batch the line was formed at the
    // end of (without it), or has found nothing left to write: the line
    // moves to where lines join now, the start of the next batch.
    if (Seq(word) != Seq(at)) std::memcpy(data_[Seq(word) % 2] + Used(word), data_[Seq(at) % 2] + Used(at), length);
    at = word;
  }
  const std::uint64_t ticket = Seq(word);
  // A batch synced to disk takes a sync's time, and its threads are the
  // ones the next batch waits for: they all look as long as the first.
  const int looks = Used(word) == 0 || archive::SyncsToDisk() ? kFirstLooks : kLooks;
  // The next line is formed only once EngineLock is left, after this one
  // has joined.
  engine.Release();
  // Another thread is writing: this line goes with the next write, made by
  // whichever of its batch's threads is handed the batch.
  for (;;) {
    bool turn = false;
    for (int i = 0; i < looks && !turn; ++i) {
      if (IsWritten(finished_.load(std::memory_order_acquire), ticket)) return;
      turn = lead_.load(std::memory_order_acquire) == ticket;
      if (!turn) CpuPause();
    }
    if (!turn) {
      Sleep(done_, doneSleepers_,
            [this, ticket] { return IsWritten(finished_.load(), ticket) || lead_.load() == ticket; });
      if (IsWritten(finished_.load(), ticket)) return;
    }
    std::uint64_t expected = ticket;
    if (lead_.compare_exchange_strong(expected, kNoBatch)) {
      // Handed over still open to lines (a batch synced to disk), or taken
      // already.
      if (Seq(word_.load()) == ticket) return GatherAndWrite(ticket);
      const Batch& mine = batches_[ticket % 2];
      return WriteBatch(ticket, mine.writer, mine.file, inFlight_.load());
    }
  }
}

void CommitQueue::CountLines(std::uint64_t seq, std::size_t usedBefore, std::uint32_t lines) {
  // Under EngineLock, which every line joins under: one thread at a time.
  std::atomic<std::uint32_t>& count = lines_[seq % 2];
  count.store(usedBefore == 0 ? lines : count.load(std::memory_order_relaxed) + lines, std::memory_order_relaxed);
}

void CommitQueue::AwaitRelease(const std::atomic<int>& state, int from) {
  // The thread that committed the line releases it once the write has
  // returned, a write's length from now: looked at for as long as a
  // batch's first line is, then slept for.
  for (int i = 0; i < kFirstLooks; ++i) {
    if (state.load(std::memory_order_acquire) != from) return;
    CpuPause();
  }
  Sleep(done_, doneSleepers_, [&state, from] { return state.load() != from; });
}

void CommitQueue::GatherAndWrite(std::uint64_t ticket) {
  // Nobody else takes the batch: its lead is this thread. Lines join it
  // meanwhile; a sealed queue takes none, and a full batch no more.
  const std::uint32_t expected = gather_.load(std::memory_order_relaxed);
  std::uint64_t word = word_.load();
  std::size_t seen = Used(word);
  for (int look = 0, quiet = 0; look < kGatherLooks && quiet < kGatherQuietLooks; ++look) {
    if (lines_[ticket % 2].load(std::memory_order_relaxed) >= expected || Sealed(word) ||
        Used(word) + kLongestLine > kBatchCapacity) {
      break;
    }
    CpuPause();
    word = word_.load();
    quiet = Used(word) == seen ? quiet + 1 : 0;
    seen = Used(word);
  }
  while (!Take(word, word & kSealed, Used(word))) {
  }
  const Batch& mine = batches_[ticket % 2];
  WriteBatch(ticket, mine.writer, mine.file, Used(word));
}

void CommitQueue::WriteBatch(std::uint64_t ticket, CommitWriter* writer, adapter::KovaFile* file, std::size_t size) {
  const bool toDisk = archive::SyncsToDisk();
  // The adapter writes all of it or, cutting back what went through, none.
  const long written = adapter::KOVA_Fwrite(file, data_[ticket % 2], size);
  adapter::KOVA_Fflush(file);
  // The sync starts after the write has returned, so it holds every line of
  // the batch; the lines that join meanwhile wait for the next one. A sync
  // that fails leaves the lines in the file as a write would: the call
  // returns as without the setting.
  if (toDisk && written > 0) adapter::KOVA_SyncData(file);
  if (written >= 0 && static_cast<std::size_t>(written) == size) {
    // One batch is written at a time, and whoever writes the next one (or
    // settles) has seen this one's end through the word or the hand-off.
    const long before = writer->writtenBytes_.load(std::memory_order_relaxed);
    writer->writtenBytes_.store(before + static_cast<long>(size), std::memory_order_relaxed);
  } else {
    writer->writeFailed_.store(true);
  }
  // Nothing of the writer is touched from here on: it may go once the
  // batch shows written. That is shown first; the change of the word that
  // follows is a full barrier between it and the look at the sleepers in
  // WakeSleepers, so that a thread that counted itself a sleeper before it
  // asked finished_ is seen, or sees the batch written.
  finished_.store((ticket + 1) & kSeqMask, std::memory_order_release);
  std::uint64_t word = word_.load();
  if (toDisk) {
    // The threads of this batch come back with their next lines, and those
    // that joined meanwhile are waiting: the next batch waits for that many.
    const std::uint32_t waiting = Used(word) > 0 ? lines_[Seq(word) % 2].load(std::memory_order_relaxed) : 0;
    gather_.store(lines_[ticket % 2].load(std::memory_order_relaxed) + waiting, std::memory_order_relaxed);
  }
  for (;;) {
    if (Used(word) > 0 && toDisk) {
      // Handed to one of its threads still open to lines: it gathers more
      // before it takes the batch (GatherAndWrite). The word stays as it
      // is, showing a write under way, so lines keep joining this batch.
      inFlight_.store(0, std::memory_order_relaxed);
      lead_.store(Seq(word));
      break;
    }
    if (Used(word) > 0) {
      // Lines came meanwhile: one of their threads writes them next, while
      // this one returns.
      if (Take(word, word & kSealed, Used(word))) {
        lead_.store(Seq(word));
        break;
      }
    } else if (word_.compare_exchange_strong(word, Word(Seq(word), 0, 0))) {
      if (Sealed(word)) emptied_.fetch_add(1);
      break;
    }
  }
  WakeSleepers();
}

void CommitQueue::Retire(CommitWriter& writer) {
  for (;;) {
    std::uint64_t written = 0;
    std::uint64_t resumed = 0;
    {
      ScopedLock engine(EngineLock());
      Adopt(writer);
      // Read before the word and the waiting threads: a batch written or a
      // thread gone on after them shows as a change.
      written = finished_.load();
      resumed = resumed_.load();
      const std::uint64_t word = word_.load();
      // The batch in flight may show written already (finished_ changes
      // before the word does).
      const bool inFlight = Writing(word) && !IsWritten(written, (Seq(word) - 1) & kSeqMask) &&
                            batches_[(Seq(word) + 1) % 2].writer == &writer;
      writer.retiring_ =
          writer.waiting_ > 0 || (Used(word) > 0 && batches_[Seq(word) % 2].writer == &writer) || inFlight;
      if (!writer.retiring_) return;
    }
    Sleep(quiet_, quietSleepers_,
          [this, written, resumed] { return finished_.load() != written || resumed_.load() != resumed; });
  }
}

std::size_t CommitQueue::QueuedBytes() {
  ScopedLock engine(EngineLock());
  return Used(word_.load());
}

void CommitQueue::PrepareFork() { mutex_.lock(); }

void CommitQueue::ParentAfterFork() { mutex_.unlock(); }

void CommitQueue::ChildAfterFork() {
  // The mutex is held by this thread (PrepareFork), which lets it go; the
  // conditions may count sleepers of the parent: made anew, in their first
  // state.
  new (&done_) std::condition_variable;
  new (&quiet_) std::condition_variable;
  doneSleepers_.store(0);
  quietSleepers_.store(0);
  const std::uint64_t seq = Seq(word_.load());
  word_.store(Word(seq, 0, 0));
  finished_.store(seq);
  lead_.store(kNoBatch);
  epoch_.fetch_add(1);
  mutex_.unlock();
}

}  // namespace velmora::engine
