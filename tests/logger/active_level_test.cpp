// SPDX-License-Identifier: MIT
// Statements above VELMORA_ACTIVE_LEVEL are gone from this file whatever
// the threshold at run time.

#define VELMORA_ACTIVE_LEVEL 1  // PRIORITY_WARN

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

TEST(ActiveLevel, RemovesStatementsAboveIt) {
  velmora::test::TempDir dir;
  LogCategory& log = LogCategory::GetInstance();
  // The run-time threshold is the most verbose level used here, so a statement that stays silent
  // below was dropped by VELMORA_ACTIVE_LEVEL and not by this setting.
  log.LogInit(dir.path(), 0, 0, PRIORITY_DEBUG);
  // Counts calls of text, which shows whether a statement evaluated its arguments at all,
  // something the log files alone could not tell.
  int evaluated = 0;
  auto text = [&evaluated](const char* t) {
    ++evaluated;
    return std::string(t);
  };
  VELMORA_INFO << text("info");
  VELMORA_API_DEBUG << text("debug");
  VELMORA_LOG(PRIORITY_INFO, text("info"));
  // A count of 1 and, below, an interval of 0 hold nothing back on a first pass, so rate limiting
  // cannot explain the silence.
  VELMORA_EVERY_N(PRIORITY_INFO, 1) << text("every");
  VELMORA_API_FIRST_N(PRIORITY_DEBUG, 1) << text("first");
  VELMORA_EVERY_MS(PRIORITY_INFO, 0) << text("every ms");
  VELMORA_PRINTF(PRIORITY_INFO, "%s", text("printf").c_str());
  VELMORA_API_PRINTF(PRIORITY_DEBUG, "%s", text("api printf").c_str());
  EXPECT_EQ(evaluated, 0);
  VELMORA_WARN << text("warn");
  VELMORA_API_LOG(PRIORITY_ERROR, text("error"));
  VELMORA_PRINTF(PRIORITY_WARN, "%s", text("printf warn").c_str());
  VELMORA_API_PRINTF(PRIORITY_ERROR, "%s", text("api printf error").c_str());
  EXPECT_EQ(evaluated, 4);
  // The functions are not affected.
  log.LogPrint(PRIORITY_DEBUG, "by hand", __func__, __FILE__, __LINE__);
  log.LogUnit();

  const auto sdk = velmora::test::SplitCrLf(velmora::test::ReadFile(dir.File("velmora_sdk.log")));
  const auto api = velmora::test::SplitCrLf(velmora::test::ReadFile(dir.File("velmora_api.log")));
  ASSERT_EQ(sdk.size(), 4u);  // the header, warn, printf warn, by hand
  // The header, error and api printf error; a wrong count ends the test here, before the indexing
  // below could run past the end.
  ASSERT_EQ(api.size(), 3u);
  // The brackets match the whole message part, so "[printf warn]" would not pass for "[warn]".
  EXPECT_NE(sdk[1].find("[warn]"), std::string::npos) << sdk[1];
  EXPECT_NE(sdk[2].find("[printf warn]"), std::string::npos) << sdk[2];
  EXPECT_NE(sdk[3].find("[by hand]"), std::string::npos) << sdk[3];
  EXPECT_NE(api[1].find("[error]"), std::string::npos) << api[1];
  EXPECT_NE(api[2].find("[api printf error]"), std::string::npos) << api[2];
}

}  // namespace
}  // namespace Velmora::Logger
