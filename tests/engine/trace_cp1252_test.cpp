// SPDX-License-Identifier: MIT
// Wide output under a CP1252 locale: what the code page lacks becomes "?".

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <string>

#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"

// glibc's newlocale keeps a copy of LOCPATH that is never freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:argz_add_sep"; }

namespace velmora::engine {
namespace {

TEST(WideOutputCp1252, ReplacesWhatTheCodePageLacks) {
  locale_t env = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  ASSERT_NE(env, static_cast<locale_t>(0)) << "the CP1252 locale is not available";
  ASSERT_STREQ(nl_langinfo_l(CODESET, env), "CP1252");
  freelocale(env);

  test::TempDir dir;
  test::FixedPlatform platform;
  LogOneImpl writer(dir.File("app.log").c_str());
  writer.WPrintf("", "f", "a.cpp", 1, 2, L"%ls", L"caf\u00e9 \u4e2d \u20ac");
  const auto lines = test::SplitCrLf(test::ReadFile(dir.File("app.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(lines[1].find("Content:")), "Content:caf\xe9 ? \x80");
}

}  // namespace
}  // namespace velmora::engine
