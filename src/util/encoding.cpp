// SPDX-License-Identifier: MIT
// Strict UTF-8, the locale's narrow encoding (ANSI), and the replacing
// conversion steps of the engine's wide output.

#include "util/encoding.h"

#include <langinfo.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <new>
#include <stdexcept>

namespace velmora::text {

namespace {

static_assert(sizeof(wchar_t) == 4, "wide text holds one code point per element");

constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;
constexpr wchar_t kReplacementCharacter = 0xFFFD;
constexpr char kDefaultCharacter = '?';

bool IsSurrogate(std::uint32_t cp) { return cp >= kSurrogateFirst && cp <= kSurrogateLast; }

[[noreturn]] void ThrowBadConversion() { throw std::range_error("bad conversion"); }

// Codesets whose ANSI text is read and written as strict UTF-8: UTF-8 itself,
// and ASCII (glibc's name for it and the common aliases).
constexpr const char* kUtf8Codesets[] = {
    "UTF-8", "UTF8", "ANSI_X3.4-1968", "ANSI_X3.4-1986", "ASCII", "US-ASCII", "ISO646-US", "ISO_646.IRV:1991", "646",
};

bool IsUtf8Codeset(const char* codeset) {
  if (codeset == nullptr || *codeset == '\0') return true;
  for (const char* name : kUtf8Codesets) {
    if (strcasecmp(codeset, name) == 0) return true;
  }
  return false;
}

// Makes `loc` the calling thread's locale for the object's lifetime and then
// puts the thread's previous locale back, also when a conversion throws.
class ScopedThreadLocale {
 public:
  explicit ScopedThreadLocale(locale_t loc) : previous_(uselocale(loc)) {
    if (previous_ == static_cast<locale_t>(0)) ThrowBadConversion();
  }
  ~ScopedThreadLocale() { uselocale(previous_); }
  ScopedThreadLocale(const ScopedThreadLocale&) = delete;
  ScopedThreadLocale& operator=(const ScopedThreadLocale&) = delete;

 private:
  locale_t previous_;
};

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
    out.push_back(static_cast<wchar_t>(cp));
    i += trail + 1;
  }
  return out;
}

// Strict UTF-8 writing: a surrogate or a value outside 0..U+10FFFF is
// invalid; replacing, it becomes "?".
std::string EncodeUtf8(std::wstring_view text, OnInvalid onInvalid) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wc : text) {
    const auto cp = static_cast<std::uint32_t>(wc);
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

AnsiCodeset::AnsiCodeset() {
  // newlocale reads LC_ALL, LC_CTYPE and LANG without touching the
  // process's global locale.
  errno = 0;
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) {
    if (errno == ENOMEM) throw std::bad_alloc();
    return;
  }
  if (IsUtf8Codeset(nl_langinfo_l(CODESET, loc))) {
    freelocale(loc);
    return;
  }
  locale_ = loc;
}

AnsiCodeset::~AnsiCodeset() {
  if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
}

std::wstring AnsiCodeset::Decode(std::string_view text, OnInvalid onInvalid) const {
  if (IsUtf8()) return DecodeUtf8(text, onInvalid);
  ScopedThreadLocale scope(locale_);
  std::wstring out;
  out.reserve(text.size());
  std::mbstate_t state{};
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // A NUL byte is a character of its own in every locale codeset; mbrtowc
    // would not say how many bytes it took for it.
    if (*p == '\0') {
      out.push_back(L'\0');
      ++p;
      continue;
    }
    wchar_t wc = 0;
    const std::size_t used = std::mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
    // (size_t)-1 is a sequence the codeset does not define, (size_t)-2 one
    // cut off by the end of the input.
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      if (onInvalid == OnInvalid::kThrow) ThrowBadConversion();
      out.push_back(kReplacementCharacter);
      state = std::mbstate_t{};
      ++p;
      continue;
    }
    out.push_back(wc);
    p += used;
  }
  return out;
}

std::string AnsiCodeset::Encode(std::wstring_view text, OnInvalid onInvalid) const {
  if (IsUtf8()) return EncodeUtf8(text, onInvalid);
  ScopedThreadLocale scope(locale_);
  std::string out;
  out.reserve(text.size());
  std::mbstate_t state{};
  char bytes[MB_LEN_MAX];
  for (const wchar_t wc : text) {
    const std::size_t made = std::wcrtomb(bytes, wc, &state);
    // glibc's 8-bit codesets write nothing for a character they lack when
    // it is one of the tag characters (U+E0000..U+E007F) instead of failing:
    // a character that gives no byte is lost all the same.
    if (made == static_cast<std::size_t>(-1) || (made == 0 && wc != L'\0')) {
      if (onInvalid == OnInvalid::kThrow) ThrowBadConversion();
      out.push_back(kDefaultCharacter);
      state = std::mbstate_t{};
      continue;
    }
    out.append(bytes, made);
  }
  return out;
}

namespace {

const AnsiCodeset& EngineCodeset() {
  static const AnsiCodeset codeset;
  return codeset;
}

}  // namespace

std::wstring AnsiToWideReplacing(const char* text) {
  return EngineCodeset().Decode(text == nullptr ? "" : text, OnInvalid::kReplace);
}

std::wstring Utf8ToWideReplacing(const char* text) {
  return DecodeUtf8(text == nullptr ? "" : text, OnInvalid::kReplace);
}

std::string WideToAnsiReplacing(const wchar_t* text) {
  return EngineCodeset().Encode(text == nullptr ? L"" : text, OnInvalid::kReplace);
}

}  // namespace velmora::text
