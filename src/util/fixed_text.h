// SPDX-License-Identifier: MIT
// FixedText<N>: a terminated text in a fixed area whose every operation
// succeeds whole or fails; PathText, the engine's 260-byte path area.

#ifndef VELMORA_UTIL_FIXED_TEXT_H
#define VELMORA_UTIL_FIXED_TEXT_H

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "util/bounded.h"

namespace velmora::text {

// A terminated text in a fixed area of N bytes (at most N - 1 characters).
// Every operation either succeeds whole or fails and leaves the text empty,
// following the bounded-format rule; none truncates.
template <std::size_t N>
class FixedText {
 public:
  static constexpr std::size_t kCapacity = N;

  FixedText() { data_[0] = '\0'; }
  explicit FixedText(const char* text) { Assign(text); }

  bool Assign(const char* text) { return CopyBounded(data_, N, text) >= 0; }
  bool Append(const char* text) { return AppendBounded(data_, N, text) >= 0; }
  bool Format(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    std::va_list args;
    va_start(args, format);
    const int n = VFormatBounded(data_, N, format, args);
    va_end(args);
    return n >= 0;
  }
  void Clear() { data_[0] = '\0'; }

  const char* c_str() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return std::strlen(data_); }
  bool empty() const { return data_[0] == '\0'; }

 private:
  char data_[N];
};

// The size of every path and file-name area of the engine.
inline constexpr std::size_t kPathSize = 260;
using PathText = FixedText<kPathSize>;

}  // namespace velmora::text

#endif
