// SPDX-License-Identifier: MIT
// Texts and numbers appended to a bounded area piece by piece, with no heap,
// no locale and no printf: the pieces of a line measured as they go, and
// texts formed where only async-signal-safe calls may run (the crash
// report). FormatBounded cannot be used there: vsnprintf is not guaranteed
// to be safe in a signal handler.

#ifndef VELMORA_UTIL_RAW_TEXT_H
#define VELMORA_UTIL_RAW_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::text {

// Appends texts and numbers to a bounded area with the rule of
// FormatBounded: Finish gives the length, or -1 and an empty text when
// something did not fit with its NUL. It copies with memcpy alone, which is
// async-signal-safe, and forms numbers itself.
class Appender {
 public:
  // Appends after the first `used` of the `size` bytes at `out`.
  Appender(char* out, std::size_t size, std::size_t used = 0) : out_(out), size_(size), used_(used) {}

  void Add(const char* text, std::size_t length) {
    if (!fits_ || used_ >= size_ || length >= size_ - used_) {
      fits_ = false;
      return;
    }
    std::memcpy(out_ + used_, text, length);
    used_ += length;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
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
    if (size_ == 0) return -1;
    if (!fits_ || used_ >= size_) {
      out_[0] = '\0';
      return -1;
    }
    out_[used_] = '\0';
    return static_cast<int>(used_);
  }

 private:
  char* out_;
  std::size_t size_;
  std::size_t used_;
  bool fits_ = true;
};

// An Appender with an area of its own: N bytes and a NUL.
template <std::size_t N>
class RawText : public Appender {
 public:
  RawText() : Appender(data_, N + 1) {}
  RawText(const RawText&) = delete;
  RawText& operator=(const RawText&) = delete;

  const char* data() const { return data_; }

 private:
  char data_[N + 1];
};

}  // namespace velmora::text

#endif
