// SPDX-License-Identifier: MIT
// Velmora::Util::Convert: conversions between the locale's narrow encoding
// (ANSI), UTF-8 and wide strings, and the masking of IPv4 addresses.

#ifndef VELMORA_CONVERT_H
#define VELMORA_CONVERT_H

// First, so that a build below C++17 stops with its clear message (not
// sorted among the includes below).
// clang-format off
#include "velmora/export.h"
// clang-format on

#include <string>

namespace Velmora {
namespace Util {

// Conversions between the three encodings the library handles:
//  - ANSI: the narrow encoding of the process's locale environment (LC_ALL,
//    else LC_CTYPE, else LANG), read once at the first call; when that is
//    plain ASCII (the C or POSIX locale) it is UTF-8;
//  - UTF-8, strict: overlong forms, encoded surrogates and values above
//    U+10FFFF are errors; no byte-order mark is added or removed;
//  - wide: std::wstring, one wchar_t (32 bits) per code point.
// Every function converts the whole input, embedded NULs included, and throws
// std::range_error("bad conversion") for input it cannot convert. All may be
// called from any thread at any time.
class VELMORA_API Convert {
 public:
  Convert() = default;
  Convert(const Convert&) = default;
  Convert(Convert&&) = default;
  ~Convert() = default;
  Convert& operator=(const Convert& other);
  Convert& operator=(Convert&& other) noexcept;

  static std::wstring ansistring_to_wstring(const std::string& text);
  static std::string wstring_to_ansistring(const std::wstring& text);
  static std::wstring utf8string_to_wstring(const std::string& text);
  static std::string wstring_to_utf8string(const std::wstring& text);
  static std::string ansistring_to_utf8string(const std::string& text);
  static std::string utf8string_to_ansistring(const std::string& text);

  // Hides the middle of a dotted address for printing: "192.168.1.10"
  // becomes "192.*.*.10" (the text before the first "." and the text after
  // the last one). Any text is accepted.
  static std::string ipv4_print_mask(const std::string& text);
};

}  // namespace Util
}  // namespace Velmora

#endif
