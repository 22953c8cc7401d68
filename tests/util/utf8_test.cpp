// SPDX-License-Identifier: MIT
// The UTF-8 conversions: strict in both directions, "bad conversion" for
// every invalid input.

#include <gtest/gtest.h>

#include <cwchar>
#include <stdexcept>
#include <string>

#include "support/conversion_checks.h"
#include "velmora/convert.h"

namespace {

using Velmora::Util::Convert;
using namespace std::string_literals;

using velmora::test::ThrowsBadConversion;

// Wide text of code points: one element each where wchar_t has 32 bits,
// UTF-16 (a surrogate pair above U+FFFF) where it has 16.
std::wstring Wide(std::initializer_list<unsigned> codes) {
  std::wstring text;
  for (unsigned code : codes) {
    // A 16-bit element holds U+FFFF itself, so splitting starts only above it. The offset from
    // 0x10000 has 20 bits, the upper ten for the first element and the lower ten for the second:
    // U+10FFFF leaves 0xFFFFF and becomes 0xDBFF, 0xDFFF.
    if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
      text.push_back(static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10)));
      text.push_back(static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      text.push_back(static_cast<wchar_t>(code));
    }
  }
  return text;
}

// Wide text of elements as they stand; empty when one does not fit the
// platform's wchar_t (such an element cannot occur there).
std::wstring Elements(std::initializer_list<unsigned long> units) {
  std::wstring text;
  for (unsigned long unit : units) {
    // The difference is the span of wchar_t, whether signed or not: 0xFFFF for 16 bits, 0xFFFFFFFF
    // for 32. Comparing with WCHAR_MAX alone would turn away 0xFFFFFFFF where wchar_t is signed.
    if (unit > static_cast<unsigned long>(WCHAR_MAX) - static_cast<unsigned long>(WCHAR_MIN)) return L"";
    // Where wchar_t is signed with 32 bits, 0xFFFFFFFF becomes -1 here, which is what the
    // "negative element" case needs.
    text.push_back(static_cast<wchar_t>(unit));
  }
  return text;
}

enum class Kind {
  kValid,     // bytes and wide convert into each other
  kBadBytes,  // reading the bytes fails
  kBadWide,   // writing the wide text fails
};

// The kind decides which fields count: a kBadBytes case never reads `wide`, and a kBadWide case
// never reads `bytes`, so the unused one is left empty.
struct Utf8Case {
  const char* name;
  Kind kind;
  std::string bytes;
  std::wstring wide;
};

TEST(Utf8Test, StrictInBothDirections) {
  // Valid cases sit on both edges of each sequence length, and invalid ones just past them: F4 90
  // 80 80 would be 0x110000, and E0 9F BF would spell 0x7FF in three bytes where two suffice. A
  // new case needs only a row here.
  const Utf8Case cases[] = {
      {"empty", Kind::kValid, "", L""},
      {"ascii", Kind::kValid, "abc", L"abc"},
      {"embedded NUL", Kind::kValid, "a\0b"s, Wide({'a', 0, 'b'})},
      {"smallest two-byte", Kind::kValid, "\xC2\x80", Wide({0x80})},
      {"largest two-byte", Kind::kValid, "\xDF\xBF", Wide({0x7FF})},
      {"smallest three-byte", Kind::kValid, "\xE0\xA0\x80", Wide({0x800})},
      {"below the surrogates", Kind::kValid, "\xED\x9F\xBF", Wide({0xD7FF})},
      {"above the surrogates", Kind::kValid, "\xEE\x80\x80", Wide({0xE000})},
      {"largest three-byte", Kind::kValid, "\xEF\xBF\xBF", Wide({0xFFFF})},
      {"smallest four-byte", Kind::kValid, "\xF0\x90\x80\x80", Wide({0x10000})},
      {"largest code point", Kind::kValid, "\xF4\x8F\xBF\xBF", Wide({0x10FFFF})},
      {"byte-order mark kept", Kind::kValid, "\xEF\xBB\xBF\x41", Wide({0xFEFF, 0x41})},

      {"starts with continuation byte", Kind::kBadBytes, "\x80", L""},
      {"stray continuation byte", Kind::kBadBytes, "a\xBF", L""},
      {"cut off by the end", Kind::kBadBytes, "ab\xE4", L""},
      {"three-byte cut off", Kind::kBadBytes, "\xE4\xB8", L""},
      {"four-byte cut off", Kind::kBadBytes, "\xF0\x90\x80", L""},
      {"no continuation inside sequence", Kind::kBadBytes, "\xC3\x41", L""},
      {"value 0x110000", Kind::kBadBytes, "\xF4\x90\x80\x80", L""},
      {"lead byte F5", Kind::kBadBytes, "\xF5\x80\x80\x80", L""},
      {"byte FF", Kind::kBadBytes, "\xFF", L""},
      {"five-byte form", Kind::kBadBytes, "\xF8\x88\x80\x80\x80", L""},
      {"overlong NUL", Kind::kBadBytes, "\xC0\x80", L""},
      {"overlong two-byte", Kind::kBadBytes, "\xC1\xBF", L""},
      {"overlong three-byte", Kind::kBadBytes, "\xE0\x9F\xBF", L""},
      {"overlong four-byte", Kind::kBadBytes, "\xF0\x8F\xBF\xBF", L""},
      {"encoded high surrogate", Kind::kBadBytes, "\xED\xA0\x80", L""},
      {"encoded low surrogate", Kind::kBadBytes, "\xED\xBF\xBF", L""},

      {"high surrogate", Kind::kBadWide, "", Elements({'a', 0xD800})},
      {"low surrogate", Kind::kBadWide, "", Elements({0xDFFF})},
      {"low surrogate before a high one", Kind::kBadWide, "", Elements({0xDC00, 0xD800})},
      {"high surrogate before a letter", Kind::kBadWide, "", Elements({0xD800, 'a'})},
      {"above U+10FFFF", Kind::kBadWide, "", Elements({0x110000})},
      {"negative element", Kind::kBadWide, "", Elements({0xFFFFFFFFul})},
  };
  for (const Utf8Case& c : cases) {
    // All cases share the expectations below, so the name is what tells in a failure report which
    // row broke.
    SCOPED_TRACE(c.name);
    switch (c.kind) {
      case Kind::kValid:
        // Both directions run on the same pair, and the string comparison includes the length, so
        // a conversion that stopped at the embedded NUL would fail here.
        EXPECT_EQ(Convert::utf8string_to_wstring(c.bytes), c.wide);
        EXPECT_EQ(Convert::wstring_to_utf8string(c.wide), c.bytes);
        break;
      case Kind::kBadBytes:
        EXPECT_TRUE(ThrowsBadConversion([&] { Convert::utf8string_to_wstring(c.bytes); }));
        break;
      case Kind::kBadWide:
        // Elements returns an empty text for 0x110000 and 0xFFFFFFFF where wchar_t has 16 bits.
        // Empty text converts without an error, as the first row states, so without this exit the
        // expectation below would fail there.
        if (c.wide.empty()) break;  // not a wide text of this platform
        EXPECT_TRUE(ThrowsBadConversion([&] { Convert::wstring_to_utf8string(c.wide); }));
        break;
    }
  }
}

}  // namespace
