#include "engine/commit_queue.h"

#include <cstring>
#include <new>

namespace velmora::engine {

CommitQueue& CommitQueue::Get() {
  static CommitQueue* const queue = new CommitQueue;
  return *queue;
}

CommitQueue::CommitQueue() {
  // Both areas are taken once, so that no line ever allocates.
  for (Batch& batch : batches_) batch.data.reset(new char[kBatchCapacity]);
}

void CommitQueue::Adopt(CommitWriter& writer) const {
  if (writer.epoch_ == epoch_) return;
  writer.epoch_ = epoch_;
  writer.calls_ = 0;
  writer.retiring_ = false;
  writer.failed_ = false;
}

template <typename Ready>
void CommitQueue::WaitQuietly(std::unique_lock<std::mutex>& lock, Ready ready) {
  ++quietWaiters_;
  quiet_.wait(lock, ready);
  --quietWaiters_;
}

bool CommitQueue::Enter(CommitWriter& writer, ScopedLock& engine, ScopedLock* api) {
  std::unique_lock<std::mutex> lock(mutex_);
  Adopt(writer);
  ++writer.calls_;
  for (;;) {
    if (writer.failed_) {
      writer.failed_ = false;
      writer.LostWrite();
    }
    if (Idle()) return true;
    // File work waits for an empty queue, and so does every line while a
    // thread waits for one (else a steady stream of lines could keep it
    // waiting for good). Lines of another writer, or a full batch, wait
    // for the batch to go.
    const bool mustEmpty = draining_ > 0 || writer.FileStepsDue();
    const Batch& open = batches_[joining_ % 2];
    const bool room = open.used == 0 || (open.writer == &writer && open.used + kLongestLine <= kBatchCapacity);
    if (!mustEmpty && room) return false;

    engine.Release();
    if (api != nullptr) api->Release();
    if (mustEmpty) {
      ++draining_;
      const std::uint64_t emptied = emptied_;
      WaitQuietly(lock, [this, emptied] { return emptied_ != emptied; });
    } else {
      const std::uint64_t joining = joining_;
      WaitQuietly(lock, [this, joining] { return joining_ != joining || Idle(); });
    }
    // EngineLock comes before the queue's mutex.
    lock.unlock();
    engine.Reacquire();
    lock.lock();
  }
}

void CommitQueue::Commit(CommitWriter& writer, adapter::KovaFile* file, const char* line, std::size_t length,
                         ScopedLock& engine, ScopedLock* api) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t ticket = joining_;
  Batch& batch = batches_[ticket % 2];
  if (batch.used == 0) {
    batch.writer = &writer;
    batch.file = file;
  }
  std::memcpy(batch.data.get() + batch.used, line, length);
  batch.used += length;
  // The next line is formed only once EngineLock is left, after this one
  // has joined.
  engine.Release();
  if (api != nullptr) api->Release();
  for (;;) {
    if (written_ > ticket) break;
    if (!writing_ && joining_ == ticket) {
      WriteBatch(lock);
      break;
    }
    batch.done.wait(lock);
  }
  EndCall(writer);
}

void CommitQueue::WriteBatch(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t number = joining_++;
  Batch& batch = batches_[number % 2];
  writing_ = true;
  if (quietWaiters_ > 0) quiet_.notify_all();  // lines that found no room
  lock.unlock();
  // The adapter writes all of it or, cutting back what went through, none.
  const long written = adapter::KOVA_Fwrite(batch.file, batch.data.get(), batch.used);
  adapter::KOVA_Fflush(batch.file);
  lock.lock();
  if (written < 0 || static_cast<std::size_t>(written) != batch.used) batch.writer->failed_ = true;
  batch.used = 0;
  batch.writer = nullptr;
  batch.file = nullptr;
  written_ = number + 1;
  writing_ = false;
  batch.done.notify_all();
  // One of the next batch's threads writes it; with none, the queue is
  // empty, which threads waiting for that learn.
  Batch& next = batches_[joining_ % 2];
  if (next.used > 0) {
    next.done.notify_one();
  } else if (draining_ > 0) {
    draining_ = 0;
    ++emptied_;
  }
  if (quietWaiters_ > 0) quiet_.notify_all();
}

void CommitQueue::EndCall(CommitWriter& writer) {
  --writer.calls_;
  if (writer.calls_ == 0 && writer.retiring_ && quietWaiters_ > 0) quiet_.notify_all();
}

void CommitQueue::Leave(CommitWriter& writer) {
  std::lock_guard<std::mutex> lock(mutex_);
  EndCall(writer);
}

void CommitQueue::Retire(CommitWriter& writer) {
  std::unique_lock<std::mutex> lock(mutex_);
  Adopt(writer);
  if (writer.calls_ == 0) return;
  writer.retiring_ = true;
  WaitQuietly(lock, [&writer] { return writer.calls_ == 0; });
  writer.retiring_ = false;
}

std::size_t CommitQueue::QueuedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_[joining_ % 2].used;
}

void CommitQueue::PrepareFork() { mutex_.lock(); }

void CommitQueue::ParentAfterFork() { mutex_.unlock(); }

void CommitQueue::ChildAfterFork() {
  // The mutex is held by this thread (PrepareFork), and the conditions may
  // count waiters of the parent: all made anew, in their first state.
  new (&mutex_) std::mutex;
  new (&quiet_) std::condition_variable;
  quietWaiters_ = 0;
  for (Batch& batch : batches_) {
    new (&batch.done) std::condition_variable;
    batch.used = 0;
    batch.writer = nullptr;
    batch.file = nullptr;
  }
  written_ = joining_;
  writing_ = false;
  draining_ = 0;
  ++epoch_;
}

}  // namespace velmora::engine
