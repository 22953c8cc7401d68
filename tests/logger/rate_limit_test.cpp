// SPDX-License-Identifier: MIT
// The rate-limited stream statements: VELMORA_EVERY_N, VELMORA_FIRST_N,
// VELMORA_EVERY_MS and their api twins, on one thread. (Many threads on one
// call site: logger_concurrency_test.cpp.)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::TempDir;

LogCategory& Log() { return LogCategory::GetInstance(); }

std::vector<std::string> MessagesIn(const std::string& path) {
  return velmora::test::Messages(velmora::test::ParseLog(ReadFile(path)));
}

// The count of a message's " (N skipped)" ending; 0 without one.
std::uint64_t SkippedIn(const std::string& message) {
  const std::string tail = " skipped)";
  if (message.size() < tail.size() || message.compare(message.size() - tail.size(), tail.size(), tail) != 0) return 0;
  const std::size_t open = message.rfind(" (");
  return open == std::string::npos ? 0 : std::stoull(message.substr(open + 2));
}

class RateLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, PRIORITY_INFO); }
  void TearDown() override { Log().LogUnit(); }
  std::vector<std::string> Sdk() const { return MessagesIn(dir_.File("velmora_sdk.log")); }
  std::vector<std::string> Api() const { return MessagesIn(dir_.File("velmora_api.log")); }

  TempDir dir_;
};

// Each case's statement is its own call site: its own count.
TEST_F(RateLimitTest, EachFormWritesItsPasses) {
  using Lines = std::vector<std::string>;
  constexpr std::int64_t kHourMs = 60 * 60 * 1000;
  const struct {
    const char* name;
    void (*pass)(int);
    int passes;
    Lines sdk;
    Lines api;
  } cases[] = {
      {"every 3rd",
       [](int i) { VELMORA_EVERY_N(PRIORITY_INFO, 3) << "pass " << i; },
       7,
       {"pass 1", "pass 4 (2 skipped)", "pass 7 (2 skipped)"},
       {}},
      {"every 5th, fewer passes", [](int i) { VELMORA_EVERY_N(PRIORITY_WARN, 5) << "pass " << i; }, 4, {"pass 1"}, {}},
      {"every pass",
       [](int i) { VELMORA_EVERY_N(PRIORITY_INFO, 1) << "pass " << i; },
       3,
       {"pass 1", "pass 2", "pass 3"},
       {}},
      {"every 0th counts as every",
       [](int i) { VELMORA_EVERY_N(PRIORITY_INFO, 0) << "pass " << i; },
       2,
       {"pass 1", "pass 2"},
       {}},
      {"every -4th counts as every",
       [](int i) { VELMORA_EVERY_N(PRIORITY_INFO, -4) << "pass " << i; },
       2,
       {"pass 1", "pass 2"},
       {}},
      {"first 3",
       [](int i) { VELMORA_FIRST_N(PRIORITY_ERROR, 3) << "pass " << i; },
       6,
       {"pass 1", "pass 2", "pass 3"},
       {}},
      {"first 0", [](int i) { VELMORA_FIRST_N(PRIORITY_INFO, 0) << "pass " << i; }, 3, {}, {}},
      {"once an hour", [](int i) { VELMORA_EVERY_MS(PRIORITY_INFO, kHourMs) << "pass " << i; }, 5, {"pass 1"}, {}},
      {"every 0 ms",
       [](int i) { VELMORA_EVERY_MS(PRIORITY_INFO, 0) << "pass " << i; },
       3,
       {"pass 1", "pass 2", "pass 3"},
       {}},
      {"api every 3rd",
       [](int i) { VELMORA_API_EVERY_N(PRIORITY_INFO, 3) << "pass " << i; },
       4,
       {},
       {"pass 1", "pass 4 (2 skipped)"}},
      {"api first 2",
       [](int i) { VELMORA_API_FIRST_N(PRIORITY_WARN, 2) << "pass " << i; },
       5,
       {},
       {"pass 1", "pass 2"}},
      {"api once an hour",
       [](int i) { VELMORA_API_EVERY_MS(PRIORITY_ERROR, kHourMs) << "pass " << i; },
       3,
       {},
       {"pass 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sdkBefore = Sdk().size();
    const std::size_t apiBefore = Api().size();
    for (int i = 1; i <= c.passes; ++i) c.pass(i);
    const Lines sdk = Sdk();
    const Lines api = Api();
    EXPECT_EQ(Lines(sdk.begin() + static_cast<std::ptrdiff_t>(sdkBefore), sdk.end()), c.sdk);
    EXPECT_EQ(Lines(api.begin() + static_cast<std::ptrdiff_t>(apiBefore), api.end()), c.api);
  }
}

TEST_F(RateLimitTest, SkippedCountEndsTheTextWhateverTheStreamState) {
  for (int i = 0; i < 12; ++i) {
    // Decimal, after the caller's hex and width; after the last piece.
    VELMORA_EVERY_N(PRIORITY_INFO, 11) << std::hex << std::setw(6) << 255;
    VELMORA_EVERY_N(PRIORITY_INFO, 11) << std::string(3500, 'z');
    VELMORA_EVERY_N(PRIORITY_INFO, 11) << "";  // no text: no line, the suffix alone neither
  }
  const auto lines = Sdk();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "    ff");
  EXPECT_EQ(lines[1], std::string(3000, 'z'));
  EXPECT_EQ(lines[2], std::string(500, 'z'));
  EXPECT_EQ(lines[3], "    ff (10 skipped)");
  EXPECT_EQ(lines[4], std::string(3000, 'z'));
  EXPECT_EQ(lines[5], std::string(500, 'z') + " (10 skipped)");
}

TEST_F(RateLimitTest, LeftOutPassEvaluatesNothingAfterTheMacro) {
  int evaluated = 0;
  int limits = 0;
  auto value = [&evaluated] { return ++evaluated; };
  auto limit = [&limits](std::int64_t n) {
    ++limits;
    return n;
  };
  auto passes = [&](int count) {
    for (int i = 0; i < count; ++i) {
      VELMORA_EVERY_N(PRIORITY_INFO, limit(4)) << value();
      VELMORA_FIRST_N(PRIORITY_INFO, limit(2)) << value() << value();
      VELMORA_API_EVERY_MS(PRIORITY_INFO, limit(60 * 60 * 1000)) << value();
    }
  };
  passes(10);
  EXPECT_EQ(evaluated, 3 + 2 * 2 + 1);  // passes 1, 5, 9; twice two values; the first
  EXPECT_EQ(limits, 30);                // the limit is read at every counted pass
  // Filtered by level: not even the limit is evaluated.
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  passes(10);
  Log().LogUnit();
  passes(10);
  EXPECT_EQ(evaluated, 8);
  EXPECT_EQ(limits, 30);
}

TEST_F(RateLimitTest, PassFilteredByLevelIsNotCounted) {
  auto pass = [](int i) { VELMORA_EVERY_N(PRIORITY_INFO, 3) << "pass " << i; };
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  for (int i = 1; i <= 5; ++i) pass(i);
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_INFO);
  for (int i = 6; i <= 9; ++i) pass(i);
  EXPECT_EQ(Sdk(), (std::vector<std::string>{"pass 6", "pass 9 (2 skipped)"}));
}

void SiteA(int i) { VELMORA_EVERY_N(PRIORITY_INFO, 2) << "a" << i; }
void SiteB(int i) { VELMORA_EVERY_N(PRIORITY_INFO, 2) << "b" << i; }

TEST_F(RateLimitTest, EachCallSiteCountsApart) {
  // Interleaved, each site still writes its own 1st and 3rd pass; a site is
  // the statement, not its caller.
  for (int i = 1; i <= 3; ++i) {
    SiteA(i);
    SiteB(i);
  }
  SiteA(4);
  SiteA(5);
  // Two statements on one line are two sites.
  for (int i = 0; i < 2; ++i) {
    // clang-format off
    VELMORA_FIRST_N(PRIORITY_INFO, 1) << "x"; VELMORA_FIRST_N(PRIORITY_INFO, 1) << "y";
    // clang-format on
  }
  EXPECT_EQ(Sdk(),
            (std::vector<std::string>{"a1", "b1", "a3 (1 skipped)", "b3 (1 skipped)", "a5 (1 skipped)", "x", "y"}));
}

TEST_F(RateLimitTest, MacroInUnbracedIfElseBindsAsWritten) {
  int elseTaken = 0;
  for (const bool condition : {true, false, true}) {
    if (condition)
      VELMORA_EVERY_N(PRIORITY_INFO, 2) << "every";
    else
      ++elseTaken;
    if (condition)
      VELMORA_FIRST_N(PRIORITY_DEBUG, 5) << "filtered";
    else
      ++elseTaken;
  }
  EXPECT_EQ(elseTaken, 2);
  EXPECT_EQ(Sdk(), (std::vector<std::string>{"every"}));
}

// At most one line per interval, by the clock the statement reads itself:
// every decision to write falls between `start` and `end`, so a run of T
// milliseconds writes at most T / interval + 1 lines, however the thread was
// scheduled. No bound below the count depends on the speed of the machine.
TEST_F(RateLimitTest, EveryMsWritesAtMostOncePerInterval) {
  using Clock = std::chrono::steady_clock;
  constexpr int kIntervalMs = 5;
  constexpr auto kInterval = std::chrono::milliseconds(kIntervalMs);
  std::uint64_t passes = 0;
  auto pass = [&passes] {
    ++passes;
    VELMORA_EVERY_MS(PRIORITY_INFO, kIntervalMs) << "pass " << passes;
  };
  const Clock::time_point start = Clock::now();
  pass();  // the first pass writes
  const Clock::time_point firstDone = Clock::now();
  while (Clock::now() - start < 6 * kInterval) pass();
  // One interval after the first line was decided: this pass is due.
  while (Clock::now() - firstDone < kInterval) pass();
  pass();
  // Long enough after every earlier line for one more, which takes the
  // passes left out since the last.
  std::this_thread::sleep_for(kInterval);
  pass();
  const Clock::time_point end = Clock::now();

  const auto lines = Sdk();
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsedMs / kIntervalMs + 1));
  EXPECT_EQ(lines[0], "pass 1");
  // The last pass wrote, with what the passes before it left.
  const std::uint64_t lastSkipped = SkippedIn(lines.back());
  EXPECT_EQ(lines.back(), "pass " + std::to_string(passes) +
                              (lastSkipped == 0 ? "" : " (" + std::to_string(lastSkipped) + " skipped)"));
  std::uint64_t accounted = 0;
  for (const std::string& line : lines) accounted += 1 + SkippedIn(line);
  EXPECT_EQ(accounted, passes);
}

}  // namespace
}  // namespace Velmora::Logger
