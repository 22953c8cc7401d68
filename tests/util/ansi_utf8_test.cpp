// SPDX-License-Identifier: MIT
// Registered to run where the locale environment names a UTF-8 locale, names
// none at all, or names one that is not installed: in each case ANSI text is
// strict UTF-8.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/conversion_checks.h"
#include "velmora/convert.h"

namespace {

using Velmora::Util::Convert;
using namespace std::string_literals;

using velmora::test::ThrowsBadConversion;

TEST(AnsiAsUtf8Test, ConvertsLikeUtf8) {
  struct Case {
    std::string ansi;
    std::wstring wide;
  };
  const Case cases[] = {
      {"", L""},
      {"abc", L"abc"},
      {"a\0b"s, L"a\0b"s},
      {"\xC3\xA9", L"\u00E9"},
      {"\xE4\xB8\xAD", L"\u4E2D"},
      {"\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ansi));
    EXPECT_EQ(Convert::ansistring_to_wstring(c.ansi), c.wide);
    EXPECT_EQ(Convert::wstring_to_ansistring(c.wide), c.ansi);
    EXPECT_EQ(Convert::ansistring_to_utf8string(c.ansi), c.ansi);
    EXPECT_EQ(Convert::utf8string_to_ansistring(c.ansi), c.ansi);
  }
}

TEST(AnsiAsUtf8Test, IsJustAsStrict) {
  // A code-page byte, an overlong form and an encoded surrogate are no UTF-8.
  for (const std::string& bad : {"\xE9"s, "\xC0\xAF"s, "\xED\xA0\x80"s}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    EXPECT_TRUE(ThrowsBadConversion([&] { Convert::ansistring_to_wstring(bad); }));
    EXPECT_TRUE(ThrowsBadConversion([&] { Convert::ansistring_to_utf8string(bad); }));
    EXPECT_TRUE(ThrowsBadConversion([&] { Convert::utf8string_to_ansistring(bad); }));
  }
  const std::wstring surrogate(1, static_cast<wchar_t>(0xD800));
  EXPECT_TRUE(ThrowsBadConversion([&] { Convert::wstring_to_ansistring(surrogate); }));
}

}  // namespace
