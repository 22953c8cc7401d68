// SPDX-License-Identifier: MIT
// The encoding conversions of Util::Convert: ANSI, UTF-8 and wide strings.

#include "velmora/convert.h"

#include <memory>

#include "util/encoding.h"

namespace Velmora {
namespace Util {

using velmora::text::AnsiCodec;
using velmora::text::DecodeUtf8;
using velmora::text::EncodeUtf8;
using velmora::text::OnInvalid;
using velmora::text::ReadAnsiCodec;

Convert& Convert::operator=(const Convert&) { return *this; }

Convert& Convert::operator=(Convert&&) noexcept { return *this; }

std::wstring Convert::ansistring_to_wstring(const std::string& text) {
  // Each ANSI direction keeps its own decision, made at its first call; a
  // creation that throws does not count, and the next call tries again.
  static const std::unique_ptr<AnsiCodec> reader = ReadAnsiCodec();
  return reader->Decode(text, OnInvalid::kThrow);
}

std::string Convert::wstring_to_ansistring(const std::wstring& text) {
  static const std::unique_ptr<AnsiCodec> writer = ReadAnsiCodec();
  return writer->Encode(text, OnInvalid::kThrow);
}

std::wstring Convert::utf8string_to_wstring(const std::string& text) { return DecodeUtf8(text, OnInvalid::kThrow); }

std::string Convert::wstring_to_utf8string(const std::wstring& text) { return EncodeUtf8(text, OnInvalid::kThrow); }

std::string Convert::ansistring_to_utf8string(const std::string& text) {
  return wstring_to_utf8string(ansistring_to_wstring(text));
}

std::string Convert::utf8string_to_ansistring(const std::string& text) {
  return wstring_to_ansistring(utf8string_to_wstring(text));
}

}  // namespace Util
}  // namespace Velmora
