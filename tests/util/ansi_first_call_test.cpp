// SPDX-License-Identifier: MIT
// A program of its own so that the calls below really are the first ANSI
// calls of the process. Runs under the en_US.CP1252 locale.

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/conversion_checks.h"
#include "velmora/convert.h"

// glibc's newlocale keeps its copy of LOCPATH unfreed on every call; the leak
// checker of sanitizer builds is told to ignore it.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:argz_add_sep\n";
}

namespace {

using Velmora::Util::Convert;

using velmora::test::EnvironmentCodeset;

TEST(AnsiFirstCallTest, ConcurrentFirstCallsAgree) {
  ASSERT_EQ(EnvironmentCodeset(), "CP1252") << "the en_US.CP1252 locale is missing";

  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  const std::string ansi = "caf\xE9 \x80 5";
  const std::wstring wide = L"caf\u00E9 \u20AC 5";

  std::atomic<int> waiting{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Start barrier: every thread makes its first call at the same moment.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      try {
        for (int round = 0; round < kRounds; ++round) {
          if (Convert::ansistring_to_wstring(ansi) != wide) failures.fetch_add(1);
          if (Convert::wstring_to_ansistring(wide) != ansi) failures.fetch_add(1);
        }
      } catch (const std::exception&) {
        failures.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
