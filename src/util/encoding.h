// SPDX-License-Identifier: MIT
// The library's text encodings: strict UTF-8, the ANSI encoding (see
// AnsiCodec) and wide text: one wchar_t per code point where wchar_t has 32
// bits (Linux), UTF-16 where it has 16 (Windows), a character above U+FFFF
// as a surrogate pair. The public conversions throw on invalid input; the
// engine's output steps replace instead.

#ifndef VELMORA_UTIL_ENCODING_H
#define VELMORA_UTIL_ENCODING_H

#include <memory>
#include <string>
#include <string_view>

namespace velmora::text {

// What a conversion does with input it cannot convert.
enum class OnInvalid {
  kThrow,    // std::range_error("bad conversion")
  kReplace,  // a byte sequence becomes U+FFFD, a character "?"
};

std::wstring DecodeUtf8(std::string_view text, OnInvalid onInvalid);
std::string EncodeUtf8(std::wstring_view text, OnInvalid onInvalid);

// The ANSI encoding of the process: on Linux the narrow codeset of the
// locale environment (strict UTF-8 when that is UTF-8 or plain ASCII, or
// names no installed locale), on Windows the active code page. Which one,
// and how text is converted through it, is the platform's: the adapter
// provides it (ReadAnsiCodec). Reading it never changes the process's
// global locale.
class AnsiCodec {
 public:
  virtual ~AnsiCodec() = default;
  // True when ANSI text is strict UTF-8.
  virtual bool IsUtf8() const = 0;
  virtual std::wstring Decode(std::string_view text, OnInvalid onInvalid) const = 0;
  virtual std::string Encode(std::wstring_view text, OnInvalid onInvalid) const = 0;
};

// Reads the process's ANSI encoding as it is now. Defined by the adapter
// (adapter/ansi_*.cpp), the one floor that asks the operating system; may
// throw std::bad_alloc.
std::unique_ptr<AnsiCodec> ReadAnsiCodec();

// The engine's conversion steps, read once for the process. Invalid input is
// replaced, never thrown.
std::wstring AnsiToWideReplacing(const char* text);
std::wstring Utf8ToWideReplacing(const char* text);
std::string WideToAnsiReplacing(const wchar_t* text);

}  // namespace velmora::text

#endif
