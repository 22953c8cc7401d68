#include "engine/trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>

#include "adapter/adapter.h"
#include "engine/lock.h"
#include "engine/log_one_impl.h"
#include "util/bounded.h"
#include "util/encoding.h"

namespace velmora::engine {

namespace {

char g_emptyText[] = "";
constexpr std::size_t kStampArea = 260;
constexpr std::size_t kCallbackArea = 4096;

unsigned long ThreadIdForCallback() { return static_cast<unsigned long>(adapter::CurrentThreadId()); }

}  // namespace

FunctionTrace::FunctionTrace(LogOne** holder, const char* tag, const char* function, const char* file, int line,
                             TraceCallback callback, std::int32_t mode, void* user)
    : holder(holder),
      function(g_emptyText),
      file(g_emptyText),
      user(g_emptyText),
      tag(g_emptyText),
      callback(callback),
      mode(mode) {
  if (function == nullptr || file == nullptr || tag == nullptr) return;  // no Enter is reported
  this->line = line;
  this->function = function;
  this->file = file;
  this->tag = tag;
  if (CallbackMode() && user != nullptr) this->user = user;
  Report(true);
}

FunctionTrace::~FunctionTrace() { Report(false); }

void FunctionTrace::Report(bool enter) {
  if (CallbackMode()) {
    // Callback mode takes no lock and does not look at the engine's state.
    char stamp[kStampArea] = {};
    LogOneImpl::LocalTimeStamp(stamp, sizeof stamp);
    callback(enter ? kTraceEnterCode : kTraceLeaveCode, user,
             enter ? "[%s][T:%lu][%s:%d]Enter %s" : "[%s][T:%lu][%s:%d]Leave %s", stamp, ThreadIdForCallback(),
             function, line, function);
    return;
  }
  if (holder == nullptr || !EngineAlive()) return;
  if (LogOne* instance = *holder) instance->Trace(tag, function, file, line, enter);
}

void CallbackTrace(TraceCallback callback, const CallbackTraceRecord* record, ...) {
  if (callback == nullptr || record == nullptr || record->source == nullptr || record->format == nullptr ||
      record->user == nullptr) {
    return;
  }
  char stamp[64];
  LogOneImpl::LocalTimeStamp(stamp, sizeof stamp);
  char area[kCallbackArea];
  const int n = util::FormatBounded(area, sizeof area, "[%s][T:%lu][%s:%d]", stamp, ThreadIdForCallback(),
                                    record->source, record->line);
  if (n < 1 || static_cast<std::size_t>(n) > kCallbackArea - 1) return;
  std::va_list args;
  va_start(args, record);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = util::VFormatBounded(area + n, sizeof area - n, record->format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (length < 1) return;
  callback(record->code, record->user, "%s", area);
}

void AppendTextToFile(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) return;
  if (adapter::KovaFile* file = adapter::KOVA_Fopen(path, "a+")) {
    adapter::KOVA_Fprintf(file, "%s", text);
    adapter::KOVA_Fclose(file);
  }
}

namespace {

// Copies a converted text into the caller's destination as the conversion
// steps do: no destination asks for the size, a destination too small gets
// nothing.
template <typename Unit, typename Text>
std::size_t Deliver(Unit* destination, const Text& converted, std::size_t* count) {
  if (destination == nullptr) {
    *count = converted.size();
    return converted.size();
  }
  if (converted.size() > *count) return 0;
  std::memcpy(destination, converted.data(), converted.size() * sizeof(Unit));
  return converted.size();
}

}  // namespace

void AnsiToWide(wchar_t* destination, const char* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  Deliver(destination, util::AnsiToWideReplacing(source), count);
}

void Utf8ToWide(wchar_t* destination, const char* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  Deliver(destination, util::Utf8ToWideReplacing(source), count);
}

void WideToAnsi(char* destination, const wchar_t* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  const std::size_t written = Deliver(destination, util::WideToAnsiReplacing(source), count);
  if (destination != nullptr) *count = written;
}

// Tracing and wide output of the writer.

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
      util::FormatBounded(step.Area(), kLineBufferSize, "%s[%s][P=%" PRIu64 ", T=%" PRIu64 "]%s", prefix,
                          enter ? "Enter" : "Leave", adapter::CurrentProcessId(), adapter::CurrentThreadId(), "\r\n");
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
  const int content = util::FormatBounded(buf + n, size - n, "%s", "Content:");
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

  const int end = util::FormatBounded(buf + n, size - n, "%s", "\r\n");
  if (end < 0) return;
  n += end;
  buf[n] = '\0';
  if ((OutputFlags() & kOutputToFile) != 0) step.Commit(n);
}

}  // namespace velmora::engine
