// SPDX-License-Identifier: MIT
// ipv4_print_mask on any text: no crash, and the mask keeps the text before
// the first "." and one piece between full stops (the last one that is not
// empty), with ".*.*." between them.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/convert.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "fuzz_ipv4: %s for \"%s\"\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string masked = Velmora::Util::Convert::ipv4_print_mask(text);
  static const std::string kMask = ".*.*.";
  const std::size_t firstDot = text.find('.');
  if (firstDot == std::string::npos) {
    if (masked != text + kMask + text) Fail("a text without \".\" is not repeated around the mask", text);
    return 0;
  }
  const std::string first = text.substr(0, firstDot);
  if (masked.compare(0, first.size() + kMask.size(), first + kMask) != 0) {
    Fail("the mask does not start with the first piece", text);
  }
  const std::string last = masked.substr(first.size() + kMask.size());
  if (last.find('.') != std::string::npos) Fail("the kept last piece holds a \".\"", text);
  // A piece of the text: it stands right after a "." and ends at a "." or
  // at the end.
  bool isPiece = false;
  for (std::size_t dot = firstDot; dot != std::string::npos && !isPiece; dot = text.find('.', dot + 1)) {
    const std::size_t end = dot + 1 + last.size();
    isPiece = text.compare(dot + 1, last.size(), last) == 0 && (end == text.size() || text[end] == '.');
  }
  if (!isPiece && last != first) Fail("the kept last piece is no piece of the text", text);
  return 0;
}
