// SPDX-License-Identifier: MIT
// Many threads logging on both channels at once.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

TEST(LoggerConcurrency, EveryLineWholeNoneLostNoneDuplicated) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  TempDir dir;
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir.path(), 1024 * 1024, 1, 3);  // far above what the run writes: no rotation
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &log] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          log.LogPrint(PRIORITY_INFO, "sdk " + id, "Worker", "worker.cpp", t);
        } else {
          log.LogPrintApi(PRIORITY_WARN, "api " + id, "Worker", "worker.cpp", t);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  log.LogUnit();

  for (const char* channel : {"sdk", "api"}) {
    SCOPED_TRACE(channel);
    const auto lines = SplitCrLf(ReadFile(dir.File(std::string("velmora_") + channel + ".log")));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind(velmora::test::kHeaderStart, 0), 0u);
    std::set<std::string> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      velmora::test::LogLine parsed;
      ASSERT_TRUE(velmora::test::ParseLogLine(line, &parsed) && !parsed.header) << line;
      ASSERT_EQ(parsed.function, "Worker") << line;
      const std::string& message = parsed.message;
      ASSERT_EQ(message.rfind(std::string(channel) + " t", 0), 0u) << line;
      EXPECT_TRUE(seen.insert(message).second) << "duplicated: " << line;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
  }
}

}  // namespace
}  // namespace Velmora::Logger
