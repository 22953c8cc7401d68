// SPDX-License-Identifier: MIT
// Writers used from several threads at once.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "support/writer_fixture.h"

namespace velmora::engine {
namespace {

using test::FixedPlatform;
using test::SplitCrLf;
using test::TempDir;

const std::string kHeader = std::string(velmora::test::kHeaderStart) + "2024-03-14 13:05:09.042\r\n";

class WriterTest : public test::WriterFixture {};

TEST_F(WriterTest, ConcurrentFirstMessagesWriteOneHeader) {
  auto writer = MakeWriter();
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      writer->Printf("", "f", "a.cpp", 1, 0, "%s", "m");
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  const auto lines = SplitCrLf(Content());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0] + "\r\n", kHeader);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Logone", 0), std::string::npos);
}

}  // namespace
}  // namespace velmora::engine
