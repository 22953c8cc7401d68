// SPDX-License-Identifier: MIT
// Texts formed where nothing but plain stores may run (a signal handler):
// texts and numbers appended to a fixed area on the caller's stack, with no
// heap, no locale and no printf. FormatBounded cannot be used there:
// vsnprintf is not guaranteed to be safe in a signal handler.

#ifndef VELMORA_UTIL_RAW_TEXT_H
#define VELMORA_UTIL_RAW_TEXT_H

#include <cstddef>
#include <cstdint>

namespace velmora::text {

// N bytes and a NUL; as FormatBounded, Finish fails whole (-1 and an empty
// text) when something did not fit.
template <std::size_t N>
class RawText {
 public:
  void Add(const char* text, std::size_t length) {
    if (!fits_ || length > N - used_) {
      fits_ = false;
      return;
    }
    for (std::size_t i = 0; i < length; ++i) data_[used_ + i] = text[i];
    used_ += length;
  }
  void Add(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') ++length;
    Add(text, length);
  }
  // As "%0<width>llu" prints it.
  void AddDecimal(std::uint64_t value, int width = 0) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
      digits[--at] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    const std::size_t wanted = width > 0 ? static_cast<std::size_t>(width) : 0;
    while (at > 0 && sizeof digits - at < wanted) digits[--at] = '0';
    Add(digits + at, sizeof digits - at);
  }
  // As "%0<width>lld" prints it: the sign counts in the width.
  void AddSigned(std::int64_t value, int width = 0) {
    if (value >= 0) {
      AddDecimal(static_cast<std::uint64_t>(value), width);
      return;
    }
    Add("-", 1);
    AddDecimal(0 - static_cast<std::uint64_t>(value), width - 1);
  }
  // "0x" and the lowercase hex digits, without leading zeros.
  void AddHex(std::uint64_t value) {
    char digits[20];
    std::size_t at = sizeof digits;
    do {
      digits[--at] = "0123456789abcdef"[value % 16];
      value /= 16;
    } while (value != 0);
    Add("0x", 2);
    Add(digits + at, sizeof digits - at);
  }
  // The length, or -1 with an empty text when something did not fit.
  int Finish() {
    if (!fits_) used_ = 0;
    data_[used_] = '\0';
    return fits_ ? static_cast<int>(used_) : -1;
  }
  const char* data() const { return data_; }

 private:
  char data_[N + 1];
  std::size_t used_ = 0;
  bool fits_ = true;
};

}  // namespace velmora::text

#endif
