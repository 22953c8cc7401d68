// SPDX-License-Identifier: MIT
// ipv4_print_mask: the first and the last piece kept, the middle masked.

#include <gtest/gtest.h>

#include <string>

#include "velmora/convert.h"

namespace {

using Velmora::Util::Convert;

TEST(Ipv4PrintMaskTest, KeepsFirstAndLastPiece) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"192.168.1.10", "192.*.*.10"},
      {"255.255.255.255", "255.*.*.255"},
      {"10.0.0.1:443", "10.*.*.1:443"},
      {"host 192.168.0.1 up", "host 192.*.*.1 up"},
      {"1.2.3.4 and 5.6.7.8", "1.*.*.8"},
      {"1.2", "1.*.*.2"},
      {"abc", "abc.*.*.abc"},
      {"fe80::1", "fe80::1.*.*.fe80::1"},
      {"1.2.3.", "1.*.*.3"},  // an empty text after the last full stop is no piece
      {"a.", "a.*.*.a"},
      {".5", ".*.*.5"},
      {"a..b", "a.*.*.b"},
      {"...", ".*.*."},
      {".", ".*.*."},
      {"", ".*.*."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Convert::ipv4_print_mask(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

}  // namespace
