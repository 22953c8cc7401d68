// SPDX-License-Identifier: MIT
// ANSI on Windows is the active code page: under 1252 a directory 1252
// cannot hold ends LogInit with "bad conversion", under 936 the same
// directory is written in 936. Run under wine once with each (the locale
// wine takes the code page from is set per run, VELMORA_WINE_LOCALE).

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/conversion_checks.h"
#include "support/temp_dir.h"
#include "velmora/convert.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Util::Convert;

// "日志" (log), in UTF-8 and in code page 936.
constexpr char kLogInUtf8[] = "\xE6\x97\xA5\xE5\xBF\x97";
constexpr char kLogIn936[] = "\xC8\xD5\xD6\xBE";

TEST(CodePage, ADirectoryTheCodePageCannotHoldFailsAndOneItCanHoldIsWritten) {
  velmora::test::TempDir dir;
  const std::string utf8 = dir.path() + "\\" + kLogInUtf8;
  switch (GetACP()) {
    case 1252:
      EXPECT_TRUE(velmora::test::ThrowsBadConversion([&] { LogCategory::GetInstance().LogInit(utf8, 0, 0, 3); }));
      EXPECT_TRUE(velmora::test::ThrowsBadConversion([&] { Convert::utf8string_to_ansistring(kLogInUtf8); }));
      EXPECT_EQ(Convert::utf8string_to_ansistring("caf\xC3\xA9"), "caf\xE9");
      break;
    case 936: {
      EXPECT_EQ(Convert::utf8string_to_ansistring(kLogInUtf8), kLogIn936);
      EXPECT_EQ(Convert::ansistring_to_utf8string(kLogIn936), kLogInUtf8);
      LogCategory::GetInstance().LogInit(utf8, 0, 0, 3);
      LogCategory::GetInstance().LogPrint(Velmora::Logger::PRIORITY_INFO, "here", "f", "codepage_test.cpp", 1);
      LogCategory::GetInstance().LogUnit();
      // The directory's name as Windows holds it, read back in UTF-16.
      const std::filesystem::path made = std::filesystem::path(dir.path()) / std::filesystem::path(L"\u65E5\u5FD7");
      EXPECT_TRUE(std::filesystem::exists(made / "velmora_sdk.log"))
          << testing::PrintToString(velmora::test::ListDir(dir.path()));
      break;
    }
    default:
      GTEST_SKIP() << "code page " << GetACP() << " is not one this test knows";
  }
}

}  // namespace
