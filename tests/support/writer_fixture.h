// SPDX-License-Identifier: MIT
// A test fixture: one writer of "app.log" in a fresh directory, with the
// clock and the ids fixed.

#ifndef VELMORA_TESTS_SUPPORT_WRITER_FIXTURE_H
#define VELMORA_TESTS_SUPPORT_WRITER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"

namespace velmora::test {

// A writer for "app.log" in a fresh directory, with the clock and ids fixed.
class WriterFixture : public ::testing::Test {
 protected:
  std::string LogPath() const { return dir_.File("app.log"); }
  std::unique_ptr<engine::LogOneImpl> MakeWriter() const {
    return std::make_unique<engine::LogOneImpl>(LogPath().c_str());
  }
  std::string Content() const { return ReadFile(LogPath()); }
  std::vector<std::string> Lines() const { return SplitCrLf(Content()); }

  TempDir dir_;
  FixedPlatform platform_;
};

}  // namespace velmora::test

#endif
