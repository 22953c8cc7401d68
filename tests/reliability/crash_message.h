// SPDX-License-Identifier: MIT
// The messages of the crash child, which the crash test rebuilds from their
// ids.

#ifndef VELMORA_TESTS_RELIABILITY_CRASH_MESSAGE_H
#define VELMORA_TESTS_RELIABILITY_CRASH_MESSAGE_H

#include <string>

namespace velmora::reliability {

// The text of message n of thread t of the crash child, "c <t> <n> <payload>";
// the test rebuilds it from the id to tell a whole line from a cut one.
inline std::string CrashMessage(int t, long n) {
  std::string text = "c " + std::to_string(t) + " " + std::to_string(n) + " ";
  unsigned h = static_cast<unsigned>(n) * 2654435761u + static_cast<unsigned>(t);
  const int length = static_cast<int>(h % 160);
  for (int i = 0; i < length; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('A' + (h >> 24) % 58);
  }
  return text;
}

}  // namespace velmora::reliability

#endif
