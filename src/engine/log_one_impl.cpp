#include "engine/log_one_impl.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>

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

// Level names by level; PRIORITY_FATAL (4) and values outside 0..3 have none,
// and a message without a level name forms no line.
constexpr const char* kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};
constexpr int kLevelCount = 4;

const char* LevelName(int level) { return level >= 0 && level < kLevelCount ? kLevelNames[level] : nullptr; }

constexpr std::size_t kStampSize = 64;

}  // namespace

LogOneImpl::LogOneImpl() : lineBuffer(new char[kLineBufferSize]()) {}

LogOneImpl::LogOneImpl(const char* fileArgument) : LogOneImpl() {
  ResolveLocation(fileArgument, logDirectory, fileName);
}

LogOneImpl::~LogOneImpl() {
  ScopedLock lock(EngineLock());
  CloseFile();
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
  PrepareFile();
  WriteLine(tag, function, file, line, level, format, args);
}

void LogOneImpl::Printf(const char* tag, const char* function, const char* file, int line, int level,
                        const char* format, ...) {
  if (!EngineAlive() || tag == nullptr || function == nullptr || file == nullptr) return;
  if (format == nullptr || IsPaused()) return;
  PrepareFile();
  std::va_list args;
  va_start(args, format);
  WriteLine(tag, function, file, line, level, format, args);
  va_end(args);
}

void LogOneImpl::WriteLine(const char* tag, const char* function, const char* file, int line, int level,
                           const char* format, std::va_list args) {
  if (tag == nullptr || function == nullptr || file == nullptr || format == nullptr) return;
  ScopedLock lock(EngineLock());
  if (level > LevelThreshold()) return;
  const char* levelName = LevelName(level);
  if (levelName == nullptr || lineBuffer == nullptr) return;

  char* const buf = lineBuffer.get();
  constexpr std::size_t size = kLineBufferSize;
  int n = FormatPrefix(tag, levelName, function, file, line, buf, size);
  if (n <= 0 || static_cast<std::size_t>(n) >= size) return;

  const int ids = FormatBounded(buf + n, size - n, "[P=%" PRIu64 ", T=%" PRIu64 "]", adapter::CurrentProcessId(),
                                adapter::CurrentThreadId());
  if (ids < 0) return;
  n += ids;

  // The message part is "[" + the caller's format applied to its arguments
  // + "]", formed in place. The bracketed format must itself fit the buffer,
  // and the whole part must fit what is left of it.
  if (std::strlen(format) + 2 >= size) return;
  if (size - n < 3) return;
  buf[n] = '[';
  const int text = VFormatBounded(buf + n + 1, size - n - 1, format, args);
  if (text < 0 || static_cast<std::size_t>(n) + 1 + text + 1 >= size) return;
  buf[n + 1 + text] = ']';
  n += text + 2;

  const int end = FormatBounded(buf + n, size - n, "%s", "\r\n");
  if (end < 0) return;
  n += end;
  buf[n] = '\0';
  if ((OutputFlags() & kOutputToFile) != 0) WriteText(OpenFile(), buf, n);
}

int LogOneImpl::FormatPrefix(const char* tag, const char* levelName, const char* function, const char* file,
                             int line, char* output, std::size_t size) const {
  if (tag == nullptr || levelName == nullptr || function == nullptr || file == nullptr || output == nullptr) return 0;
  const std::int32_t flags = OutputFlags();
  if (!(((flags & kOutputToFile) != 0 && OpenFile() != nullptr) || (flags & kOutputPrefixAlways) != 0)) return 0;

  util::PathText source;
  if (!source.Assign(file)) return 0;
  util::PathText name;
  SplitPath(source.c_str(), nullptr, name.data());
  if (name.empty()) return 0;

  const int zone = adapter::KOVA_GetTimezone();
  char stamp[kStampSize];
  if (LocalTimeStamp(stamp, sizeof stamp) <= 0) return 0;
  util::PathText zoneStamp;
  if (!zoneStamp.Format("[%s%03d:%02d]", stamp, zone / 60, std::abs(zone % 60))) return 0;

  if (tag[0] == '\0') {
    return FormatBounded(output, size, "%s[%s][%s:%d %s]", zoneStamp.c_str(), levelName, name.c_str(), line,
                         function);
  }
  return FormatBounded(output, size, "%s[%s][][][%s][%s:%d %s]", zoneStamp.c_str(), levelName, tag, name.c_str(),
                       line, function);
}

void LogOneImpl::OpenWithHeader() {
  if (!openPending.load(std::memory_order_acquire)) return;
  ScopedLock lock(EngineLock());
  // Another thread may have done the open while this one waited for the lock;
  // testing again keeps a file from getting two headers.
  if (!openPending.exchange(false, std::memory_order_acq_rel)) return;

  util::PathText path;
  if (!path.Format("%s%s", logDirectory, fileName)) return;
  if (OpenFile() == nullptr) {
    KovaFile* file = adapter::KOVA_Fopen(path.c_str(), "ab+");
    if (file == nullptr) {
      if (!path.Format("%s%s", logDirectory, kFallbackFileName)) return;
      CopyBounded(fileName, sizeof fileName, kFallbackFileName);
      file = adapter::KOVA_Fopen(path.c_str(), "ab+");
      if (file == nullptr) return;
    }
    logFile.store(file, std::memory_order_release);
  }

  char stamp[kStampSize];
  if (LocalTimeStamp(stamp, sizeof stamp) > 0 && lineBuffer != nullptr) {
    const int length = FormatBounded(lineBuffer.get(), kLineBufferSize, "Logone(v3.0) %s%s\r\n", "Begin Time:", stamp);
    if (length > 0) WriteText(OpenFile(), lineBuffer.get(), length);
  }
}

void LogOneImpl::WriteText(KovaFile* file, const char* text, int length) {
  if (file == nullptr || text == nullptr || length < 1) return;
  adapter::KOVA_Fprintf(file, "%s", text);
  adapter::KOVA_Fflush(file);
}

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
  archive::RotateIfDue(*this);
}

void LogOneImpl::CloseFile() {
  if (KovaFile* file = logFile.exchange(nullptr, std::memory_order_acq_rel)) adapter::KOVA_Fclose(file);
}

void LogOneImpl::ReopenWithHeader() {
  openPending.store(true, std::memory_order_release);
  OpenWithHeader();
}

void LogOneImpl::RecordPendingArchive(const archive::ArchiveJob& job) {
  archiveLevel = job.level;
  CopyBounded(pendingLogPath, sizeof pendingLogPath, job.logPath);
  CopyBounded(pendingZipPath, sizeof pendingZipPath, job.zipPath);
  CopyBounded(pendingEntryName, sizeof pendingEntryName, job.entryName);
}

// Wide output and tracing.
void LogOneImpl::WPrintf(const char*, const char*, const char*, int, int, const wchar_t*, ...) {}
void LogOneImpl::VWPrintf(const char*, const char*, const char*, int, int, const wchar_t*, std::va_list) {}
void LogOneImpl::Trace(const char*, const char*, const char*, int, bool) {}

}  // namespace velmora::engine
