#include "engine/commit_queue.h"

#include <new>

namespace velmora::engine {

namespace {

// How often a thread looks whether its batch is written (or its to write)
// before it sleeps: about 20 microseconds, some ten writes. Sleeping and
// being woken costs more than a write, and a thread that sleeps for every
// line makes the lines of the others wait for its wake-up.
constexpr int kLooks = 800;

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

CommitQueue& CommitQueue::Get() {
  static CommitQueue* const queue = new CommitQueue;
  return *queue;
}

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

std::size_t CommitQueue::Queued(const CommitWriter& writer) const {
  std::size_t bytes = 0;
  for (const Batch& batch : state_.batches) {
    if (batch.writer == &writer) bytes += batch.used;
  }
  return bytes;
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

void CommitQueue::WakeSleepers() {
  if (doneSleepers_.load() == 0 && quietSleepers_.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  done_.notify_all();
  quiet_.notify_all();
}

std::uint64_t CommitQueue::TakeBatch() {
  state_.writing = true;
  return state_.joining.fetch_add(1);
}

bool CommitQueue::Enter(CommitWriter& writer, ScopedLock& engine) {
  Adopt(writer);
  for (;;) {
    if (Idle()) return true;
    // File work waits for an empty queue, and so does every line while a
    // thread waits for one (else a steady stream of lines could keep it
    // waiting for good). Lines of another writer, or a full batch, wait
    // for the batch to go.
    const bool mustEmpty = state_.draining > 0 || writer.FileStepsDue(Queued(writer));
    const Batch& open = state_.batches[state_.joining % 2];
    const bool room = open.used == 0 || (open.writer == &writer && open.used + kLongestLine <= kBatchCapacity);
    if (!mustEmpty && room) return false;

    if (mustEmpty) ++state_.draining;
    ++writer.waiting_;
    const std::uint64_t emptied = emptied_.load();
    const std::uint64_t joining = state_.joining.load();
    engine.Release();
    if (mustEmpty) {
      Sleep(quiet_, quietSleepers_, [this, emptied] { return emptied_.load() != emptied; });
    } else {
      Sleep(quiet_, quietSleepers_, [this, joining] { return state_.joining.load() != joining; });
    }
    engine.Reacquire();
    if (--writer.waiting_ == 0 && writer.retiring_) {
      resumed_.fetch_add(1);
      WakeSleepers();
    }
  }
}

void CommitQueue::Commit(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, ScopedLock& engine) {
  const std::uint64_t ticket = state_.joining.load(std::memory_order_relaxed);
  Batch& batch = state_.batches[ticket % 2];
  if (batch.used == 0) {
    batch.writer = &writer;
    batch.file = file;
  }
  batch.used += static_cast<std::uint32_t>(length);
  const bool alone = !state_.writing;
  if (alone) TakeBatch();
  // The next line is formed only once EngineLock is left, after this one
  // has joined.
  engine.Release();
  if (alone) return WriteBatch(ticket);
  // Another thread is writing: this line goes with the next write, made by
  // whichever of its batch's threads is handed the batch.
  for (;;) {
    bool turn = false;
    for (int i = 0; i < kLooks && !turn; ++i) {
      if (written_.load(std::memory_order_acquire) > ticket) return;
      turn = lead_.load(std::memory_order_acquire) == ticket;
      if (!turn) Pause();
    }
    if (!turn) {
      Sleep(done_, doneSleepers_, [this, ticket] { return written_.load() > ticket || lead_.load() == ticket; });
      if (written_.load() > ticket) return;
    }
    std::uint64_t expected = ticket;
    if (lead_.compare_exchange_strong(expected, kNoBatch)) return WriteBatch(ticket);
  }
}

void CommitQueue::WriteBatch(std::uint64_t number) {
  // The batch is this thread's until its write has returned.
  Batch& batch = state_.batches[number % 2];
  const std::size_t size = batch.used;
  // The adapter writes all of it or, cutting back what went through, none.
  const long written = adapter::KOVA_Fwrite(batch.file, data_[number % 2], size);
  adapter::KOVA_Fflush(batch.file);
  {
    ScopedLock engine(EngineLock());
    batch.writer->Wrote(size, written >= 0 && static_cast<std::size_t>(written) == size);
    batch.used = 0;
    batch.writer = nullptr;
    batch.file = nullptr;
    if (state_.batches[state_.joining % 2].used > 0) {
      // Lines came meanwhile: one of their threads writes them next, while
      // this one returns.
      lead_.store(TakeBatch());
    } else {
      state_.writing = false;
      if (state_.draining > 0) {
        state_.draining = 0;
        emptied_.fetch_add(1);
      }
    }
    written_.store(number + 1);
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
      writer.retiring_ = writer.waiting_ > 0 || state_.batches[0].writer == &writer ||
                         state_.batches[1].writer == &writer;
      if (!writer.retiring_) return;
      written = written_.load();
      resumed = resumed_.load();
    }
    // Every batch written, and every waiting thread of the writer that goes
    // on, is a change to look at.
    Sleep(quiet_, quietSleepers_,
          [this, written, resumed] { return written_.load() != written || resumed_.load() != resumed; });
  }
}

std::size_t CommitQueue::QueuedBytes() {
  ScopedLock engine(EngineLock());
  return state_.batches[state_.joining % 2].used;
}

void CommitQueue::PrepareFork() { mutex_.lock(); }

void CommitQueue::ParentAfterFork() { mutex_.unlock(); }

void CommitQueue::ChildAfterFork() {
  // The mutex is held by this thread (PrepareFork), and the conditions may
  // count sleepers of the parent: all made anew, in their first state.
  new (&mutex_) std::mutex;
  new (&done_) std::condition_variable;
  new (&quiet_) std::condition_variable;
  doneSleepers_.store(0);
  quietSleepers_.store(0);
  for (Batch& batch : state_.batches) batch = Batch{};
  state_.writing = false;
  state_.draining = 0;
  written_.store(state_.joining.load());
  lead_.store(kNoBatch);
  epoch_.fetch_add(1);
}

}  // namespace velmora::engine
