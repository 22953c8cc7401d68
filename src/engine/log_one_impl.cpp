// SPDX-License-Identifier: MIT
// The file writer (log_one_impl.h): where the file lives, the header, the
// line prefix and the zone stamp, the once-a-second live-file check, the
// write step through the commit queue, trace lines and wide output.

#include "engine/log_one_impl.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "adapter/crash.h"
#include "archive/archive.h"
#include "archive/live_file.h"
#include "archive/log_archives.h"
#include "engine/crash_report.h"
#include "engine/line_board.h"
#include "engine/location.h"
#include "engine/lock.h"
#include "engine/registry.h"
#include "engine/trace.h"
#include "util/bounded.h"
#include "util/fixed_text.h"
#include "util/log_text.h"

namespace velmora::engine {

namespace {

using adapter::KovaFile;
using text::CopyBounded;
using text::FormatBounded;
using text::VFormatBounded;

constexpr const char* kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
constexpr std::size_t kLevelLengths[] = {5, 4, 4, 5};
constexpr int kLevelCount = 4;

// The length of a level's name: known for those of LevelName.
[[gnu::always_inline]] inline std::size_t LevelLength(const char* name) {
  for (int level = 0; level < kLevelCount; ++level) {
    if (name == kLevelNames[level]) return kLevelLengths[level];
  }
  return std::strlen(name);
}

constexpr std::size_t kStampSize = 64;

// How often EndsInsideALine looks at a file's end that another writer keeps
// moving before it takes the end as it is.
constexpr int kEndLooks = 20;

// Fixed texts of the lines the writer forms: the word before the text of a
// wide message, and the two kinds of trace line (the header line's are in
// util/log_text.h). They are part of the log format as readers and tools
// match it and must stay exactly as they are.
using text::kHeaderBeginTime;
using text::kHeaderFormat;
constexpr char kWideContent[] = "Content:";
constexpr char kTraceEnter[] = "Enter";
constexpr char kTraceLeave[] = "Leave";

// "%d" of `value` into out, two digits at a time from a table; the count
// of its bytes. Writes 16 bytes (the rest is for the caller to overwrite).
[[gnu::always_inline]] inline std::size_t PutDecimal(char* out, int value) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // Formed from the end of an area of its own, then moved to the front.
  char area[32];
  char* const end = area + 16;
  char* q = end;
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (value < 0) magnitude = 0u - magnitude;
  while (magnitude >= 100) {
    const std::uint32_t pair = magnitude % 100 * 2;
    magnitude /= 100;
    q -= 2;
    q[0] = kPairs[pair];
    q[1] = kPairs[pair + 1];
  }
  if (magnitude >= 10) {
    q -= 2;
    q[0] = kPairs[magnitude * 2];
    q[1] = kPairs[magnitude * 2 + 1];
  } else {
    *--q = static_cast<char>('0' + magnitude);
  }
  if (value < 0) *--q = '-';
  // 16 bytes from where the text starts stay inside the area.
  std::memcpy(out, q, 16);
  return static_cast<std::size_t>(end - q);
}

// Appends texts and numbers to a bounded area with the rule of FormatBounded:
// Finish gives the length, or -1 (and an empty text) when they did not fit.
class PieceWriter {
 public:
  // Appends after the first `used` bytes of out.
  PieceWriter(char* out, std::size_t size, std::size_t used = 0) : out_(out), size_(size), used_(used) {}
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void Add(const char* text, std::size_t length) {
    if (!fits_ || length >= size_ - used_) {
      fits_ = false;
      return;
    }
    std::memcpy(out_ + used_, text, length);
    used_ += length;
  }
  // As "%d" prints it.
  void AddDecimal(int value) {
    char digits[16];
    Add(digits, PutDecimal(digits, value));
  }
  int Finish() {
    if (size_ == 0) return -1;
    if (!fits_) {
      out_[0] = '\0';
      return -1;
    }
    out_[used_] = '\0';
    return static_cast<int>(used_);
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t used_;
  bool fits_ = true;
};

// Messages formed from a caller's format are formed in an area of this size
// on the stack; longer ones in a heap block of the line buffer's size.
constexpr std::size_t kFormatArea = 512;

// The last component of a source path, the text after its last "\\" or "/"
// (the rule of SplitPath), found in place; its length in `length`. The C
// library searches for each separator many bytes at a time.
const char* LastComponent(const char* path, std::size_t* length) {
  const char* const slash = std::strrchr(path, '/');
  const char* const backslash = std::strrchr(path, '\\');
  const char* const last = slash > backslash ? slash : backslash;
  const char* const name = last != nullptr ? last + 1 : path;
  *length = std::strlen(name);
  return name;
}

// "[P=<pid>, T=<tid>]" of the calling thread, formed once per thread. While
// the ids are the system's own they are kept until a fork (a child's thread
// has new ones); ids a test set are read at every line and the text formed
// again when they read differently.
struct IdsText {
  std::uint64_t pid;
  std::uint64_t tid;
  unsigned forkGeneration;
  bool kept = false;
  int length = -1;
  char text[64];
};

const IdsText& CurrentIds() {
  // A thread that logs gets the crash report's alternate stack (a flag test
  // once it has it, nothing without the report).
  adapter::PrepareThreadForCrash();
  const unsigned generation = ForkGeneration();
  const bool system = adapter::SystemIdsInPlace();
  // The thread's copy is looked up after the calls: each lookup of a
  // thread-local of a shared library is a call of its own.
  thread_local IdsText t_ids;
  IdsText& ids = t_ids;
  if (ids.kept && system && ids.forkGeneration == generation) return ids;
  const std::uint64_t pid = adapter::CurrentProcessId();
  const std::uint64_t tid = adapter::CurrentThreadId();
  if (ids.length < 0 || ids.pid != pid || ids.tid != tid) {
    ids.pid = pid;
    ids.tid = tid;
    ids.length = FormatBounded(ids.text, sizeof ids.text, "[P=%" PRIu64 ", T=%" PRIu64 "]", pid, tid);
  }
  ids.forkGeneration = generation;
  ids.kept = system && ids.length >= 0;
  return ids;
}

// Copies `length` bytes that are known to be few (a level, a file name, a
// function) without a call: two overlapping loads and stores read and write
// only the bytes given. Longer texts go to memcpy.
[[gnu::always_inline]] inline char* PutShort(char* out, const char* text, std::size_t length) {
  if (length >= 8 && length <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + length - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + length - 8, &tail, 8);
  } else if (length >= 4 && length < 8) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, text, 4);
    std::memcpy(&tail, text + length - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + length - 4, &tail, 4);
  } else if (length < 4) {
    for (std::size_t i = 0; i < length; ++i) out[i] = text[i];
  } else {
    std::memcpy(out, text, length);
  }
  return out + length;
}

// What a line's area has beyond the line for the fixed copies of
// PutLineTail (the digits, the ids), which write past what they keep.
constexpr std::size_t kCopySlack = 64;

// A line after its zone stamp: "[<level>]", "[][][<tag>]" with a tag,
// "[<file>:<line> <function>]", the ids, "[<text>]\r\n" and a NUL, after
// the first `used` bytes of out. Every piece is measured first, so that the
// area is checked once and the pieces are then plain copies: the bytes of
// "[%s][%s:%d %s]%s[%s]\r\n" (or with the tag) at a fraction of its cost.
// The line's length, or -1 (and an empty text) when it does not fit.
// Inlined into both callers, so that the writer's state stays in registers
// on every line.
[[gnu::always_inline]] inline int PutLineTail(char* out, std::size_t size, std::size_t used, const char* tag,
                                              const char* levelName, const char* name, std::size_t nameLength, int line,
                                              const char* function, const IdsText& ids, const char* text,
                                              std::size_t length) {
  const std::size_t levelLength = LevelLength(levelName);
  const std::size_t tagLength = tag[0] != '\0' ? std::strlen(tag) : 0;
  const std::size_t functionLength = std::strlen(function);
  char digits[16];
  const std::size_t digitsLength = PutDecimal(digits, line);
  const std::size_t idsLength = static_cast<std::size_t>(ids.length);
  // Each piece on its own is smaller than any area, so the sum cannot wrap.
  const bool measurable = tagLength < size && functionLength < size && length < size;
  const std::size_t total = used + 1 + levelLength + (tagLength > 0 ? 6 + tagLength : 0) + 2 + nameLength + 1 +
                            digitsLength + 1 + functionLength + 1 + idsLength + 1 + length + 3;
  if (!measurable || total >= size) {
    if (size > 0) out[0] = '\0';
    return -1;
  }
  char* p = out + used;
  if (total + kCopySlack > size) {
    // At the end of the area: exact copies.
    *p++ = '[';
    std::memcpy(p, levelName, levelLength);
    p += levelLength;
    if (tagLength > 0) {
      std::memcpy(p, "][][][", 6);
      p += 6;
      std::memcpy(p, tag, tagLength);
      p += tagLength;
    }
    std::memcpy(p, "][", 2);
    p += 2;
    std::memcpy(p, name, nameLength);
    p += nameLength;
    *p++ = ':';
    std::memcpy(p, digits, digitsLength);
    p += digitsLength;
    *p++ = ' ';
    std::memcpy(p, function, functionLength);
    p += functionLength;
    *p++ = ']';
    std::memcpy(p, ids.text, idsLength);
    p += idsLength;
  } else {
    // The same bytes; what is known to be short without calls, and the
    // digits and the ids as their whole areas (the next pieces overwrite the
    // rest).
    *p++ = '[';
    p = PutShort(p, levelName, levelLength);
    if (tagLength > 0) {
      std::memcpy(p, "][][][", 6);
      p = PutShort(p + 6, tag, tagLength);
    }
    std::memcpy(p, "][", 2);
    p = PutShort(p + 2, name, nameLength);
    *p++ = ':';
    std::memcpy(p, digits, sizeof digits);
    p += digitsLength;
    *p++ = ' ';
    p = PutShort(p, function, functionLength);
    *p++ = ']';
    std::memcpy(p, ids.text, sizeof ids.text);
    p += idsLength;
  }
  *p++ = '[';
  std::memcpy(p, text, length);
  p += length;
  std::memcpy(p, "]\r\n", 3);
  p += 3;
  *p = '\0';
  return static_cast<int>(p - out);
}

// The prefix after the zone stamp: "[%s][%s:%d %s]", or "[%s][][][%s][%s:%d
// %s]" with a tag, put together piece by piece: the same bytes as the
// format, at a fraction of its cost on every line.
// Inlined into both callers, so that the writer's state stays in registers
// on every line.
[[gnu::always_inline]] inline void AddPrefixTail(PieceWriter& piece, const char* tag, const char* levelName,
                                                 const char* name, std::size_t nameLength, int line,
                                                 const char* function) {
  piece.Add("[", 1);
  piece.Add(levelName);
  if (tag[0] != '\0') {
    piece.Add("][][][", 6);
    piece.Add(tag);
  }
  piece.Add("][", 2);
  piece.Add(name, nameLength);
  piece.Add(":", 1);
  piece.AddDecimal(line);
  piece.Add(" ", 1);
  piece.Add(function);
  piece.Add("]", 1);
}

}  // namespace

std::int64_t LogOneImpl::CurrentSecond() {
  adapter::LocalTime t{};
  adapter::GetLocalTime(&t);
  return adapter::SecondNumber(t);
}

const char* LogOneImpl::LevelName(int level) {
  return level >= 0 && level < kLevelCount ? kLevelNames[level] : nullptr;
}

LogOneImpl::LogOneImpl() : lineBuffer_(new char[kLineBufferSize]()) {
  WatchForks();
  forkGeneration_ = ForkGeneration();
}

LogOneImpl::LogOneImpl(const char* fileArgument) : LogOneImpl() {
  ResolveLocation(fileArgument, logDirectory_, fileName_);
}

LogOneImpl::~LogOneImpl() {
  // Calls still inside the write step (a line queued or being written, a
  // thread waiting for its turn) finish first; they may need EngineLock, so
  // the caller does not hold it here unless no call can be inside.
  CommitQueue::Get().Retire(*this);
  ScopedLock lock(EngineLock());
  CloseFile();
  ForgetCrashWriter(this);
  CloseLogDirectory();
  lineBuffer_.reset();
}

void LogOneImpl::PrepareFile() {
  if (KovaFile* file = logFile_.load(std::memory_order_acquire)) {
    RotateIfDue(file);
  } else {
    OpenWithHeader();
  }
}

bool LogOneImpl::VPrintf(const char* tag, const char* function, const char* file, int line, int level,
                         const char* format, std::va_list args) {
  if (!EngineAlive() || format == nullptr || IsPaused()) return true;
  return WriteFormatted(tag, function, file, line, level, format, args);
}

void LogOneImpl::Printf(const char* tag, const char* function, const char* file, int line, int level,
                        const char* format, ...) {
  if (!EngineAlive() || tag == nullptr || function == nullptr || file == nullptr) return;
  if (format == nullptr || IsPaused()) return;
  std::va_list args;
  va_start(args, format);
  WriteFormatted(tag, function, file, line, level, format, args);
  va_end(args);
}

void LogOneImpl::PrintText(const char* tag, const char* function, const char* file, int line, int level,
                           const char* text, std::size_t length, ScopedLock* engine) {
  if (!EngineAlive() || text == nullptr || IsPaused()) return;
  LineStep step(*this, engine);
  WriteMessage(step, tag, function, file, line, level, text, length);
}

void LogOneImpl::PrintBodies(PublishedLine* lines, ScopedLock* engine) {
  CommitQueue& queue = CommitQueue::Get();
  // Sets the state of every line from `from` on. A line is not touched once
  // its state is set: its thread may go on then.
  const auto end = [&queue](PublishedLine* from, PublishedLine::State state) {
    for (PublishedLine *line = from, *next = nullptr; line != nullptr; line = next) {
      next = line->next;
      line->state.store(state);
    }
    queue.Released();
  };
  if (!EngineAlive() || IsPaused()) return end(lines, PublishedLine::kDone);
  LineStep step(*this, engine);
  // The tests of WriteMessage and FormatPrefix, in their order, on the
  // writer as the file work left it.
  if ((OutputFlags() & kOutputToFile) == 0 || OpenFile() == nullptr) return end(lines, PublishedLine::kDone);
  char* const area = step.Area();
  const std::size_t room = step.Room();
  // One stamp for every line of the commit: they join the file's order
  // together, now.
  int stamp = 0;
  std::size_t used = 0;
  std::uint32_t count = 0;
  long pending = 0;
  // The lines that go with the commit, in their order.
  PublishedLine* joined = nullptr;
  PublishedLine** tail = &joined;
  PublishedLine* line = lines;
  for (PublishedLine* next = nullptr; line != nullptr; line = next) {
    next = line->next;
    if (line->level > LevelThreshold() || LevelName(line->level) == nullptr) {
      line->state.store(PublishedLine::kDone);
      continue;
    }
    if (count == 0) {
      // The first line's step has run the file work it needed, and the
      // area has room for one whole line.
      stamp = FormatZoneStamp(area, kLineBufferSize);
      if (stamp <= 0) break;
      if (static_cast<std::size_t>(stamp) + line->length >= kLineBufferSize) {
        line->state.store(PublishedLine::kDone);
        continue;
      }
      pending = step.Pending();
    } else {
      // A later line, as if it joined on its own: not once file work is due
      // before it (a rotation at the size limit, say), nor past the batch.
      if (used + static_cast<std::size_t>(stamp) + line->length > room) break;
      if (FileStepsDueNow(pending < 0 ? -1 : pending + static_cast<long>(used))) break;
      std::memcpy(area + used, area, static_cast<std::size_t>(stamp));
    }
    std::memcpy(area + used + static_cast<std::size_t>(stamp), line->body, line->length);
    used += static_cast<std::size_t>(stamp) + line->length;
    ++count;
    *tail = line;
    tail = &line->next;
  }
  *tail = nullptr;
  // What does not go with the commit is given back, to be written after it
  // (or dropped, when not even the first line could be stamped).
  if (line != nullptr) end(line, count == 0 ? PublishedLine::kDone : PublishedLine::kRefused);
  // Lines dropped in the loop may have threads asleep for them.
  if (count == 0) return queue.Released();
  step.Commit(static_cast<int>(used), count);
  end(joined, PublishedLine::kDone);
}

bool LogOneImpl::WriteFormatted(const char* tag, const char* function, const char* file, int line, int level,
                                const char* format, std::va_list args) {
  // The caller's format is applied before the write step, outside
  // EngineLock. Nothing is formatted for a message that would be dropped,
  // and the message part, "[" + the caller's format applied to its
  // arguments + "]", needs a bracketed format that itself fits the line
  // buffer; the file work runs all the same.
  char area[kFormatArea];
  std::unique_ptr<char[]> block;
  const char* text = nullptr;
  std::size_t size = 0;
  if (tag != nullptr && function != nullptr && file != nullptr && format != nullptr && level <= LevelThreshold() &&
      LevelName(level) != nullptr && std::strlen(format) + 2 < kLineBufferSize) {
    std::va_list first;
    va_copy(first, args);
    int length = VFormatBounded(area, sizeof area, format, first);
    va_end(first);
    text = area;
    if (length < 0) {
      block.reset(new (std::nothrow) char[kLineBufferSize]);
      length = block == nullptr ? -1 : VFormatBounded(block.get(), kLineBufferSize, format, args);
      text = block.get();
    }
    if (length < 0) {
      text = nullptr;
    } else {
      // A NUL that the format put into the text ("%c" of 0) ends the
      // message, so that the line still gets its end.
      size = static_cast<std::size_t>(length);
      if (const void* nul = std::memchr(text, '\0', size))
        size = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    }
  }
  LineStep step(*this, nullptr);
  if (text != nullptr) return WriteMessage(step, tag, function, file, line, level, text, size);
  // Not formatted: for its level, a null text, or its length.
  return tag == nullptr || function == nullptr || file == nullptr || format == nullptr || level > LevelThreshold() ||
         LevelName(level) == nullptr;
}

inline bool LogOneImpl::WriteMessage(LineStep& step, const char* tag, const char* function, const char* file, int line,
                                     int level, const char* text, std::size_t length) {
  if (tag == nullptr || function == nullptr || file == nullptr || text == nullptr) return true;
  if (level > LevelThreshold()) return true;
  const char* levelName = LevelName(level);
  if (levelName == nullptr) return true;
  // Two steps: the line is formed whole, then its bytes go to the file.
  const int n = ComposeLine(tag, levelName, function, file, line, text, length, step.Area(), kLineBufferSize);
  if (n > 0 && (OutputFlags() & kOutputToFile) != 0) step.Commit(n);
  return n > 0;
}

inline LogOneImpl::LineStep::LineStep(LogOneImpl& writer, ScopedLock* engine)
    : writer_(writer), engine_(engine != nullptr ? *engine : own_.emplace(EngineLock())), queue_(CommitQueue::Get()) {
  CommitQueue& queue = queue_;
  const bool empty = queue.Enter(writer, engine_);
  // What the file work hands on to the stamp is for this step's line only.
  writer.clockHanded_ = false;
  if (!empty) return;
  // Nothing is queued or being written: what was written counts into the
  // file's size, and the file work may run (only what is due runs, and
  // PrepareFile does nothing else).
  const long settled = queue.Settle(writer);
  writer.fileSize_ = settled < 0 || writer.fileSize_ < 0 ? -1 : writer.fileSize_ + settled;
  if (writer.FileStepsDueNow(0)) writer.PrepareFile();
  // After a failed write the size is asked of the file once, here, rather
  // than at every line until the next check.
  if (writer.fileSize_ < 0 && writer.OpenFile() != nullptr) writer.fileSize_ = adapter::KOVA_Fsize(writer.OpenFile());
}

inline void LogOneImpl::LineStep::Commit(int length, std::uint32_t lines) {
  KovaFile* file = writer_.OpenFile();
  if (committed_ || file == nullptr || length < 1) return;
  committed_ = true;
  queue_.Commit(writer_, file, static_cast<std::size_t>(length), place_, engine_, lines);
}

bool LogOneImpl::FileStepsDue(long pending) const { return FileStepsDueNow(pending); }

inline bool LogOneImpl::FileStepsDueNow(long pending) const {
  // The open step, the check of the live name once a second, a size that is
  // not known, and a file opened before a fork (the child opens its own):
  // PrepareFile looks.
  if (OpenFile() == nullptr || adapter::MonotonicSeconds() != checkedAt_ || fileSize_ < 0 || pending < 0) return true;
  if (forkGeneration_ != ForkGeneration()) return true;
  // The rotation test of archive::RotateIfDue, on the size the file has
  // once what is on its way is in: due at the limit, unless the name has no
  // extension or the rotation was put off in this very second. And before
  // every line while a boundary of the time trigger is close.
  if (fileSize_ + pending < MaxFileSize() || std::strchr(fileName_, '.') == nullptr) return rotation_.boundaryNear;
  const std::int64_t putOff = rotation_.postponedAt;
  return rotation_.boundaryNear || putOff == 0 || CurrentSecond() != putOff;
}

int LogOneImpl::FormLine(const char* tag, const char* levelName, const char* function, const char* file, int line,
                         const char* text, std::size_t length, char* output, std::size_t size) const {
  return ComposeLine(tag, levelName, function, file, line, text, length, output, size);
}

inline int LogOneImpl::ComposeLine(const char* tag, const char* levelName, const char* function, const char* file,
                                   int line, const char* text, std::size_t length, char* output,
                                   std::size_t size) const {
  // The tests of FormatPrefix, in its order, then the stamp straight into
  // the line.
  if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || output == nullptr) return -1;
  const std::int32_t flags = OutputFlags();
  if (!(((flags & kOutputToFile) != 0 && OpenFile() != nullptr) || (flags & kOutputPrefixAlways) != 0)) return -1;
  std::size_t nameLength = 0;
  const char* name = LastComponent(file, &nameLength);
  if (nameLength == 0 || nameLength >= kPathSize) return -1;
  const int stamp = FormatZoneStamp(output, size);
  if (stamp <= 0) return -1;
  const IdsText& ids = CurrentIds();
  if (ids.length < 0) return -1;
  return PutLineTail(output, size, static_cast<std::size_t>(stamp), tag, levelName, name, nameLength, line, function,
                     ids, text, length);
}

int LogOneImpl::FormBody(const char* tag, const char* levelName, const char* function, const char* file, int line,
                         const char* text, std::size_t length, char* output, std::size_t size) {
  if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || text == nullptr) return 0;
  std::size_t nameLength = 0;
  const char* name = LastComponent(file, &nameLength);
  if (nameLength == 0 || nameLength >= kPathSize) return 0;
  const IdsText& ids = CurrentIds();
  if (ids.length < 0) return -1;
  return PutLineTail(output, size, 0, tag, levelName, name, nameLength, line, function, ids, text, length);
}

int LogOneImpl::FormatPrefix(const char* tag, const char* levelName, const char* function, const char* file, int line,
                             char* output, std::size_t size) const {
  if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || output == nullptr) return 0;
  const std::int32_t flags = OutputFlags();
  if (!(((flags & kOutputToFile) != 0 && OpenFile() != nullptr) || (flags & kOutputPrefixAlways) != 0)) return 0;

  std::size_t nameLength = 0;
  const char* name = LastComponent(file, &nameLength);
  if (nameLength == 0 || nameLength >= kPathSize) return 0;

  text::PathText zoneStamp;
  const int stampLength = FormatZoneStamp(zoneStamp.data(), text::PathText::kCapacity);
  if (stampLength <= 0) return 0;

  PieceWriter prefix(output, size);
  prefix.Add(zoneStamp.c_str(), static_cast<std::size_t>(stampLength));
  AddPrefixTail(prefix, tag, levelName, name, nameLength, line, function);
  return prefix.Finish();
}

bool LogOneImpl::RebuildStamp(const adapter::LocalTime& now, int zone) const {
  SecondStamp& cache = secondStamp_;
  cache.valid = false;
  cache.wallSecond = -1;
  const int length =
      FormatBounded(cache.text, sizeof cache.text, "[%d-%02d-%02d %02d:%02d:%02d.%03d%03d:%02d]", now.year, now.month,
                    now.day, now.hour, now.minute, now.second, now.millisecond, zone / 60, std::abs(zone % 60));
  if (length < 0) return false;
  // The milliseconds follow the first "." (the year has none).
  const void* dot = std::memchr(cache.text, '.', static_cast<std::size_t>(length));
  if (dot == nullptr) return false;
  std::memset(cache.text + length, 0, sizeof cache.text - static_cast<std::size_t>(length));
  cache.length = length;
  cache.millisecondAt = static_cast<int>(static_cast<const char*>(dot) - cache.text) + 1;
  cache.millisecond = now.millisecond;
  cache.second = now;
  cache.zone = zone;
  cache.valid = true;
  PublishCrashZone(zone);
  return true;
}

inline int LogOneImpl::CopyStamp(int millisecond, char* output, std::size_t size) const {
  SecondStamp& cache = secondStamp_;
  if (millisecond != cache.millisecond) {
    char* digits = cache.text + cache.millisecondAt;
    digits[0] = static_cast<char>('0' + millisecond / 100);
    digits[1] = static_cast<char>('0' + millisecond / 10 % 10);
    digits[2] = static_cast<char>('0' + millisecond % 10);
    cache.millisecond = millisecond;
  }
  const std::size_t length = static_cast<std::size_t>(cache.length);
  if (length >= size) {
    if (size > 0) output[0] = '\0';
    return -1;
  }
  // The whole area in one fixed copy where the output has room for it (the
  // rest of the line overwrites what follows the stamp's NUL).
  std::memcpy(output, cache.text, size >= sizeof cache.text ? sizeof cache.text : length + 1);
  return static_cast<int>(length);
}

inline int LogOneImpl::FormatZoneStamp(char* output, std::size_t size) const {
  // The system's clock: one reading a line; the local time and the zone are
  // converted only when its second is another than the stamp's.
  if (!clockHanded_) {
    const std::int64_t reading = adapter::ReadWallClock();
    if (reading >= 0 && reading / 1000 == secondStamp_.wallSecond) {
      return CopyStamp(static_cast<int>(reading % 1000), output, size);
    }
  }
  return StampOfNewSecond(output, size);
}

int LogOneImpl::StampOfNewSecond(char* output, std::size_t size) const {
  SecondStamp& cache = secondStamp_;
  if (!clockHanded_) {
    adapter::LocalTime now{};
    int zone = 0;
    const std::int64_t reading = adapter::ReadWallClock(&now, &zone);
    if (reading >= 0) {
      if (!RebuildStamp(now, zone)) return -1;
      cache.wallSecond = reading / 1000;
      return CopyStamp(static_cast<int>(reading % 1000), output, size);
    }
  }

  // A clock handed on by the file work, or one a test set: the local time
  // and the zone of every line are read as they are.
  const int zone = adapter::KOVA_GetTimezone();
  adapter::LocalTime now{};
  if (clockHanded_) {
    now = handedClock_;
  } else {
    adapter::GetLocalTime(&now);
  }
  if (now.millisecond < 0 || now.millisecond > 999) {
    char stamp[kStampSize];
    if (FormatBounded(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03d", now.year, now.month, now.day, now.hour,
                      now.minute, now.second, now.millisecond) <= 0) {
      return -1;
    }
    return FormatBounded(output, size, "[%s%03d:%02d]", stamp, zone / 60, std::abs(zone % 60));
  }
  const adapter::LocalTime& s = cache.second;
  if (!cache.valid || cache.zone != zone || s.second != now.second || s.minute != now.minute || s.hour != now.hour ||
      s.day != now.day || s.month != now.month || s.year != now.year) {
    if (!RebuildStamp(now, zone)) return -1;
  }
  return CopyStamp(now.millisecond, output, size);
}

void LogOneImpl::OpenWithHeader() {
  if (!openPending_.load(std::memory_order_acquire)) return;
  ScopedLock lock(EngineLock());
  // An open that failed is tried again once the clock shows another second:
  // a fault that clears (no descriptor left, the disk briefly gone, the
  // directory removed) does not silence the file for good, and one that
  // lasts costs an attempt a second.
  if (openFailedAt_ != 0 && CurrentSecond() == openFailedAt_) return;
  // Another thread may have done the open while this one waited for the lock;
  // testing again keeps a file from getting two headers.
  if (!openPending_.exchange(false, std::memory_order_acq_rel)) return;

  text::PathText path;
  if (!path.Format("%s%s", logDirectory_, fileName_)) return;
  const int headerLength = FormHeader();
  if (OpenFile() == nullptr) {
    // A directory opened before a fork is the parent's open directory.
    if (forkGeneration_ != ForkGeneration()) CloseLogDirectory();
    KovaFile* file = nullptr;
    const char* header = lineBuffer_.get();
    const std::size_t length = headerLength > 0 ? static_cast<std::size_t>(headerLength) : 0;
    archive::LiveOpen outcome = archive::LiveOpen::kFailed;
    if (OpenLogDirectory()) {
      outcome = archive::OpenLiveFile(logDir_, fileName_, nullptr, header, length, &file);
      // A full disk is no reason to move to the fallback file: it is as full
      // there.
      const bool full = outcome == archive::LiveOpen::kFailed && adapter::IsDiskFull(errno);
      if (outcome == archive::LiveOpen::kFailed && !full && path.Format("%s%s", logDirectory_, kFallbackFileName)) {
        outcome = archive::OpenLiveFile(logDir_, kFallbackFileName, nullptr, header, length, &file);
        // Only a fallback that opened takes the name: after a failure that
        // cleared, the file goes on under its own name.
        if (outcome != archive::LiveOpen::kFailed) CopyBounded(fileName_, sizeof fileName_, kFallbackFileName);
      }
    }
    if (file == nullptr) {
      openFailedAt_ = CurrentSecond();
      openPending_.store(true, std::memory_order_release);
      return;
    }
    openFailedAt_ = 0;
    Adopt(file, outcome);
    TendArchivesOnce();
    // A file that ends inside a line (its writer was killed in the middle of
    // one) has that line ended first, so that the header is a line of its own.
    if (outcome != archive::LiveOpen::kCreated && fileSize_ > 0 && EndsInsideALine(file)) AppendToFile("\r\n", 2);
    // With a time trigger, a file that holds lines from before the last
    // boundary rotates before its first line, and this start's header goes
    // into the new file, which has it already.
    if (RotateInterval() > 0) {
      const std::uint32_t opened = opens_;
      RotateOnClock();
      if (opens_ != opened) return;
    }
    // A file made by this open has its header already.
    if (outcome == archive::LiveOpen::kCreated) return;
  }
  if (headerLength > 0) AppendToFile(lineBuffer_.get(), headerLength);
}

bool LogOneImpl::EndsInsideALine(KovaFile* file) {
  // Another process may be appending to the file at this very moment, and
  // the kernel grows a file page by page during a large write: its end can
  // show a write not yet complete. So the end counts as inside a line only
  // when it still is after a pause in which the size did not change.
  for (int look = 0; look < kEndLooks; ++look) {
    const long size = adapter::KOVA_Fsize(file);
    char last = '\n';
    if (size <= 0 || adapter::KOVA_Fseek(file, size - 1, SEEK_SET) != 0 || adapter::KOVA_Fread(file, &last, 1) != 1 ||
        last == '\n') {
      return false;
    }
    adapter::SleepMilliseconds(1);
    if (adapter::KOVA_Fsize(file) == size) return true;
  }
  return true;
}

void LogOneImpl::TendArchivesOnce() {
  if (archivesTended_) return;
  archivesTended_ = true;
  // What the log's archives are, once, here: a rotation then makes room for
  // its archive from what the process knows, without listing the directory
  // under the lock in the middle of a run of messages.
  text::PathText prefix;
  if (archive::ArchivePrefix(fileName_, &prefix)) archive::LearnArchives(logDir_, logDirectory_, prefix.c_str());
  archive::ArchiveJob job{};
  CopyBounded(job.logDirectory, sizeof job.logDirectory, logDirectory_);
  CopyBounded(job.logName, sizeof job.logName, fileName_);
  job.backupCount = BackupCount();
  job.maxAgeMinutes = MaxAgeMinutes();
  archive::StartArchiveThread(job, archive::ArchiveFiles{adapter::KOVA_DupDirectory(logDir_), nullptr});
}

int LogOneImpl::FormHeader() {
  char stamp[kStampSize];
  if (LocalTimeStamp(stamp, sizeof stamp) <= 0 || lineBuffer_ == nullptr) return -1;
  return FormatBounded(lineBuffer_.get(), kLineBufferSize, kHeaderFormat, kHeaderBeginTime, stamp);
}

bool LogOneImpl::OpenLogDirectory() {
  // A directory held since an earlier open may have gone meanwhile (removed,
  // made again, a file put at its path): nothing can be created in it any
  // more, so the path is resolved again, as at the first open.
  if (logDir_ != nullptr && archive::DirectoryGone(logDir_, logDirectory_)) CloseLogDirectory();
  if (logDir_ != nullptr) return true;
  logDir_ = adapter::KOVA_OpenDirectory(logDirectory_);
  if (logDir_ != nullptr || logDirectory_[0] == '\0') return logDir_ != nullptr;
  // Removed since the writer was built, or never made: made again. What
  // cannot be made, for whatever reason, takes the fallback location, as at
  // construction; so does a path where something else than a directory
  // stands (a regular file put in the directory's place).
  adapter::FileInfo made{};
  if (!MakeDirectories(logDirectory_) || adapter::KOVA_Stat(logDirectory_, &made) != 0 ||
      made.kind != adapter::FileInfo::kDirectory) {
    text::PathText current;
    if (adapter::KOVA_GetCwd(current.data(), text::PathText::kCapacity) != 0) current.Clear();
    text::PathText directory;
    text::PathText name;
    UseFallbackLocation(current.c_str(), directory.data(), name.data());
    if (directory.empty() || name.empty()) return false;
    CopyBounded(logDirectory_, sizeof logDirectory_, directory.c_str());
    CopyBounded(fileName_, sizeof fileName_, name.c_str());
  }
  logDir_ = adapter::KOVA_OpenDirectory(logDirectory_);
  return logDir_ != nullptr;
}

void LogOneImpl::CloseLogDirectory() {
  if (logDir_ != nullptr) adapter::KOVA_CloseDirectory(logDir_);
  logDir_ = nullptr;
}

void LogOneImpl::Adopt(KovaFile* file, archive::LiveOpen outcome) {
  logFile_.store(file, std::memory_order_release);
  PublishCrashFile(this, file);
  fileSize_ = adapter::KOVA_Fsize(file);
  checkedAt_ = adapter::MonotonicSeconds();
  forkGeneration_ = ForkGeneration();
  ++opens_;
  // Since when the file holds lines, for the time trigger: a file joined
  // since its last write, one made now since now. Without a trigger it is
  // not known, and a trigger set later counts from its first look.
  rotation_.fileSince = 0;
  if (RotateInterval() <= 0) return;
  adapter::LocalTime now{};
  adapter::GetLocalTime(&now);
  adapter::FileInfo info{};
  const bool joined = outcome == archive::LiveOpen::kJoined && adapter::KOVA_Fstat(file, &info) == 0;
  archive::StartFilePeriod(rotation_, joined ? &info : nullptr, now);
}

void LogOneImpl::RotateOnClock() {
  if (RotateInterval() <= 0) {
    archive::RotateIfDue(*this);
    return;
  }
  adapter::LocalTime now{};
  adapter::GetLocalTime(&now);
  const std::uint32_t opened = opens_;
  archive::RotateIfDue(*this, &now);
  // A line stamped before a boundary stays in the file of that boundary's
  // period; after a rotation the line is stamped when it is formed, later
  // than the new file's header.
  clockHanded_ = opens_ == opened;
  if (clockHanded_) handedClock_ = now;
}

void LogOneImpl::ReopenAfterFork() {
  adapter::FileInfo info{};
  const bool measured = adapter::KOVA_Fstat(OpenFile(), &info) == 0;
  CloseFile();
  CloseLogDirectory();
  forkGeneration_ = ForkGeneration();
  if (measured) {
    ReopenLiveFile(info);
  } else {
    openPending_.store(true, std::memory_order_release);
  }
}

void LogOneImpl::CheckLiveFile() {
  const std::int64_t now = adapter::MonotonicSeconds();
  if (now == checkedAt_) return;
  checkedAt_ = now;
  PeriodicCheckDue(now);
  KovaFile* file = OpenFile();
  if (file == nullptr) return;
  adapter::FileInfo info{};
  switch (archive::CheckLiveFile(logDir_, logDirectory_, fileName_, file, &info)) {
    case archive::LiveState::kCurrent:
      // Other writers' lines count too.
      fileSize_ = static_cast<long>(info.size);
      return;
    case archive::LiveState::kDirectoryGone:
      CloseFile();
      CloseLogDirectory();
      break;
    case archive::LiveState::kMovedAway:
      break;
  }
  ReopenLiveFile(info);
}

void LogOneImpl::ReopenLiveFile(const adapter::FileInfo& previous) {
  CloseFile();
  KovaFile* file = nullptr;
  // A file this writer makes under the name starts with a header; one it
  // joins has its own.
  const int headerLength = FormHeader();
  const archive::LiveOpen outcome =
      OpenLogDirectory() ? archive::OpenLiveFile(logDir_, fileName_, &previous, lineBuffer_.get(),
                                                 headerLength > 0 ? static_cast<std::size_t>(headerLength) : 0, &file)
                         : archive::LiveOpen::kFailed;
  if (outcome == archive::LiveOpen::kFailed) {
    // Tried again in a later second, as any failed open.
    openFailedAt_ = CurrentSecond();
    openPending_.store(true, std::memory_order_release);
    return;
  }
  Adopt(file, outcome);
}

int LogOneImpl::WriteText(KovaFile* file, const char* text, int length) {
  if (file == nullptr || text == nullptr || length < 1) return 0;
  const long written = adapter::KOVA_Fwrite(file, text, static_cast<std::size_t>(length));
  adapter::KOVA_Fflush(file);
  return written < 0 ? -1 : static_cast<int>(written);
}

void LogOneImpl::AppendToFile(const char* text, int length) {
  const int written = WriteText(OpenFile(), text, length);
  // After a failed write the count is no longer known.
  fileSize_ = written < 0 || fileSize_ < 0 ? -1 : fileSize_ + written;
}

long LogOneImpl::CurrentSize() const { return fileSize_ >= 0 ? fileSize_ : adapter::KOVA_Fsize(OpenFile()); }

int LogOneImpl::LocalTimeStamp(char* output, std::size_t size) {
  adapter::LocalTime t{};
  adapter::GetLocalTime(&t);
  return FormatBounded(output, size, "%d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, t.millisecond);
}

int LogOneImpl::CompactTimeStamp(char* output, std::size_t size) {
  adapter::LocalTime t{};
  adapter::GetLocalTime(&t);
  return FormatBounded(output, size, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void LogOneImpl::SetMaxFileSizeKB(std::int32_t kib) {
  // A limit beyond the 32-bit field saturates, so it never wraps into a small
  // or negative value that would rotate at every message.
  const std::int64_t bytes = static_cast<std::int64_t>(kib) * 1024;
  const std::int64_t clamped = bytes > INT32_MAX ? INT32_MAX : (bytes < INT32_MIN ? INT32_MIN : bytes);
  maxFileSize_.store(static_cast<std::int32_t>(clamped), std::memory_order_relaxed);
}

namespace {
std::atomic<std::int32_t> g_highestLevelThreshold{-1};
}  // namespace

void LogOneImpl::SetLevel(std::int32_t threshold) {
  levelThreshold_.store(threshold, std::memory_order_relaxed);
  std::int32_t highest = g_highestLevelThreshold.load(std::memory_order_relaxed);
  while (threshold > highest && !g_highestLevelThreshold.compare_exchange_weak(highest, threshold)) {
  }
}

std::int32_t LogOneImpl::HighestLevelThreshold() { return g_highestLevelThreshold.load(std::memory_order_relaxed); }

void LogOneImpl::SetBackupCount(std::int32_t count) {
  if (count > 0) backupCount_.store(count, std::memory_order_relaxed);
}

void LogOneImpl::SetRotation(std::int32_t intervalMinutes, std::int32_t atMinute) {
  // Only an interval that divides a day, and a start inside the first
  // interval, give the same clock times every day; anything else is size only.
  constexpr std::int32_t kDay = 24 * 60;
  const bool valid = intervalMinutes > 0 && kDay % intervalMinutes == 0 && atMinute >= 0 && atMinute < intervalMinutes;
  rotateInterval_.store(valid ? intervalMinutes : 0, std::memory_order_relaxed);
  rotateAt_.store(valid ? atMinute : 0, std::memory_order_relaxed);
}

void LogOneImpl::PrintNote(int level, const char* text, std::size_t length) {
  if (!EngineAlive() || text == nullptr || IsPaused() || LevelThreshold() < 0) return;
  const char* levelName = LevelName(level);
  if (levelName == nullptr) return;
  LineStep step(*this, nullptr);
  const int n = FormLine("", levelName, "LogSettings", "settings", 0, text, length, step.Area(), kLineBufferSize);
  if (n > 0 && (OutputFlags() & kOutputToFile) != 0) step.Commit(n);
}

void LogOneImpl::SetLabel(const char* text) { CopyBounded(label_, sizeof label_, text); }

void LogOneImpl::Flush() {
  ScopedLock lock(EngineLock());
  if (KovaFile* file = OpenFile()) adapter::KOVA_Fflush(file);
}

void LogOneImpl::RotateIfDue(KovaFile* /*file*/) {
  ScopedLock lock(EngineLock());
  if (forkGeneration_ != ForkGeneration() && OpenFile() != nullptr) ReopenAfterFork();
  CheckLiveFile();
  if (OpenFile() != nullptr) {
    RotateOnClock();
  } else {
    OpenWithHeader();
  }
}

void LogOneImpl::CloseFile() {
  PublishCrashFile(this, nullptr);
  if (KovaFile* file = logFile_.exchange(nullptr, std::memory_order_acq_rel)) adapter::KOVA_Fclose(file);
  fileSize_ = -1;
}

void LogOneImpl::RecordPendingArchive(const archive::ArchiveJob& job) {
  archiveLevel_ = job.level;
  CopyBounded(pendingLogPath_, sizeof pendingLogPath_, job.logPath);
  CopyBounded(pendingZipPath_, sizeof pendingZipPath_, job.zipPath);
  CopyBounded(pendingEntryName_, sizeof pendingEntryName_, job.entryName);
}

// Trace lines and wide output.

void LogOneImpl::Trace(const char* tag, const char* function, const char* file, int line, bool enter) {
  if (file == nullptr || file[0] == '\0' || function == nullptr || function[0] == '\0' || IsPaused()) return;
  LineStep step(*this, nullptr);
  if (tag == nullptr) return;

  // Trace lines are DEBUG lines: they pass only when level 3 does.
  if (LevelThreshold() < 3) return;
  char prefix[kPathSize] = {};
  FormatPrefix(tag, "DEBUG", function, file, line, prefix, sizeof prefix);
  if (prefix[0] == '\0') return;
  if ((OutputFlags() & kOutputToFile) == 0) return;
  const int length =
      FormatBounded(step.Area(), kLineBufferSize, "%s[%s][P=%" PRIu64 ", T=%" PRIu64 "]%s", prefix,
                    enter ? kTraceEnter : kTraceLeave, adapter::CurrentProcessId(), adapter::CurrentThreadId(), "\r\n");
  if (length > 0) step.Commit(length);
}

void LogOneImpl::WPrintf(const char* tag, const char* function, const char* file, int line, int level,
                         const wchar_t* format, ...) {
  if (!EngineAlive() || tag == nullptr || function == nullptr || file == nullptr) return;
  if (format == nullptr || IsPaused()) return;
  LineStep step(*this, nullptr);
  std::va_list args;
  va_start(args, format);
  WriteWideLine(step, tag, function, file, line, level, format, args);
  va_end(args);
}

void LogOneImpl::VWPrintf(const char* tag, const char* function, const char* file, int line, int level,
                          const wchar_t* format, std::va_list args) {
  if (!EngineAlive() || format == nullptr || IsPaused()) return;
  LineStep step(*this, nullptr);
  WriteWideLine(step, tag, function, file, line, level, format, args);
}

void LogOneImpl::WriteWideLine(LineStep& step, const char* tag, const char* function, const char* file, int line,
                               int level, const wchar_t* format, std::va_list args) {
  if (tag == nullptr || format == nullptr || function == nullptr || file == nullptr) return;
  if (level > LevelThreshold()) return;
  const char* levelName = LevelName(level);
  if (levelName == nullptr) return;

  char* const buf = step.Area();
  constexpr std::size_t size = kLineBufferSize;
  int n = FormatPrefix(tag, levelName, function, file, line, buf, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return;
  const int content = FormatBounded(buf + n, size - n, "%s", kWideContent);
  if (content < 0) return;
  n += content;

  // The wide text is formed on the heap; an allocation failure leaves the
  // lock on its way out to the caller.
  constexpr std::size_t kWideUnits = 16384;
  std::unique_ptr<wchar_t[]> wide(new wchar_t[kWideUnits]);
  const int units = std::vswprintf(wide.get(), kWideUnits, format, args);
  if (units < 0) return;
  std::size_t count = size - n;
  WideToAnsi(buf + n, wide.get(), &count);
  wide.reset();
  n += static_cast<int>(count);
  if (static_cast<std::size_t>(n) >= size) return;

  const int end = FormatBounded(buf + n, size - n, "%s", "\r\n");
  if (end < 0) return;
  n += end;
  buf[n] = '\0';
  if ((OutputFlags() & kOutputToFile) != 0) step.Commit(n);
}

}  // namespace velmora::engine
