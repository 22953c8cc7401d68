// Prints racing with the library's unload: threads inside its calls while
// the program calls dlclose, and still printing while the process ends and
// the library's static objects go. Nothing crashes, nothing sanitizers can
// see goes wrong, and every line that was written is whole.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "log_scan.h"
#include "support/temp_dir.h"

namespace velmora::reliability {
namespace {

TEST(Unload, PrintsRacingWithUnloadAreSafe) {
  velmora::test::TempDir dir;
  const std::string command = std::string(VELMORA_UNLOAD_CHILD) + " " + VELMORA_LIBRARY + " " + dir.path();
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  char buffer[256] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, child);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buffer, n), "unloaded\n");
  const Census census = TakeCensus(dir.path(), true);
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  EXPECT_GE(census.found.size(), 4000u);
  for (const auto& [id, times] : census.found) EXPECT_EQ(times, 1) << id.first << " " << id.second;
}

}  // namespace
}  // namespace velmora::reliability
