// SPDX-License-Identifier: MIT
// Bounded formatting and copies: they fail whole instead of truncating.

#include "util/bounded.h"

#include <cstdio>
#include <cstring>

namespace velmora::text {

// Uses up `args`: a caller that needs the list again must va_copy it first, and va_end stays with
// the caller.
int VFormatBounded(char* out, std::size_t size, const char* format, std::va_list args) {
  if (out == nullptr || size == 0) return -1;
  if (format == nullptr) {
    out[0] = '\0';
    return -1;
  }
  const int n = std::vsnprintf(out, size, format, args);
  // vsnprintf returns the length the whole text needs without its NUL, so with size 8 a result of
  // 7 fits and 8 is already cut.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

int FormatBounded(char* out, std::size_t size, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  const int n = VFormatBounded(out, size, format, args);
  va_end(args);
  return n;
}

int FormattedLength(const char* format, std::va_list args) {
  if (format == nullptr) return -1;
  // With size 0 nothing is written, only counted.
  return std::vsnprintf(nullptr, 0, format, args);
}

int CopyBounded(char* out, std::size_t size, const char* src) {
  if (out == nullptr || size == 0) return -1;
  if (src == nullptr) {
    out[0] = '\0';
    return -1;
  }
  const std::size_t len = std::strlen(src);
  if (len >= size) {
    out[0] = '\0';
    return -1;
  }
  // Copies the NUL too; memmove allows `src` to overlap `out`.
  std::memmove(out, src, len + 1);
  return static_cast<int>(len);
}

int AppendBounded(char* out, std::size_t size, const char* src) {
  if (out == nullptr || size == 0) return -1;
  const std::size_t have = std::strlen(out);
  if (src == nullptr || have >= size) {
    // A failed append also drops the text that was there before.
    out[0] = '\0';
    return -1;
  }
  const std::size_t add = std::strlen(src);
  // With size 8 and 5 characters held, 2 more fit and 3 do not.
  if (have + add >= size) {
    out[0] = '\0';
    return -1;
  }
  std::memmove(out + have, src, add + 1);
  return static_cast<int>(have + add);
}

}  // namespace velmora::text
