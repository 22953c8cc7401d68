// SPDX-License-Identifier: MIT
// Prints that arrive after the library's tear-down write nothing.

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// A child process does the logging, with its output on a pipe that is read before the wait, so a
// full pipe cannot block its exit. Its closing output line shows it got past the late print, and
// finding "[before exit]" proves logging worked, so the missing "after tear-down" means something.
TEST(TearDown, LatePrintWritesNothingAndDoesNotCrash) {
  velmora::test::TempDir dir;
  velmora::test::ChildOptions options;
  options.output = velmora::test::Stream::Pipe();
  velmora::test::ChildProcess child({LATE_PRINT_CHILD, VELMORA_LIBRARY, dir.path()}, options);
  ASSERT_TRUE(child.running());
  const std::string out = child.ReadOutput();
  const int code = child.Wait();
  ASSERT_EQ(child.KilledBy(), 0) << "child ended by a signal";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "late print done\n");
  const std::string sdk = velmora::test::ReadFile(dir.File("velmora_sdk.log"));
  EXPECT_NE(sdk.find("[before exit]"), std::string::npos);
  EXPECT_EQ(sdk.find("after tear-down"), std::string::npos);
  EXPECT_EQ(velmora::test::ReadFile(dir.File("velmora_api.log")), "");
}

}  // namespace
