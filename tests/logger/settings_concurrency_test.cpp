// SPDX-License-Identifier: MIT
// A settings file changed while eight threads log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "settings_fixture.h"

namespace Velmora::Logger::test {
namespace {

// A settings change while eight threads log: it takes effect within two
// seconds of the change, and no line of any thread is lost meanwhile.
TEST_F(SettingsTest, AFileChangedWhileEightThreadsLogTakesEffectLosingNoLine) {
  const std::string file = conf_.File("log.conf");
  // Large enough that every line stays in the live file.
  WriteText(file, "sdk.level = warn\nmax_kb = 1048576\n");
  ASSERT_TRUE(Log().UseSettingsFile(file));
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::vector<int> written(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &stop, &written] {
      for (int n = 0; !stop.load(); ++n) {
        Print(PRIORITY_WARN, "w t" + std::to_string(t) + " n" + std::to_string(n));
        Print(PRIORITY_DEBUG, "d t" + std::to_string(t) + " n" + std::to_string(n));
        written[t] = n + 1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  WriteText(file, "sdk.level = debug\nmax_kb = 1048576\n");
  const auto changed = std::chrono::steady_clock::now();
  while (!Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK) &&
         std::chrono::steady_clock::now() - changed < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto tookEffect = std::chrono::steady_clock::now() - changed;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_LT(tookEffect, std::chrono::seconds(2));

  // Every warning once; debug lines from some point on in each thread, each
  // once and none missing after the first.
  std::vector<std::vector<int>> warnings(kThreads), debugs(kThreads);
  for (const LogLine& line : ParseLog(ReadFile(SdkPath()))) {
    int t = -1;
    int n = -1;
    char kind = 0;
    if (line.header || std::sscanf(line.message.c_str(), "%c t%d n%d", &kind, &t, &n) != 3) continue;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.message;
    (kind == 'w' ? warnings : debugs)[t].push_back(n);
  }
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    ASSERT_EQ(static_cast<int>(warnings[t].size()), written[t]);
    for (int n = 0; n < written[t]; ++n) ASSERT_EQ(warnings[t][n], n);
    ASSERT_FALSE(debugs[t].empty());
    const int first = debugs[t].front();
    ASSERT_EQ(static_cast<int>(debugs[t].size()), written[t] - first);
    for (int n = first; n < written[t]; ++n) ASSERT_EQ(debugs[t][n - first], n);
  }
}

}  // namespace
}  // namespace Velmora::Logger::test
