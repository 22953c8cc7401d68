// SPDX-License-Identifier: MIT
// The six conversions on any bytes: none crashes or throws anything but
// std::range_error("bad conversion"), and what converts comes back unchanged
// the other way: ANSI -> wide -> ANSI, UTF-8 -> wide -> UTF-8, and the same
// from wide text and across ANSI and UTF-8. Run under the default locale
// (ANSI is UTF-8; then both must agree everywhere) and under a CP1252 one.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "velmora/convert.h"

// glibc's newlocale keeps its copy of LOCPATH unfreed on every call; the leak
// checker is told to ignore it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:argz_add_sep\n";
}

namespace {

using Velmora::Util::Convert;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_convert: %s\n", what);
  std::abort();
}

// Runs `convert`; false when it threw the conversion error, which is the
// only exception allowed.
template <typename Fn>
bool Converts(Fn convert) {
  try {
    convert();
    return true;
  } catch (const std::range_error& e) {
    if (std::strcmp(e.what(), "bad conversion") != 0) Fail("range_error with another message");
    return false;
  }
}

bool IsCodePoint(wchar_t c) {
  const auto v = static_cast<std::uint32_t>(c);
  return v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // "\xC3\xA9" is one character in UTF-8 and two in CP1252.
  static const bool ansiIsUtf8 = Convert::ansistring_to_wstring("\xC3\xA9") == L"\u00e9";

  std::wstring fromUtf8, fromAnsi;
  const bool utf8 = Converts([&] { fromUtf8 = Convert::utf8string_to_wstring(bytes); });
  if (utf8) {
    if (fromUtf8.size() > bytes.size()) Fail("UTF-8 gave more characters than bytes");
    for (const wchar_t c : fromUtf8) {
      if (!IsCodePoint(c)) Fail("UTF-8 gave a surrogate or a value above U+10FFFF");
    }
    std::string back;
    if (!Converts([&] { back = Convert::wstring_to_utf8string(fromUtf8); }) || back != bytes) {
      Fail("UTF-8 -> wide -> UTF-8 changed the text");
    }
  }
  const bool ansi = Converts([&] { fromAnsi = Convert::ansistring_to_wstring(bytes); });
  if (ansi) {
    std::string back;
    if (!Converts([&] { back = Convert::wstring_to_ansistring(fromAnsi); }) || back != bytes) {
      Fail("ANSI -> wide -> ANSI changed the text");
    }
    std::string utf8Text, again;
    if (!Converts([&] { utf8Text = Convert::ansistring_to_utf8string(bytes); }) ||
        !Converts([&] { again = Convert::utf8string_to_ansistring(utf8Text); }) || again != bytes) {
      Fail("ANSI -> UTF-8 -> ANSI changed the text");
    }
  }
  if (ansiIsUtf8 && (ansi != utf8 || (ansi && fromAnsi != fromUtf8))) Fail("ANSI differs from UTF-8");
  if (utf8) {
    // Valid UTF-8 goes to ANSI when the codeset has every character; then
    // it comes back as it was.
    std::string ansiText, again;
    if (Converts([&] { ansiText = Convert::utf8string_to_ansistring(bytes); })) {
      if (!Converts([&] { again = Convert::ansistring_to_utf8string(ansiText); }) || again != bytes) {
        Fail("UTF-8 -> ANSI -> UTF-8 changed the text");
      }
    } else if (ansiIsUtf8) {
      Fail("valid UTF-8 did not go to a UTF-8 ANSI");
    }
  }

  // The same bytes read as wide text, 32 bits a character.
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(&wide[0], data, wide.size() * sizeof(wchar_t));
  bool valid = true;
  for (const wchar_t c : wide) valid = valid && IsCodePoint(c);
  std::string utf8Text;
  if (Converts([&] { utf8Text = Convert::wstring_to_utf8string(wide); })) {
    if (!valid) Fail("a surrogate or a value above U+10FFFF went to UTF-8");
    std::wstring back;
    if (!Converts([&] { back = Convert::utf8string_to_wstring(utf8Text); }) || back != wide) {
      Fail("wide -> UTF-8 -> wide changed the text");
    }
  } else if (valid) {
    Fail("valid wide text did not go to UTF-8");
  }
  std::string ansiText;
  if (Converts([&] { ansiText = Convert::wstring_to_ansistring(wide); })) {
    std::wstring back;
    if (!Converts([&] { back = Convert::ansistring_to_wstring(ansiText); }) || back != wide) {
      Fail("wide -> ANSI -> wide changed the text");
    }
  }
  return 0;
}
