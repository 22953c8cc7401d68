// SPDX-License-Identifier: MIT
// FormatBounded, the bounded copies and FixedText: each fails whole and
// leaves an empty text, none truncates.

#include "util/bounded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "util/fixed_text.h"

namespace velmora::text {
namespace {

constexpr std::size_t kArea = 8;  // room for 7 characters and the NUL

#if !defined(_WIN32)
// A wide character no narrow codeset can write, so "%ls" fails.
const wchar_t kUnwritable[] = {static_cast<wchar_t>(0xD800), L'\0'};
#endif

struct BoundedCase {
  const char* name;
  std::function<int(char* out, std::size_t size)> run;
  int expectedResult;
  const char* expectedText;
};

TEST(BoundedTest, FitsOrFailsLeavingEmptyText) {
  const BoundedCase cases[] = {
    {"format fits exactly", [](char* o, std::size_t n) { return FormatBounded(o, n, "%s-%d", "abcd", 12); }, 7,
     "abcd-12"},
    {"format one too long", [](char* o, std::size_t n) { return FormatBounded(o, n, "%s-%d", "abcd", 123); }, -1, ""},
#if !defined(_WIN32)
    // glibc fails such a format; Windows' C library writes what it can.
    {"format fails", [](char* o, std::size_t n) { return FormatBounded(o, n, "%ls", kUnwritable); }, -1, ""},
#endif
    {"no format",
     [](char* o, std::size_t n) {
       const char* none = nullptr;
       return FormatBounded(o, n, none, 0);
     },
     -1, ""},
    {"copy fits exactly", [](char* o, std::size_t n) { return CopyBounded(o, n, "1234567"); }, 7, "1234567"},
    {"copy one too long", [](char* o, std::size_t n) { return CopyBounded(o, n, "12345678"); }, -1, ""},
    {"copy of nothing", [](char* o, std::size_t n) { return CopyBounded(o, n, nullptr); }, -1, ""},
    {"append fits exactly", [](char* o, std::size_t n) { return AppendBounded(o, n, "4567"); }, 7, "old4567"},
    {"append one too long", [](char* o, std::size_t n) { return AppendBounded(o, n, "45678"); }, -1, ""},
  };
  for (const BoundedCase& c : cases) {
    SCOPED_TRACE(c.name);
    char area[kArea];
    std::strcpy(area, "old");
    EXPECT_EQ(c.run(area, sizeof area), c.expectedResult);
    EXPECT_STREQ(area, c.expectedText);
  }
}

TEST(BoundedTest, FixedTextFailureEmptiesText) {
  FixedText<kArea> text("abc");
  EXPECT_TRUE(text.Append("defg"));
  EXPECT_STREQ(text.c_str(), "abcdefg");
  EXPECT_FALSE(text.Append("h"));
  EXPECT_TRUE(text.empty());

  EXPECT_TRUE(text.Format("%d", 1234567));
  EXPECT_EQ(text.size(), 7u);
  EXPECT_FALSE(text.Format("%d", 12345678));
  EXPECT_TRUE(text.empty());

  EXPECT_TRUE(text.Assign("x"));
  EXPECT_FALSE(text.Assign("12345678"));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace velmora::text
