// SPDX-License-Identifier: MIT
// Function and callback tracing, appending a text to a file, and the
// wide-text conversion steps (trace.h).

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

// A writable array, not a literal, because user_ is a plain void* that a const text cannot
// initialise.
char g_emptyText[] = "";
constexpr std::size_t kStampArea = 260;
constexpr std::size_t kCallbackArea = 4096;

// The cast makes the argument match %lu, since variadic arguments are not converted to the type
// the format names.
unsigned long ThreadIdForCallback() { return static_cast<unsigned long>(adapter::CurrentThreadId()); }

}  // namespace

// The initialisers give each text a non-null value before the early return, because the destructor
// still reports through these members afterwards.
FunctionTrace::FunctionTrace(LogOne** holder, const char* tag, const char* function, const char* file, int line,
                             TraceCallback callback, std::int32_t mode, void* user)
    : holder_(holder),
      function_(g_emptyText),
      file_(g_emptyText),
      user_(g_emptyText),
      tag_(g_emptyText),
      callback_(callback),
      mode_(mode) {
  if (function == nullptr || file == nullptr || tag == nullptr) return;  // no Enter is reported
  line_ = line;
  function_ = function;
  file_ = file;
  tag_ = tag;
  // Without a user pointer the callback receives the empty text, so it never sees null.
  if (CallbackMode() && user != nullptr) user_ = user;
  Report(true);
}

FunctionTrace::~FunctionTrace() { Report(false); }

void FunctionTrace::Report(bool enter) {
  if (CallbackMode()) {
    // Callback mode takes no lock and does not look at the engine's state.
    char stamp[kStampArea] = {};
    LogOneImpl::LocalTimeStamp(stamp, sizeof stamp);
    callback_(enter ? kTraceEnterCode : kTraceLeaveCode, user_,
              enter ? "[%s][T:%lu][%s:%d]Enter %s" : "[%s][T:%lu][%s:%d]Leave %s", stamp, ThreadIdForCallback(),
              function_, line_, function_);
    return;
  }
  // EngineAlive is asked before *holder_ is read, so after teardown the holder is not followed.
  if (holder_ == nullptr || !EngineAlive()) return;
  if (LogOne* instance = *holder_) instance->Trace(tag_, function_, file_, line_, enter);
}

void CallbackTrace(TraceCallback callback, const CallbackTraceRecord* record, ...) {
  if (callback == nullptr || record == nullptr || record->source == nullptr || record->format == nullptr ||
      record->user == nullptr) {
    return;
  }
  char stamp[64];
  LogOneImpl::LocalTimeStamp(stamp, sizeof stamp);
  char area[kCallbackArea];
  const int n = text::FormatBounded(area, sizeof area, "[%s][T:%lu][%s:%d]", stamp, ThreadIdForCallback(),
                                    record->source, record->line);
  // From here n lies in 1 to 4095, so the message has at least one byte left; a prefix of 40
  // leaves 4056, terminator included.
  if (n < 1 || static_cast<std::size_t>(n) > kCallbackArea - 1) return;
  std::va_list args;
  va_start(args, record);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int length = text::VFormatBounded(area + n, sizeof area - n, record->format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (length < 1) return;
  // Passing the text through "%s" keeps percent signs in it from being read as conversions. The
  // area is on this stack frame, so a callback that keeps the text must copy it.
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
  // A caller asks twice: "abc" first stores 3 in count, then a call with room for 3 units copies
  // them.
  if (destination == nullptr) {
    *count = converted.size();
    return converted.size();
  }
  // With a destination, count is read as its capacity, so the caller must set it beforehand.
  if (converted.size() > *count) return 0;
  std::memcpy(destination, converted.data(), converted.size() * sizeof(Unit));
  return converted.size();
}

}  // namespace

// Deliver's result is dropped, so with a destination count stays as passed.
void AnsiToWide(wchar_t* destination, const char* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  Deliver(destination, text::AnsiToWideReplacing(source), count);
}

void Utf8ToWide(wchar_t* destination, const char* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  Deliver(destination, text::Utf8ToWideReplacing(source), count);
}

void WideToAnsi(char* destination, const wchar_t* source, std::size_t* count) {
  if (source == nullptr || count == nullptr) return;
  const std::size_t written = Deliver(destination, text::WideToAnsiReplacing(source), count);
  // Deliver leaves count alone when it copies, so the result is stored here: 5 bytes offered room
  // for 3 give 0.
  if (destination != nullptr) *count = written;
}

}  // namespace velmora::engine
