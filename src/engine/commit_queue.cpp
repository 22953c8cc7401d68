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
  // Both areas are taken once, so that no line ever allocates.
  for (Batch& batch : batches_) batch.data.reset(new char[kBatchCapacity]);
}

void CommitQueue::Adopt(CommitWriter& writer) const {
  const std::uint32_t epoch = epoch_.load();
  if (writer.epoch_.load() == epoch) return;
  writer.epoch_.store(epoch);
  writer.calls_.store(0);
  writer.retiring_.store(false);
  writer.failed_.store(false);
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
  writing_ = true;
  return joining_.fetch_add(1);
}

bool CommitQueue::Enter(CommitWriter& writer, ScopedLock& engine, ScopedLock* api) {
  Adopt(writer);
  writer.calls_.fetch_add(1);
  for (;;) {
    if (writer.failed_.load() && writer.failed_.exchange(false)) writer.LostWrite();
    if (Idle()) return true;
    // File work waits for an empty queue, and so does every line while a
    // thread waits for one (else a steady stream of lines could keep it
    // waiting for good). Lines of another writer, or a full batch, wait
    // for the batch to go.
    const bool mustEmpty = draining_ > 0 || writer.FileStepsDue();
    const Batch& open = batches_[joining_ % 2];
    const bool room = open.used == 0 || (open.writer == &writer && open.used + kLongestLine <= kBatchCapacity);
    if (!mustEmpty && room) return false;

    if (mustEmpty) ++draining_;
    const std::uint64_t emptied = emptied_.load();
    const std::uint64_t joining = joining_.load();
    engine.Release();
    if (api != nullptr) api->Release();
    if (mustEmpty) {
      Sleep(quiet_, quietSleepers_, [this, emptied] { return emptied_.load() != emptied; });
    } else {
      Sleep(quiet_, quietSleepers_, [this, joining] { return joining_.load() != joining; });
    }
    engine.Reacquire();
  }
}

void CommitQueue::Commit(CommitWriter& writer, adapter::KovaFile* file, std::size_t length, ScopedLock& engine,
                         ScopedLock* api) {
  const std::uint64_t ticket = joining_.load();
  Batch& batch = batches_[ticket % 2];
  if (batch.used == 0) {
    batch.writer = &writer;
    batch.file = file;
  }
  batch.used += length;
  const bool alone = !writing_;
  if (alone) TakeBatch();
  // The next line is formed only once EngineLock is left, after this one
  // has joined.
  engine.Release();
  if (api != nullptr) api->Release();
  if (alone) {
    WriteBatch(ticket);
    return EndCall(writer);
  }
  // Another thread is writing: this line goes with the next write, made by
  // whichever of its batch's threads is handed the batch.
  for (;;) {
    bool turn = false;
    for (int i = 0; i < kLooks && !turn; ++i) {
      if (written_.load(std::memory_order_acquire) > ticket) return EndCall(writer);
      turn = lead_.load(std::memory_order_acquire) == ticket;
      if (!turn) Pause();
    }
    if (!turn) {
      Sleep(done_, doneSleepers_, [this, ticket] { return written_.load() > ticket || lead_.load() == ticket; });
      if (written_.load() > ticket) return EndCall(writer);
    }
    std::uint64_t expected = ticket;
    if (lead_.compare_exchange_strong(expected, kNoBatch)) {
      WriteBatch(ticket);
      return EndCall(writer);
    }
  }
}

void CommitQueue::WriteBatch(std::uint64_t number) {
  Batch& batch = batches_[number % 2];
  // The adapter writes all of it or, cutting back what went through, none.
  const long written = adapter::KOVA_Fwrite(batch.file, batch.data.get(), batch.used);
  adapter::KOVA_Fflush(batch.file);
  if (written < 0 || static_cast<std::size_t>(written) != batch.used) batch.writer->failed_.store(true);
  {
    ScopedLock engine(EngineLock());
    batch.used = 0;
    batch.writer = nullptr;
    batch.file = nullptr;
    if (batches_[joining_ % 2].used > 0) {
      // Lines came meanwhile: one of their threads writes them next, while
      // this one returns.
      lead_.store(TakeBatch());
    } else {
      writing_ = false;
      if (draining_ > 0) {
        draining_ = 0;
        emptied_.fetch_add(1);
      }
    }
    written_.store(number + 1);
  }
  WakeSleepers();
}

void CommitQueue::EndCall(CommitWriter& writer) {
  if (writer.calls_.fetch_sub(1) == 1 && writer.retiring_.load()) WakeSleepers();
}

void CommitQueue::Leave(CommitWriter& writer) { EndCall(writer); }

void CommitQueue::Retire(CommitWriter& writer) {
  Adopt(writer);
  if (writer.calls_.load() == 0) return;
  // Set before the calls are looked at, and each call looks at it after it
  // has ended: one of the two sees the other.
  writer.retiring_.store(true);
  Sleep(quiet_, quietSleepers_, [&writer] { return writer.calls_.load() == 0; });
  writer.retiring_.store(false);
}

std::size_t CommitQueue::QueuedBytes() {
  ScopedLock engine(EngineLock());
  return batches_[joining_ % 2].used;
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
  for (Batch& batch : batches_) {
    batch.used = 0;
    batch.writer = nullptr;
    batch.file = nullptr;
  }
  writing_ = false;
  draining_ = 0;
  written_.store(joining_.load());
  lead_.store(kNoBatch);
  epoch_.fetch_add(1);
}

}  // namespace velmora::engine
