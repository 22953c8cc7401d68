// SPDX-License-Identifier: MIT
// Prints racing with the library's unload: threads inside its calls while
// the program calls dlclose, and still printing while the process ends and
// the library's static objects go. Nothing crashes, nothing sanitizers can
// see goes wrong, and every line that was written is whole.

#include <gtest/gtest.h>

#include <string>

#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::reliability {
namespace {

TEST(Unload, PrintsRacingWithUnloadAreSafe) {
  velmora::test::TempDir dir;
  velmora::test::ChildOptions options;
  options.output = velmora::test::Stream::Pipe();
  velmora::test::ChildProcess child({VELMORA_UNLOAD_CHILD, VELMORA_LIBRARY, dir.path()}, options);
  ASSERT_TRUE(child.running());
  const std::string out = child.ReadOutput();
  const int code = child.Wait();
  ASSERT_EQ(child.KilledBy(), 0) << "child ended by a signal";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "unloaded\n");
  const Census census = TakeCensus(dir.path(), true);
  for (const auto& p : census.problems) ADD_FAILURE() << p;
  EXPECT_GE(census.found.size(), 4000u);
  for (const auto& [id, times] : census.found) EXPECT_EQ(times, 1) << id.first << " " << id.second;
}

}  // namespace
}  // namespace velmora::reliability
