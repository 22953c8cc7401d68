// SPDX-License-Identifier: MIT
// Util::Convert::ipv4_print_mask: an IPv4 address with its middle parts masked.

#include <string>

#include "velmora/convert.h"

namespace Velmora {
namespace Util {

// The text is cut into pieces at every full stop; the masked form keeps only
// the first and the last piece. The text after the last full stop counts as a
// piece only when it is not empty, so "1.2.3." ends in "3" and "." in "".
std::string Convert::ipv4_print_mask(const std::string& text) {
  static const char kMask[] = ".*.*.";
  const std::size_t firstDot = text.find('.');
  if (firstDot == std::string::npos) return text + kMask + text;

  const std::string first = text.substr(0, firstDot);
  const std::size_t lastDot = text.rfind('.');
  std::string last;
  if (lastDot + 1 < text.size()) {
    last = text.substr(lastDot + 1);
  } else if (lastDot == firstDot) {
    last = first;
  } else {
    const std::size_t previousDot = text.rfind('.', lastDot - 1);
    last = text.substr(previousDot + 1, lastDot - previousDot - 1);
  }
  return first + kMask + last;
}

}  // namespace Util
}  // namespace Velmora
