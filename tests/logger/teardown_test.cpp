// Prints that arrive after the library's tear-down write nothing.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"

namespace {

TEST(TearDown, LatePrintWritesNothingAndDoesNotCrash) {
  velmora::test::TempDir dir;
  const std::string command = std::string(LATE_PRINT_CHILD) + " " + VELMORA_LIBRARY + " " + dir.path();
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, child);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buffer, n), "late print done\n");
  const std::string sdk = velmora::test::ReadFile(dir.File("velmora_sdk.log"));
  EXPECT_NE(sdk.find("[before exit]"), std::string::npos);
  EXPECT_EQ(sdk.find("after tear-down"), std::string::npos);
  EXPECT_EQ(velmora::test::ReadFile(dir.File("velmora_api.log")), "");
}

}  // namespace
