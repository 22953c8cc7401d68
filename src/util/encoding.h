// SPDX-License-Identifier: MIT
// The library's text encodings: strict UTF-8, the ANSI encoding (the narrow
// codeset of the process's locale environment, UTF-8 when that is plain
// ASCII) and wide text (one wchar_t per code point). The public conversions
// throw on invalid input; the engine's output steps replace instead.

#ifndef VELMORA_UTIL_ENCODING_H
#define VELMORA_UTIL_ENCODING_H

#include <locale.h>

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

// The ANSI encoding as the locale environment gives it when the object is
// made. A UTF-8 or ASCII codeset, or a locale that is not installed, means
// strict UTF-8; any other codeset is converted through a kept LC_CTYPE
// locale object. Reading it never changes the process's global locale.
class AnsiCodeset {
 public:
  AnsiCodeset();
  ~AnsiCodeset();
  AnsiCodeset(const AnsiCodeset&) = delete;
  AnsiCodeset& operator=(const AnsiCodeset&) = delete;

  bool IsUtf8() const { return locale_ == static_cast<locale_t>(0); }

  std::wstring Decode(std::string_view text, OnInvalid onInvalid) const;
  std::string Encode(std::wstring_view text, OnInvalid onInvalid) const;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

// The engine's conversion steps, read once for the process. Invalid input is
// replaced, never thrown.
std::wstring AnsiToWideReplacing(const char* text);
std::wstring Utf8ToWideReplacing(const char* text);
std::string WideToAnsiReplacing(const wchar_t* text);

}  // namespace velmora::text

#endif
