// SPDX-License-Identifier: MIT
// The ANSI encoding on Windows: the process's active code page (GetACP),
// converted with MultiByteToWideChar and WideCharToMultiByte; strict UTF-8
// when that code page is UTF-8 (65001).

#include <windows.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/encoding.h"

namespace velmora::text {

namespace {

[[noreturn]] void ThrowBadConversion() { throw std::range_error("bad conversion"); }

int CheckedLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) ThrowBadConversion();
  return static_cast<int>(size);
}

class Win32AnsiCodec final : public AnsiCodec {
 public:
  Win32AnsiCodec() : codePage_(GetACP()) {}

  bool IsUtf8() const override { return codePage_ == CP_UTF8; }

  std::wstring Decode(std::string_view text, OnInvalid onInvalid) const override {
    if (IsUtf8()) return DecodeUtf8(text, onInvalid);
    if (text.empty()) return std::wstring();
    // A byte sequence the code page does not define fails the whole call
    // when throwing; replacing, Windows puts its default character there.
    const DWORD flags = onInvalid == OnInvalid::kThrow ? MB_ERR_INVALID_CHARS : 0;
    const int length = CheckedLength(text.size());
    const int units = MultiByteToWideChar(codePage_, flags, text.data(), length, nullptr, 0);
    if (units <= 0) ThrowBadConversion();
    std::wstring out(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(codePage_, flags, text.data(), length, &out[0], units) != units) ThrowBadConversion();
    return out;
  }

  std::string Encode(std::wstring_view text, OnInvalid onInvalid) const override {
    if (IsUtf8()) return EncodeUtf8(text, onInvalid);
    if (text.empty()) return std::string();
    // No best fit: a character the code page lacks is not turned into a
    // look-alike; throwing, it fails the conversion, replacing it becomes
    // the code page's default character ("?").
    const int length = CheckedLength(text.size());
    BOOL lost = FALSE;
    const int bytes =
        WideCharToMultiByte(codePage_, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0, nullptr, &lost);
    if (bytes <= 0 || (lost && onInvalid == OnInvalid::kThrow)) ThrowBadConversion();
    std::string out(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(codePage_, WC_NO_BEST_FIT_CHARS, text.data(), length, &out[0], bytes, nullptr, nullptr) !=
        bytes) {
      ThrowBadConversion();
    }
    return out;
  }

 private:
  UINT codePage_;
};

}  // namespace

std::unique_ptr<AnsiCodec> ReadAnsiCodec() { return std::make_unique<Win32AnsiCodec>(); }

}  // namespace velmora::text
