#include "engine/log_one_impl.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "archive/archive.h"
#include "archive/live_file.h"
#include "engine/location.h"
#include "engine/lock.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::engine {

namespace {

using adapter::KovaFile;
using util::CopyBounded;
using util::FormatBounded;
using util::VFormatBounded;

constexpr const char* kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
constexpr int kLevelCount = 4;

constexpr std::size_t kStampSize = 64;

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
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    Add(digits, static_cast<std::size_t>(result.ptr - digits));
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
// (the rule of SplitPath), found in place; its length in `length`.
const char* LastComponent(const char* path, std::size_t* length) {
  const char* name = path;
  const char* p = path;
  for (; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  *length = static_cast<std::size_t>(p - name);
  return name;
}

// "[P=<pid>, T=<tid>]" of the calling thread, formed once per thread and
// formed again only when either id reads differently (after a fork, say).
struct IdsText {
  std::uint64_t pid;
  std::uint64_t tid;
  int length = -1;
  char text[64];
};

const IdsText& CurrentIds() {
  thread_local IdsText ids;
  const std::uint64_t pid = adapter::CurrentProcessId();
  const std::uint64_t tid = adapter::CurrentThreadId();
  if (ids.length < 0 || ids.pid != pid || ids.tid != tid) {
    ids.pid = pid;
    ids.tid = tid;
    ids.length = FormatBounded(ids.text, sizeof ids.text, "[P=%" PRIu64 ", T=%" PRIu64 "]", pid, tid);
  }
  return ids;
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

LogOneImpl::LogOneImpl() : lineBuffer(new char[kLineBufferSize]()) {
  WatchForks();
  forkGeneration = ForkGeneration();
}

LogOneImpl::LogOneImpl(const char* fileArgument) : LogOneImpl() {
  ResolveLocation(fileArgument, logDirectory, fileName);
}

LogOneImpl::~LogOneImpl() {
  // Calls still inside the write step (a line queued or being written, a
  // thread waiting for its turn) finish first; they may need EngineLock, so
  // the caller does not hold it here unless no call can be inside.
  CommitQueue::Get().Retire(*this);
  ScopedLock lock(EngineLock());
  CloseFile();
  CloseLogDirectory();
  lineBuffer.reset();
}

void LogOneImpl::PrepareFile() {
  if (KovaFile* file = logFile.load(std::memory_order_acquire)) {
    RotateIfDue(file);
  } else {
    OpenWithHeader();
  }
}

void LogOneImpl::VPrintf(const char* tag, const char* function, const char* file, int line, int level,
                         const char* format, std::va_list args) {
  if (!EngineAlive() || format == nullptr || IsPaused()) return;
  WriteFormatted(tag, function, file, line, level, format, args);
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

void LogOneImpl::WriteFormatted(const char* tag, const char* function, const char* file, int line, int level,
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
  if (text != nullptr) WriteMessage(step, tag, function, file, line, level, text, size);
}

void LogOneImpl::WriteMessage(LineStep& step, const char* tag, const char* function, const char* file, int line,
                              int level, const char* text, std::size_t length) {
  if (tag == nullptr || function == nullptr || file == nullptr || text == nullptr) return;
  if (level > LevelThreshold()) return;
  const char* levelName = LevelName(level);
  if (levelName == nullptr) return;
  // Two steps: the line is formed whole, then its bytes go to the file.
  const int n = FormLine(tag, levelName, function, file, line, text, length, step.Area(), kLineBufferSize);
  if (n > 0 && (OutputFlags() & kOutputToFile) != 0) step.Commit(n);
}

LogOneImpl::LineStep::LineStep(LogOneImpl& writer, ScopedLock* engine)
    : writer_(writer), engine_(engine != nullptr ? *engine : own_.emplace(EngineLock())) {
  CommitQueue& queue = CommitQueue::Get();
  if (!queue.Enter(writer, engine_)) return;
  // Nothing is queued or being written: what was written counts into the
  // file's size, and the file work may run (only what is due runs, and
  // PrepareFile does nothing else).
  const long settled = queue.Settle(writer);
  writer.fileSize = settled < 0 || writer.fileSize < 0 ? -1 : writer.fileSize + settled;
  if (writer.FileStepsDue(0)) writer.PrepareFile();
  // After a failed write the size is asked of the file once, here, rather
  // than at every line until the next check.
  if (writer.fileSize < 0 && writer.OpenFile() != nullptr) writer.fileSize = adapter::KOVA_Fsize(writer.OpenFile());
}

void LogOneImpl::LineStep::Commit(int length) {
  KovaFile* file = writer_.OpenFile();
  if (committed_ || file == nullptr || length < 1) return;
  committed_ = true;
  CommitQueue::Get().Commit(writer_, file, static_cast<std::size_t>(length), place_, engine_);
}

bool LogOneImpl::FileStepsDue(long pending) const {
  // The open step, the check of the live name once a second, a size that is
  // not known, and a file opened before a fork (the child opens its own):
  // PrepareFile looks.
  if (OpenFile() == nullptr || adapter::MonotonicSeconds() != checkedAt || fileSize < 0 || pending < 0) return true;
  if (forkGeneration != ForkGeneration()) return true;
  // The rotation test of archive::RotateIfDue, on the size the file has
  // once what is on its way is in: due at the limit, unless the name has no
  // extension or the rotation was put off in this very second.
  if (fileSize + pending < MaxFileSize() || std::strchr(fileName, '.') == nullptr) return false;
  const std::int64_t putOff = rotation.postponedAt;
  return putOff == 0 || CurrentSecond() != putOff;
}

int LogOneImpl::FormLine(const char* tag, const char* levelName, const char* function, const char* file, int line,
                         const char* text, std::size_t length, char* output, std::size_t size) const {
  const int prefix = FormatPrefix(tag, levelName, function, file, line, output, size);
  if (prefix <= 0) return -1;
  const IdsText& ids = CurrentIds();
  if (ids.length < 0) return -1;
  PieceWriter piece(output, size, static_cast<std::size_t>(prefix));
  piece.Add(ids.text, static_cast<std::size_t>(ids.length));
  piece.Add("[", 1);
  piece.Add(text, length);
  piece.Add("]\r\n", 3);
  return piece.Finish();
}

int LogOneImpl::FormatPrefix(const char* tag, const char* levelName, const char* function, const char* file, int line,
                             char* output, std::size_t size) const {
  if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || output == nullptr) return 0;
  const std::int32_t flags = OutputFlags();
  if (!(((flags & kOutputToFile) != 0 && OpenFile() != nullptr) || (flags & kOutputPrefixAlways) != 0)) return 0;

  std::size_t nameLength = 0;
  const char* name = LastComponent(file, &nameLength);
  if (nameLength == 0 || nameLength >= kPathSize) return 0;

  util::PathText zoneStamp;
  const int stampLength = FormatZoneStamp(zoneStamp.data(), util::PathText::kCapacity);
  if (stampLength <= 0) return 0;

  // "%s[%s][%s:%d %s]", or "%s[%s][][][%s][%s:%d %s]" with a tag, put
  // together piece by piece: the same bytes as the format, at a fraction of
  // its cost on every line.
  PieceWriter prefix(output, size);
  prefix.Add(zoneStamp.c_str(), static_cast<std::size_t>(stampLength));
  prefix.Add("[", 1);
  prefix.Add(levelName);
  if (tag[0] != '\0') {
    prefix.Add("][][][", 6);
    prefix.Add(tag);
  }
  prefix.Add("][", 2);
  prefix.Add(name, nameLength);
  prefix.Add(":", 1);
  prefix.AddDecimal(line);
  prefix.Add(" ", 1);
  prefix.Add(function);
  prefix.Add("]", 1);
  return prefix.Finish();
}

int LogOneImpl::FormatZoneStamp(char* output, std::size_t size) const {
  const int zone = adapter::KOVA_GetTimezone();
  adapter::LocalTime now{};
  adapter::GetLocalTime(&now);
  if (now.millisecond < 0 || now.millisecond > 999) {
    char stamp[kStampSize];
    if (FormatBounded(stamp, sizeof stamp, "%d-%02d-%02d %02d:%02d:%02d.%03d", now.year, now.month, now.day, now.hour,
                      now.minute, now.second, now.millisecond) <= 0) {
      return -1;
    }
    return FormatBounded(output, size, "[%s%03d:%02d]", stamp, zone / 60, std::abs(zone % 60));
  }

  SecondStamp& cache = secondStamp;
  const adapter::LocalTime& s = cache.second;
  if (!cache.valid || cache.zone != zone || s.second != now.second || s.minute != now.minute || s.hour != now.hour ||
      s.day != now.day || s.month != now.month || s.year != now.year) {
    cache.valid = false;
    cache.headLength = FormatBounded(cache.head, sizeof cache.head, "[%d-%02d-%02d %02d:%02d:%02d.", now.year,
                                     now.month, now.day, now.hour, now.minute, now.second);
    cache.tailLength = FormatBounded(cache.tail, sizeof cache.tail, "%03d:%02d]", zone / 60, std::abs(zone % 60));
    if (cache.headLength < 0 || cache.tailLength < 0) return -1;
    cache.second = now;
    cache.zone = zone;
    cache.valid = true;
  }
  const std::size_t length = static_cast<std::size_t>(cache.headLength) + 3 + cache.tailLength;
  if (length >= size) {
    if (size > 0) output[0] = '\0';
    return -1;
  }
  char* p = output;
  std::memcpy(p, cache.head, static_cast<std::size_t>(cache.headLength));
  p += cache.headLength;
  *p++ = static_cast<char>('0' + now.millisecond / 100);
  *p++ = static_cast<char>('0' + now.millisecond / 10 % 10);
  *p++ = static_cast<char>('0' + now.millisecond % 10);
  std::memcpy(p, cache.tail, static_cast<std::size_t>(cache.tailLength) + 1);
  return static_cast<int>(length);
}

void LogOneImpl::OpenWithHeader() {
  if (!openPending.load(std::memory_order_acquire)) return;
  ScopedLock lock(EngineLock());
  // An open that failed is tried again once the clock shows another second:
  // a fault that clears (no descriptor left, the disk briefly gone, the
  // directory removed) does not silence the file for good, and one that
  // lasts costs an attempt a second.
  if (openFailedAt != 0 && CurrentSecond() == openFailedAt) return;
  // Another thread may have done the open while this one waited for the lock;
  // testing again keeps a file from getting two headers.
  if (!openPending.exchange(false, std::memory_order_acq_rel)) return;

  util::PathText path;
  if (!path.Format("%s%s", logDirectory, fileName)) return;
  if (OpenFile() == nullptr) {
    // A directory opened before a fork is the parent's open directory.
    if (forkGeneration != ForkGeneration()) CloseLogDirectory();
    KovaFile* file = nullptr;
    if (OpenLogDirectory() && archive::OpenLiveFile(logDir, fileName, nullptr, &file) == archive::LiveOpen::kFailed &&
        path.Format("%s%s", logDirectory, kFallbackFileName) &&
        archive::OpenLiveFile(logDir, kFallbackFileName, nullptr, &file) != archive::LiveOpen::kFailed) {
      // Only a fallback that opened takes the name: after a failure that
      // cleared, the file goes on under its own name.
      CopyBounded(fileName, sizeof fileName, kFallbackFileName);
    }
    if (file == nullptr) {
      openFailedAt = CurrentSecond();
      openPending.store(true, std::memory_order_release);
      return;
    }
    openFailedAt = 0;
    Adopt(file);
    TendArchivesOnce();
    // A file that ends inside a line (its writer was killed in the middle of
    // one) has that line ended first, so that the header is a line of its own.
    char last = '\n';
    if (fileSize > 0 && adapter::KOVA_Fseek(file, -1, SEEK_END) == 0 && adapter::KOVA_Fread(file, &last, 1) == 1 &&
        last != '\n') {
      AppendToFile("\r\n", 2);
    }
  }
  WriteHeader();
}

void LogOneImpl::TendArchivesOnce() {
  if (archivesTended) return;
  archivesTended = true;
  archive::ArchiveJob job{};
  CopyBounded(job.logDirectory, sizeof job.logDirectory, logDirectory);
  CopyBounded(job.logName, sizeof job.logName, fileName);
  job.backupCount = BackupCount();
  archive::StartArchiveThread(job, archive::ArchiveFiles{adapter::KOVA_DupDirectory(logDir), nullptr});
}

void LogOneImpl::WriteHeader() {
  char stamp[kStampSize];
  if (LocalTimeStamp(stamp, sizeof stamp) > 0 && lineBuffer != nullptr) {
    const int length = FormatBounded(lineBuffer.get(), kLineBufferSize, "Logone(v3.0) %s%s\r\n", "Begin Time:", stamp);
    if (length > 0) AppendToFile(lineBuffer.get(), length);
  }
}

bool LogOneImpl::OpenLogDirectory() {
  if (logDir != nullptr) return true;
  logDir = adapter::KOVA_OpenDirectory(logDirectory);
  if (logDir != nullptr || logDirectory[0] == '\0') return logDir != nullptr;
  // Removed since the writer was built, or never made: made again. What
  // cannot be made, for whatever reason, takes the fallback location, as at
  // construction; so does a path where something else than a directory
  // stands (a regular file put in the directory's place).
  adapter::FileInfo made{};
  if (!MakeDirectories(logDirectory) || adapter::KOVA_Stat(logDirectory, &made) != 0 ||
      made.kind != adapter::FileInfo::kDirectory) {
    util::PathText current;
    if (adapter::KOVA_GetCwd(current.data(), util::PathText::kCapacity) != 0) current.Clear();
    util::PathText directory;
    util::PathText name;
    UseFallbackLocation(current.c_str(), directory.data(), name.data());
    if (directory.empty() || name.empty()) return false;
    CopyBounded(logDirectory, sizeof logDirectory, directory.c_str());
    CopyBounded(fileName, sizeof fileName, name.c_str());
  }
  logDir = adapter::KOVA_OpenDirectory(logDirectory);
  return logDir != nullptr;
}

void LogOneImpl::CloseLogDirectory() {
  if (logDir != nullptr) adapter::KOVA_CloseDirectory(logDir);
  logDir = nullptr;
}

void LogOneImpl::Adopt(KovaFile* file) {
  logFile.store(file, std::memory_order_release);
  fileSize = adapter::KOVA_Fsize(file);
  checkedAt = adapter::MonotonicSeconds();
  forkGeneration = ForkGeneration();
}

void LogOneImpl::ReopenAfterFork() {
  adapter::FileInfo info{};
  const bool measured = adapter::KOVA_Fstat(OpenFile(), &info) == 0;
  CloseFile();
  CloseLogDirectory();
  forkGeneration = ForkGeneration();
  if (measured) {
    ReopenLiveFile(info);
  } else {
    openPending.store(true, std::memory_order_release);
  }
}

void LogOneImpl::CheckLiveFile() {
  const std::int64_t now = adapter::MonotonicSeconds();
  if (now == checkedAt) return;
  checkedAt = now;
  KovaFile* file = OpenFile();
  if (file == nullptr) return;
  adapter::FileInfo info{};
  switch (archive::CheckLiveFile(logDir, logDirectory, fileName, file, &info)) {
    case archive::LiveState::kCurrent:
      // Other writers' lines count too.
      fileSize = static_cast<long>(info.size);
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
  const archive::LiveOpen outcome =
      OpenLogDirectory() ? archive::OpenLiveFile(logDir, fileName, &previous, &file) : archive::LiveOpen::kFailed;
  if (outcome == archive::LiveOpen::kFailed) {
    // Tried again in a later second, as any failed open.
    openFailedAt = CurrentSecond();
    openPending.store(true, std::memory_order_release);
    return;
  }
  Adopt(file);
  if (outcome == archive::LiveOpen::kCreated) WriteHeader();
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
  fileSize = written < 0 || fileSize < 0 ? -1 : fileSize + written;
}

long LogOneImpl::CurrentSize() const { return fileSize >= 0 ? fileSize : adapter::KOVA_Fsize(OpenFile()); }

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
  maxFileSize.store(static_cast<std::int32_t>(clamped), std::memory_order_relaxed);
}

void LogOneImpl::SetBackupCount(std::int32_t count) {
  if (count > 0) backupCount.store(count, std::memory_order_relaxed);
}

void LogOneImpl::SetLabel(const char* text) { CopyBounded(label, sizeof label, text); }

void LogOneImpl::Flush() {
  ScopedLock lock(EngineLock());
  if (KovaFile* file = OpenFile()) adapter::KOVA_Fflush(file);
}

void LogOneImpl::RotateIfDue(KovaFile* /*file*/) {
  ScopedLock lock(EngineLock());
  if (forkGeneration != ForkGeneration() && OpenFile() != nullptr) ReopenAfterFork();
  CheckLiveFile();
  if (OpenFile() != nullptr) {
    archive::RotateIfDue(*this);
  } else {
    OpenWithHeader();
  }
}

void LogOneImpl::CloseFile() {
  if (KovaFile* file = logFile.exchange(nullptr, std::memory_order_acq_rel)) adapter::KOVA_Fclose(file);
  fileSize = -1;
}

void LogOneImpl::RecordPendingArchive(const archive::ArchiveJob& job) {
  archiveLevel = job.level;
  CopyBounded(pendingLogPath, sizeof pendingLogPath, job.logPath);
  CopyBounded(pendingZipPath, sizeof pendingZipPath, job.zipPath);
  CopyBounded(pendingEntryName, sizeof pendingEntryName, job.entryName);
}

// Tracing and wide output are in trace.cpp.

}  // namespace velmora::engine
