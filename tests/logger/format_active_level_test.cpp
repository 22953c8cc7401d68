// SPDX-License-Identifier: MIT
// Formatted statements above VELMORA_ACTIVE_LEVEL are gone from this file
// whatever the threshold at run time.

#define VELMORA_ACTIVE_LEVEL 1  // PRIORITY_WARN

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/format.h"

namespace Velmora::Logger {
namespace {

TEST(FormatActiveLevel, RemovesStatementsAboveIt) {
  velmora::test::TempDir dir;
  LogCategory& log = LogCategory::GetInstance();
  // The run-time threshold lets all four levels through, so only the compile-time level can stop
  // the info and debug statements.
  log.LogInit(dir.path(), 0, 0, PRIORITY_DEBUG);
  int evaluated = 0;
  auto value = [&evaluated] { return ++evaluated; };
  VELMORA_INFOF("info {}", value());
  VELMORA_DEBUGF("debug {}", value());
  VELMORA_API_INFOF("api info {}", value());
  VELMORA_API_DEBUGF("api debug {}", value());
  EXPECT_EQ(evaluated, 0);
  // WARN is 1, equal to the active level, and ERROR is 0, so both statements stay and each
  // evaluates its argument once.
  VELMORA_WARNF("warn {}", value());
  VELMORA_API_ERRORF("api error {}", value());
  EXPECT_EQ(evaluated, 2);
  // The logger outlives the test, so its files are closed before the directory goes.
  log.LogUnit();

  using velmora::test::Messages;
  using velmora::test::ParseLog;
  using velmora::test::ReadFile;
  auto messages = [&dir](const char* name) { return Messages(ParseLog(ReadFile(dir.File(name)))); };
  // An argument evaluated earlier would have shifted these numbers.
  EXPECT_EQ(messages("velmora_sdk.log"), std::vector<std::string>{"warn 1"});
  EXPECT_EQ(messages("velmora_api.log"), std::vector<std::string>{"api error 2"});
}

}  // namespace
}  // namespace Velmora::Logger
