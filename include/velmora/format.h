// SPDX-License-Identifier: MIT
// fmt-style statements over libfmt (9 and later), for programs that link
// velmora::format besides velmora::velmora_common:
//
//   #include <velmora/format.h>
//   VELMORA_INFOF("{} took {} ms", name, ms);          // sdk channel
//   VELMORA_API_WARNF("Open({}) = {:#x}", device, rc);  // api channel
//
// The format is a string literal, checked when the program is compiled: a
// replacement field without its argument, an argument no field uses, or a
// type the field's format options do not take (`{:d}` for a string) does
// not compile. As with the stream macros, a statement whose level would not
// be written evaluates none of its arguments and formats nothing, and
// VELMORA_ACTIVE_LEVEL removes the statements above it. A written line is
// formatted on the caller's stack; a longer one is formatted once more into
// one heap block of its exact size, so nothing is cut off. The message then
// goes through LogPrint or LogPrintApi, which cut it into lines of 3000 bytes.
//
// The library itself does not use fmt: this header is all there is of it.

#ifndef VELMORA_FORMAT_H
#define VELMORA_FORMAT_H

// First, so that a build below C++17 stops with its clear message (not
// sorted among the includes below).
// clang-format off
#include "velmora/export.h"
// clang-format on

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "velmora/logger.h"

namespace Velmora {
namespace Logger {
namespace detail {

// The stack area a message is formatted into. It is smaller than the 3000
// bytes of a piece, so a message that fits it is a single piece, and the
// terminated-text form of LogPrint writes the same line as the form with a
// length would (a NUL byte ends the text of its piece either way).
inline constexpr std::size_t kFormatStackSize = 1024;

// What the fields of a format refer to: the automatic fields, the highest
// explicit index, and whether a field names its argument.
struct FormatFieldCount {
  int automatic = 0;
  int highestIndex = -1;
  bool named = false;
};

// Notes the argument id that starts at `p` (digits, a name or none) and
// returns where it ends.
constexpr const char* NoteArgumentId(const char* p, const char* end, FormatFieldCount& count) noexcept {
  if (p != end && *p >= '0' && *p <= '9') {
    int index = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) index = index * 10 + (*p - '0');
    if (index > count.highestIndex) count.highestIndex = index;
  } else if (p == end || *p == '}' || *p == ':') {
    ++count.automatic;
  } else {
    count.named = true;
    while (p != end && *p != '}' && *p != ':') ++p;
  }
  return p;
}

// How many positional arguments `format` uses: the automatic fields (the
// nested width and precision fields of the format options among them), or the
// highest explicit index plus one; -1 when a field names its argument, as
// then only the arguments tell how many there are (fmt checks named fields at
// compile time from C++20 on; in C++17 it refuses them). A malformed format
// gives some value: fmt's own check rejects it.
constexpr int FormatArgumentsUsed(fmt::string_view format) noexcept {
  FormatFieldCount count;
  const char* p = format.data();
  const char* const end = p + format.size();
  while (p != end) {
    if (*p++ != '{') continue;  // text, "}}" included
    if (p != end && *p == '{') {
      ++p;  // "{{"
      continue;
    }
    p = NoteArgumentId(p, end, count);
    if (p != end && *p == ':') {
      // The format options run to the field's '}'; a '{' in it opens a
      // nested field, which holds an argument id only.
      for (++p; p != end && *p != '}';) {
        if (*p++ != '{') continue;
        p = NoteArgumentId(p, end, count);
        if (p != end && *p == '}') ++p;
      }
    }
    if (p != end) ++p;  // the field's '}'
  }
  if (count.named) return -1;
  return count.automatic > count.highestIndex + 1 ? count.automatic : count.highestIndex + 1;
}

// Formats and writes one message whose level was found enabled. A value the
// format rejects only at run time (a dynamic width that is negative, say)
// writes nothing; std::bad_alloc reaches the caller, as from LogPrint.
inline void PrintFormattedArgs(PriorityLevel level, LogTypeName channel, const char* function, const char* file,
                               int line, fmt::string_view format, fmt::format_args args) {
  LogCategory& log = Instance();
  try {
    char area[kFormatStackSize + 1];
    const auto stacked = fmt::vformat_to_n(area, kFormatStackSize, format, args);
    if (stacked.size <= kFormatStackSize) {
      area[stacked.size] = '\0';
      if (channel == LOG_TYPE_API) {
        log.LogPrintApi(level, area, function, file, line);
      } else {
        log.LogPrint(level, area, function, file, line);
      }
      return;
    }
    std::string text(stacked.size, '\0');
    const auto whole = fmt::vformat_to_n(&text[0], text.size(), format, args);
    if (whole.size < text.size()) text.resize(whole.size);
    if (channel == LOG_TYPE_API) {
      log.LogPrintApi(level, text, function, file, line);
    } else {
      log.LogPrint(level, text, function, file, line);
    }
  } catch (const fmt::format_error&) {
    // Nothing is written: the format cannot take the values it was given.
  }
}

// The macros' entry: `format` is the literal wrapped by FMT_STRING, which
// lets its conversion to fmt::format_string below check it at compile time;
// the unnamed parameter is the same literal again, the first of the macro's
// arguments. fmt leaves an argument that no field uses unchecked; the count
// here turns that into an error too.
template <typename CheckedFormat, std::size_t N, typename... Args>
void PrintFormatted(PriorityLevel level, LogTypeName channel, const char* function, const char* file, int line,
                    CheckedFormat format, const char (&)[N], const Args&... args) {
  constexpr int used = FormatArgumentsUsed(static_cast<fmt::string_view>(CheckedFormat()));
  static_assert(used < 0 || used >= static_cast<int>(sizeof...(Args)),
                "the format has fewer replacement fields than the statement has arguments");
  const fmt::format_string<Args...> checked = format;
  PrintFormattedArgs(level, channel, function, file, line, checked, fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace Logger
}  // namespace Velmora

// The first of a macro's arguments; the extra one passed with it keeps its
// variadic part from being empty.
#define VELMORA_FORMAT_FIRST_(format, ...) format

// A formatted statement with the caller's function, file and line filled in.
// When the level would not be written, nothing after the format is
// evaluated.
#define VELMORA_FORMAT_STATEMENT_(level, channel, ...)                                                       \
  (!VELMORA_ENABLED_(level, channel)                                                                         \
       ? (void)0                                                                                             \
       : ::Velmora::Logger::detail::PrintFormatted(level, channel, __func__, VELMORA_SOURCE_NAME_, __LINE__, \
                                                   FMT_STRING(VELMORA_FORMAT_FIRST_(__VA_ARGS__, ~)), __VA_ARGS__))

// Formatted statements:  VELMORA_INFOF("connected to {}:{}", host, port);
// sdk channel (velmora_sdk.log)
#define VELMORA_ERRORF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_ERROR, ::Velmora::Logger::LOG_TYPE_SDK, __VA_ARGS__)
#define VELMORA_WARNF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_WARN, ::Velmora::Logger::LOG_TYPE_SDK, __VA_ARGS__)
#define VELMORA_INFOF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_INFO, ::Velmora::Logger::LOG_TYPE_SDK, __VA_ARGS__)
#define VELMORA_DEBUGF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_DEBUG, ::Velmora::Logger::LOG_TYPE_SDK, __VA_ARGS__)
// api channel (velmora_api.log), the debug form included.
#define VELMORA_API_ERRORF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_ERROR, ::Velmora::Logger::LOG_TYPE_API, __VA_ARGS__)
#define VELMORA_API_WARNF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_WARN, ::Velmora::Logger::LOG_TYPE_API, __VA_ARGS__)
#define VELMORA_API_INFOF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_INFO, ::Velmora::Logger::LOG_TYPE_API, __VA_ARGS__)
#define VELMORA_API_DEBUGF(...) \
  VELMORA_FORMAT_STATEMENT_(::Velmora::Logger::PRIORITY_DEBUG, ::Velmora::Logger::LOG_TYPE_API, __VA_ARGS__)

#endif
