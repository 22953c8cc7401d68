// SPDX-License-Identifier: MIT
// The ANSI encoding on Linux: the narrow codeset of the process's locale
// environment (LC_ALL, else LC_CTYPE, else LANG), converted through a kept
// LC_CTYPE locale object, or strict UTF-8 when that codeset is UTF-8 or
// plain ASCII, or the locale is not installed.

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cwchar>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/encoding.h"

namespace velmora::text {

namespace {

constexpr wchar_t kReplacementCharacter = 0xFFFD;
constexpr char kDefaultCharacter = '?';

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

class PosixAnsiCodec final : public AnsiCodec {
 public:
  PosixAnsiCodec();
  ~PosixAnsiCodec() override;
  PosixAnsiCodec(const PosixAnsiCodec&) = delete;
  PosixAnsiCodec& operator=(const PosixAnsiCodec&) = delete;

  bool IsUtf8() const override { return locale_ == static_cast<locale_t>(0); }
  std::wstring Decode(std::string_view text, OnInvalid onInvalid) const override;
  std::string Encode(std::wstring_view text, OnInvalid onInvalid) const override;

 private:
  locale_t locale_ = static_cast<locale_t>(0);
};

PosixAnsiCodec::PosixAnsiCodec() {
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

PosixAnsiCodec::~PosixAnsiCodec() {
  if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
}

std::wstring PosixAnsiCodec::Decode(std::string_view text, OnInvalid onInvalid) const {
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

std::string PosixAnsiCodec::Encode(std::wstring_view text, OnInvalid onInvalid) const {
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

}  // namespace

std::unique_ptr<AnsiCodec> ReadAnsiCodec() { return std::make_unique<PosixAnsiCodec>(); }

}  // namespace velmora::text
