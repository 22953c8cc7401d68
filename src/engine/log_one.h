// SPDX-License-Identifier: MIT
// The writer interface (LogOne) that the registry, tracing and the facade
// call; LogOneImpl is its implementation.

#ifndef VELMORA_ENGINE_LOG_ONE_H
#define VELMORA_ENGINE_LOG_ONE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace velmora::engine {

class ScopedLock;
struct PublishedLine;

// The writer interface. The order of the operations is fixed (new ones come
// last); LogOneImpl is its only implementation. Texts are terminated ANSI byte strings; a wide
// format is a terminated wchar_t string.
class LogOne {
 public:
  virtual void WPrintf(const char* tag, const char* function, const char* file, int line, int level,
                       const wchar_t* format, ...) = 0;
  virtual void Printf(const char* tag, const char* function, const char* file, int line, int level, const char* format,
                      ...) __attribute__((format(printf, 7, 8))) = 0;
  virtual void VWPrintf(const char* tag, const char* function, const char* file, int line, int level,
                        const wchar_t* format, std::va_list args) = 0;
  // False when the message was not written for its length alone: its
  // level is written, but the formatted message does not fit one line.
  virtual bool VPrintf(const char* tag, const char* function, const char* file, int line, int level, const char* format,
                       std::va_list args) __attribute__((format(printf, 7, 0))) = 0;
  virtual void Trace(const char* tag, const char* function, const char* file, int line, bool enter) = 0;
  virtual ~LogOne() = default;
  virtual void Disable() = 0;
  virtual void Enable() = 0;
  virtual void SetMaxFileSizeKB(std::int32_t kib) = 0;
  virtual void SetBackupCount(std::int32_t count) = 0;
  virtual void Flush() = 0;
  virtual void SetLevel(std::int32_t threshold) = 0;
  virtual void SetLabel(const char* text) = 0;
  virtual void SetOutputFlags(std::int32_t flags) = 0;
  // One message whose text is given with its length (no format): the line
  // path of the facade. The printf-style operations above end in it.
  // `engine` is the caller's hold on EngineLock, entered once, which the
  // call then uses (and leaves once the line has joined the writes to come,
  // so that other threads' lines can join the same write meanwhile); null
  // when the caller holds none.
  virtual void PrintText(const char* tag, const char* function, const char* file, int line, int level, const char* text,
                         std::size_t length, ScopedLock* engine) = 0;
  // Lines of this writer with all but their time stamp formed already (by
  // LogOneImpl::FormBody, outside EngineLock), taken off the line board
  // (line_board.h), in the order they were pinned: the first and each
  // later one that can go with it are stamped as they join the writes to
  // come, in one commit, and released once written; the others are given
  // back. Every line of the list ends done or refused. `engine` as for
  // PrintText.
  virtual void PrintBodies(PublishedLine* lines, ScopedLock* engine) = 0;
  // The time trigger of rotation, besides the size limit: a rotation is due
  // at `atMinute` minutes past local midnight and every `intervalMinutes`
  // after it through the day, times of the wall clock (archive/schedule.h,
  // LastBoundary, tells what they are on the days daylight saving starts
  // and ends); an interval of 0 rotates by size only.
  virtual void SetRotation(std::int32_t intervalMinutes, std::int32_t atMinute) = 0;
  // Archives older than this many minutes, by the time their files record,
  // are removed besides those beyond the backup count; 0 keeps them by count
  // only.
  virtual void SetMaxAge(std::int64_t minutes) = 0;
  // A line of the library's own about the log (a settings change, say):
  // written at `level` whatever the threshold, unless the log is off (a
  // negative threshold) or paused. `length` bytes of `text` are its message
  // part; the caller holds no EngineLock.
  virtual void PrintNote(int level, const char* text, std::size_t length) = 0;
};

}  // namespace velmora::engine

#endif
