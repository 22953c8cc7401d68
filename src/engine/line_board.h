// SPDX-License-Identifier: MIT
// The board on which threads that find EngineLock taken leave their lines
// for its holder to write.

#ifndef VELMORA_ENGINE_LINE_BOARD_H
#define VELMORA_ENGINE_LINE_BOARD_H

// Combining. A thread whose line finds EngineLock held forms all of the line
// but its time stamp, pins it to the board and waits. The next thread of
// LogOneWrite to hold the lock takes every line on the board at once, stamps
// them, copies them into one batch of the commit queue, commits them as one,
// and releases their threads together once the write that held them has
// returned. So under contention the lock is taken once a batch rather than
// once a line, and the lock's, the queue's and the writer's cache lines stay
// with one thread for the whole batch.
//
// A line waits for one holder at most: the holder takes every line pinned
// before it took the board. A line it cannot add to the batch (another
// writer's, or one before which the writer's file work is due, or one the
// batch has no room for) it gives back, refused, and that line's thread then
// takes the lock itself with its line first, which nothing can refuse.
//
// A line lives on the stack of its thread, which waits in LogOneWrite until
// it is released, so the board allocates nothing. Threads push lines on by
// compare-and-swap; the holder takes the whole board with one exchange and
// reverses it into the order the lines were pinned in.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmora::engine {

struct PublishedLine {
  enum State : int {
    kPinned,   // on the board
    kTaken,    // taken off it by a holder of EngineLock, which is at it
    kDone,     // written (or dropped, as the writer drops a line it has no file for)
    kRefused,  // given back: its thread writes it itself
  };

  PublishedLine(std::int32_t handle, int level, const char* body, std::size_t length)
      : handle(handle), level(level), body(body), length(length) {}
  PublishedLine(const PublishedLine&) = delete;
  PublishedLine& operator=(const PublishedLine&) = delete;

  const std::int32_t handle;
  const int level;
  const char* const body;  // all of the line after its stamp
  const std::size_t length;
  // The next line on the board; once taken, the next in the order they were
  // pinned, changed only by the holder that took the line.
  PublishedLine* next = nullptr;
  std::atomic<int> state{kPinned};
};

class LineBoard {
 public:
  LineBoard() = default;
  LineBoard(const LineBoard&) = delete;
  LineBoard& operator=(const LineBoard&) = delete;

  void Pin(PublishedLine* line) {
    PublishedLine* top = top_.load(std::memory_order_relaxed);
    do {
      line->next = top;
    } while (!top_.compare_exchange_weak(top, line, std::memory_order_release, std::memory_order_relaxed));
  }
  bool Empty() const { return top_.load(std::memory_order_relaxed) == nullptr; }
  // Every line on the board, first pinned first, each marked taken; null
  // when there is none. Under EngineLock, so that a thread that holds it
  // and finds its line still pinned knows the line is on the board.
  PublishedLine* TakeAll() {
    if (Empty()) return nullptr;
    PublishedLine* line = top_.exchange(nullptr, std::memory_order_acquire);
    PublishedLine* first = nullptr;
    while (line != nullptr) {
      PublishedLine* const next = line->next;
      line->state.store(PublishedLine::kTaken, std::memory_order_relaxed);
      line->next = first;
      first = line;
      line = next;
    }
    return first;
  }
  // In the child of a fork: the lines on the board are those of threads the
  // child does not have.
  void ClearAfterFork() { top_.store(nullptr, std::memory_order_relaxed); }

 private:
  // On a cache line of its own: every contended line pins itself here.
  alignas(64) std::atomic<PublishedLine*> top_{nullptr};
};

}  // namespace velmora::engine

#endif
