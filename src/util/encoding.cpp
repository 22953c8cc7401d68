// SPDX-License-Identifier: MIT
// Strict UTF-8, the locale's narrow encoding (ANSI), and the replacing
// conversion steps of the engine's wide output.

#include "util/encoding.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <new>
#include <stdexcept>

namespace velmora::text {

namespace {

// Wide text is UTF-16 where wchar_t has 16 bits, one code point per element
// where it has 32.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;
static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4, "wide text is UTF-16 or UTF-32");

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;
constexpr wchar_t kReplacementCharacter = 0xFFFD;
constexpr char kDefaultCharacter = '?';

bool IsSurrogate(std::uint32_t cp) { return cp >= kSurrogateFirst && cp <= kSurrogateLast; }

[[noreturn]] void ThrowBadConversion() { throw std::range_error("bad conversion"); }

void AppendCodePoint(std::wstring& out, std::uint32_t cp) {
  if (kWideIsUtf16 && cp > 0xFFFF) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(kSurrogateFirst + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

}  // namespace

// Strict UTF-8 reading: every malformed, overlong, surrogate or out-of-range
// sequence is invalid. Replacing, the lead byte of such a sequence becomes
// U+FFFD and reading goes on after it.
std::wstring DecodeUtf8(std::string_view text, OnInvalid onInvalid) {
  std::wstring out;
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  auto invalid = [&] {
    if (onInvalid == OnInvalid::kThrow) ThrowBadConversion();
    out.push_back(kReplacementCharacter);
    ++i;
  };
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    }
    std::size_t trail;
    std::uint32_t cp;
    std::uint32_t smallest;  // below this the sequence is overlong
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
      cp = lead & 0x1Fu;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      cp = lead & 0x0Fu;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      cp = lead & 0x07u;
      smallest = 0x10000;
    } else {
      // A continuation byte, a lead of an always-overlong two-byte form
      // (C0, C1) or of a value above U+10FFFF (F5..FF).
      invalid();
      continue;
    }
    if (n - i - 1 < trail) {
      invalid();
      continue;
    }
    bool wellFormed = true;
    for (std::size_t k = 1; k <= trail; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0u) != 0x80u) {
        wellFormed = false;
        break;
      }
      cp = (cp << 6) | (next & 0x3Fu);
    }
    if (!wellFormed || cp < smallest || cp > kMaxCodePoint || IsSurrogate(cp)) {
      invalid();
      continue;
    }
    AppendCodePoint(out, cp);
    i += trail + 1;
  }
  return out;
}

// Strict UTF-8 writing: a surrogate or a value outside 0..U+10FFFF is
// invalid; replacing, it becomes "?".
std::string EncodeUtf8(std::wstring_view text, OnInvalid onInvalid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto cp = static_cast<std::uint32_t>(text[i]);
    if constexpr (kWideIsUtf16) {
      // A high surrogate followed by a low one is one character; any other
      // surrogate is invalid below.
      cp &= 0xFFFF;
      if (cp >= kSurrogateFirst && cp < 0xDC00 && i + 1 < text.size()) {
        const auto low = static_cast<std::uint32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= kSurrogateLast) {
          cp = 0x10000 + ((cp - kSurrogateFirst) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0u | (cp >> 6)));
      out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    } else if (cp < 0x10000 && !IsSurrogate(cp)) {
      out.push_back(static_cast<char>(0xE0u | (cp >> 12)));
      out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
      out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    } else if (cp >= 0x10000 && cp <= kMaxCodePoint) {
      out.push_back(static_cast<char>(0xF0u | (cp >> 18)));
      out.push_back(static_cast<char>(0x80u | ((cp >> 12) & 0x3Fu)));
      out.push_back(static_cast<char>(0x80u | ((cp >> 6) & 0x3Fu)));
      out.push_back(static_cast<char>(0x80u | (cp & 0x3Fu)));
    } else {
      if (onInvalid == OnInvalid::kThrow) ThrowBadConversion();
      out.push_back(kDefaultCharacter);
    }
  }
  return out;
}

namespace {

const AnsiCodec& EngineCodec() {
  static const std::unique_ptr<AnsiCodec> codec = ReadAnsiCodec();
  return *codec;
}

}  // namespace

std::wstring AnsiToWideReplacing(const char* text) {
  return EngineCodec().Decode(text == nullptr ? "" : text, OnInvalid::kReplace);
}

std::wstring Utf8ToWideReplacing(const char* text) {
  return DecodeUtf8(text == nullptr ? "" : text, OnInvalid::kReplace);
}

std::string WideToAnsiReplacing(const wchar_t* text) {
  return EngineCodec().Encode(text == nullptr ? L"" : text, OnInvalid::kReplace);
}

}  // namespace velmora::text
