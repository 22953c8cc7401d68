// SPDX-License-Identifier: MIT
// Checks the conversion tests share: exactly "bad conversion" thrown, and the
// codeset the locale environment names.

#ifndef VELMORA_TESTS_SUPPORT_CONVERSION_CHECKS_H
#define VELMORA_TESTS_SUPPORT_CONVERSION_CHECKS_H

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <langinfo.h>
#include <locale.h>
#endif

#include <stdexcept>
#include <string>

namespace velmora::test {

// Tells whether `convert` threw exactly std::range_error("bad conversion").
template <typename Fn>
::testing::AssertionResult ThrowsBadConversion(Fn convert) {
  try {
    convert();
  } catch (const std::range_error& e) {
    if (std::string(e.what()) == "bad conversion") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "range_error says \"" << e.what() << "\"";
  } catch (...) {
    return ::testing::AssertionFailure() << "another exception";
  }
  return ::testing::AssertionFailure() << "no exception";
}

#if !defined(_WIN32)
// The codeset the locale environment names, or "" when it names no installed
// locale.
inline std::string EnvironmentCodeset() {
  locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "";
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  return codeset;
}
#endif

}  // namespace velmora::test

#endif
