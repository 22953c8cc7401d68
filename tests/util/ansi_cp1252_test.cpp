// SPDX-License-Identifier: MIT
// Runs under a compiled en_US.CP1252 locale (LOCPATH and LC_ALL set by the
// test registration); without it every test here fails.

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <clocale>
#include <stdexcept>
#include <string>

#include "support/conversion_checks.h"
#include "velmora/convert.h"

// glibc's newlocale keeps its copy of LOCPATH unfreed on every call; the leak
// checker of sanitizer builds is told to ignore it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:argz_add_sep\n";
}

namespace {

using Velmora::Util::Convert;
using namespace std::string_literals;

using velmora::test::ThrowsBadConversion;

using velmora::test::EnvironmentCodeset;

class Cp1252Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(EnvironmentCodeset(), "CP1252") << "the en_US.CP1252 locale is missing"; }
};

TEST_F(Cp1252Test, ConvertsThroughCodePage) {
  struct Case {
    std::string ansi;
    std::wstring wide;
    std::string utf8;
  };
  const Case cases[] = {
      {"", L"", ""},
      {"abc", L"abc", "abc"},
      {"a\0b"s, L"a\0b"s, "a\0b"s},
      {"\xE9", L"\u00E9", "\xC3\xA9"},
      {"\x80", L"\u20AC", "\xE2\x82\xAC"},  // where CP1252 differs from Latin-1
      {"\x9F\xFF", L"\u0178\u00FF", "\xC5\xB8\xC3\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ansi));
    EXPECT_EQ(Convert::ansistring_to_wstring(c.ansi), c.wide);
    EXPECT_EQ(Convert::wstring_to_ansistring(c.wide), c.ansi);
    EXPECT_EQ(Convert::ansistring_to_utf8string(c.ansi), c.utf8);
    EXPECT_EQ(Convert::utf8string_to_ansistring(c.utf8), c.ansi);
  }
}

TEST_F(Cp1252Test, RejectsWhatCodePageLacks) {
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::wstring_to_ansistring(L"a\u4E2D"); }));
  // Second stage: valid UTF-8 whose character CP1252 lacks.
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::utf8string_to_ansistring("\xE4\xB8\xAD"); }));
  // First stage: a CP1252 byte is no UTF-8.
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::utf8string_to_ansistring("\xE9"); }));
  // 0x81 is undefined in CP1252.
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::ansistring_to_wstring("a\x81"); }));
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::ansistring_to_utf8string("\x81"); }));

  EXPECT_EQ(Convert::wstring_to_ansistring(L"\u00E9"), "\xE9");
  EXPECT_EQ(Convert::ansistring_to_wstring("\xE9"), L"\u00E9");
}

TEST_F(Cp1252Test, LeavesThreadAndGlobalLocaleAlone) {
  EXPECT_EQ(Convert::ansistring_to_wstring("\xE9"), L"\u00E9");
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), LC_GLOBAL_LOCALE);
  EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");

  // A thread locale of the caller's own comes back also after a failed call.
  locale_t own = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(own, static_cast<locale_t>(0));
  uselocale(own);
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::wstring_to_ansistring(L"\u4E2D"); }));
  EXPECT_TRUE(ThrowsBadConversion([] { Convert::ansistring_to_wstring("\x81"); }));
  EXPECT_EQ(uselocale(static_cast<locale_t>(0)), own);
  uselocale(LC_GLOBAL_LOCALE);
  freelocale(own);
}

}  // namespace
