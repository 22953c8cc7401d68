// SPDX-License-Identifier: MIT
// Function tracing (Enter/Leave lines through a writer or a caller's output
// function), callback trace lines, appending a text to a file, and the
// conversion steps of the wide-text output. Nothing the library exports
// calls them (see auxiliary.h).

#ifndef VELMORA_ENGINE_TRACE_H
#define VELMORA_ENGINE_TRACE_H

#include <cstddef>
#include <cstdint>

#include "engine/log_one.h"

namespace velmora::engine {

// A caller's output function, called like printf. Codes: 7 for an Enter line
// and 6 for a Leave line of FunctionTrace; CallbackTrace passes its record's.
using TraceCallback = void (*)(std::int32_t code, void* user, const char* format, ...);

inline constexpr std::int32_t kTraceEnterCode = 7;
inline constexpr std::int32_t kTraceLeaveCode = 6;
inline constexpr std::int32_t kCallbackMode = 1;

// Reports Enter when it is built and Leave when it goes, for one scope:
// through the callback when mode is 1 and a callback is given, otherwise
// through the writer that `holder` points to, read afresh at each report (so
// clearing the held pointer keeps a later Leave from reaching a deleted
// writer). The texts are not copied and must outlive the object.
class FunctionTrace {
 public:
  FunctionTrace(LogOne** holder, const char* tag, const char* function, const char* file, int line,
                TraceCallback callback, std::int32_t mode, void* user);
  virtual ~FunctionTrace();
  FunctionTrace(const FunctionTrace&) = delete;
  FunctionTrace& operator=(const FunctionTrace&) = delete;

 private:
  bool CallbackMode() const { return mode_ == kCallbackMode && callback_ != nullptr; }
  void Report(bool enter);

  LogOne** holder_;
  std::int32_t line_ = 0;
  const char* function_;
  const char* file_;
  void* user_;
  const char* tag_;
  TraceCallback callback_;
  std::int32_t mode_;
};

// The record CallbackTrace reads.
struct CallbackTraceRecord {
  const char* format;  // printf-style format of the message
  void* user;          // passed to the callback; must not be null
  const char* source;  // printed before the line number
  std::int32_t line;
  std::int32_t code;  // passed to the callback
};

// Forms "[stamp][T:tid][source:line]" + the formatted message and hands it
// to the callback; a message that formats to nothing calls nothing.
void CallbackTrace(TraceCallback callback, const CallbackTraceRecord* record, ...);

// Appends the text to the file (created if missing), without a line end.
void AppendTextToFile(const char* path, const char* text);

// Conversion steps of the wide output. The source is terminated and taken
// without its NUL; results carry no terminator. Without a destination,
// `count` becomes the number of units the converted text needs. With one,
// the text is converted into it (at most `count` units); WideToAnsi then sets
// `count` to the bytes written, 0 when the text does not fit. A character
// the ANSI encoding lacks becomes "?", and an undecodable byte sequence
// becomes U+FFFD.
void AnsiToWide(wchar_t* destination, const char* source, std::size_t* count);
void Utf8ToWide(wchar_t* destination, const char* source, std::size_t* count);
void WideToAnsi(char* destination, const wchar_t* source, std::size_t* count);

}  // namespace velmora::engine

#endif
