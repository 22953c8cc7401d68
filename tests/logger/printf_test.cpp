// SPDX-License-Identifier: MIT
// The printf forms: LogPrintf, LogPrintfApi and the macros VELMORA_PRINTF and
// VELMORA_API_PRINTF over them. (That a mismatched argument does not compile
// with -Werror is tested in tests/format.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

// Sends printf-style messages through the process's one logger and compares what reaches two
// files, one for the sdk channel and one for the api channel. The fixture opens both channels in a
// temporary directory before a test and closes them after it. A test logs, then reads the file
// back either as raw lines, to check the prefix too, or as parsed messages, to check the text
// alone. As the logger is shared, a test that needs another threshold calls LogInit again on the
// same directory.
LogCategory& Log() { return LogCategory::GetInstance(); }

// The lines of a log file, header left out.
std::vector<std::string> Lines(const std::string& path) {
  auto lines = SplitCrLf(ReadFile(path));
  // The guard is for a file without lines: erasing begin() of an empty vector is undefined.
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

std::vector<std::string> Messages(const std::string& path) {
  return velmora::test::Messages(velmora::test::ParseLog(ReadFile(path)));
}

class PrintfTest : public ::testing::Test {
 protected:
  // DEBUG lets the INFO, WARN, ERROR and DEBUG calls through, so a test sees filtering by level
  // only after its own LogInit.
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, PRIORITY_DEBUG); }
  void TearDown() override { Log().LogUnit(); }
  std::string Sdk() const { return dir_.File("velmora_sdk.log"); }
  std::string Api() const { return dir_.File("velmora_api.log"); }

  // Holds time, process and thread constant, which the literal prefixes below rely on. Declared
  // before dir_, it is built first and destroyed last.
  velmora::test::FixedPlatform platform_;
  TempDir dir_;
};

TEST_F(PrintfTest, WritesTheFormattedMessageWithTheCallerToEachChannel) {
  // The macro records its own line, so it must stay directly below this one: anything put between
  // the two makes the expected number wrong. The same holds for apiLine.
  const int sdkLine = __LINE__ + 1;
  VELMORA_PRINTF(PRIORITY_INFO, "%s took %d ms", "open", 12);
  const int apiLine = __LINE__ + 1;
  VELMORA_API_PRINTF(PRIORITY_WARN, "Open(%s) = %#x, %.1f%%", "cam-1", 255, 99.5);
  EXPECT_EQ(Lines(Sdk()),
            std::vector<std::string>{"[2024-03-14 13:05:09.042008:00][INFO][printf_test.cpp:" +
                                     std::to_string(sdkLine) + " TestBody][P=4120, T=7764][open took 12 ms]"});
  // "%#x" turns 255 into 0xff, and "%.1f%%" turns 99.5 into 99.5%.
  EXPECT_EQ(Lines(Api()), std::vector<std::string>{
                              "[2024-03-14 13:05:09.042008:00][WARN][printf_test.cpp:" + std::to_string(apiLine) +
                              " TestBody][P=4120, T=7764][Open(cam-1) = 0xff, 99.5%]"});
}

TEST_F(PrintfTest, WritesTheSameLineAsLogPrintOfTheFormattedText) {
  Log().LogPrint(PRIORITY_INFO, "id=42 name=cam", "Run", "src/app/main.cpp", 12);
  // The caller comes before the format here, while LogPrint takes the text first and the caller
  // after it.
  Log().LogPrintf(PRIORITY_INFO, "Run", "src/app/main.cpp", 12, "id=%d name=%s", 42, "cam");
  Log().LogPrintApi(PRIORITY_ERROR, "rc=-5", "Run", "src/app/main.cpp", 12);
  Log().LogPrintfApi(PRIORITY_ERROR, "Run", "src/app/main.cpp", 12, "rc=%d", -5);
  for (const std::string& path : {Sdk(), Api()}) {
    const auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u) << path;
    // Whole lines can be compared, prefix included, because the clock stands still between the two
    // calls.
    EXPECT_EQ(lines[1], lines[0]);
  }
}

TEST_F(PrintfTest, TheFormatAloneAndItsPercentSigns) {
  VELMORA_PRINTF(PRIORITY_INFO, "no arguments");
  VELMORA_PRINTF(PRIORITY_INFO, "100%% of %s", "%d");  // an argument's "%" is text
  VELMORA_API_PRINTF(PRIORITY_INFO, "%5d|%-3s|%03u", 42, "a", 7u);
  // The extra parentheses keep the comma within the braces from splitting the arguments of
  // EXPECT_EQ.
  EXPECT_EQ(Messages(Sdk()), (std::vector<std::string>{"no arguments", "100% of %d"}));
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{"   42|a  |007"});
}

TEST_F(PrintfTest, NulFromTheFormatEndsTheMessage) {
  // "%c" with 0 puts a NUL after "ab", so the "cd" behind it is lost.
  VELMORA_PRINTF(PRIORITY_INFO, "ab%ccd", 0);
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"ab"});
}

TEST_F(PrintfTest, AnEmptyMessageIsALineWithAnEmptyMessagePart) {
  // Unlike LogPrint, which writes nothing for an empty message.
  VELMORA_PRINTF(PRIORITY_INFO, "%s", "");
  Log().LogPrint(PRIORITY_INFO, "", "Run", "a.cpp", 1);
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{""});
}

TEST_F(PrintfTest, NullTextsWriteNothing) {
  const char* none = nullptr;
  // Function, file and format are null in turn; one null is enough to drop the whole message.
  Log().LogPrintf(PRIORITY_INFO, none, "a.cpp", 1, "x");
  Log().LogPrintf(PRIORITY_INFO, "Run", none, 1, "x");
  Log().LogPrintfApi(PRIORITY_INFO, "Run", "a.cpp", 1, none);
  EXPECT_EQ(Lines(Sdk()), std::vector<std::string>{});
  EXPECT_EQ(Lines(Api()), std::vector<std::string>{});
}

TEST_F(PrintfTest, ALongMessageIsOneLineUntilTheLineAreaIsFullThenPieces) {
  // The printf path does not cut a message into 3000-byte pieces as
  // LogPrint does: the message is one line while that line with its NUL
  // fits the writer's line area. A longer one is written as LogPrint writes
  // it, one line per 3000-byte piece, so that nothing of it is lost.
  Log().LogPrintf(PRIORITY_INFO, "Run", "src/app/main.cpp", 12, "%s", "m");
  // With the prefix below, the line for "m" has 73 characters, so around is 73 + 2 - 1 = 74.
  const std::size_t around = Lines(Sdk()).at(0).size() + 2 - 1;  // the line's CR LF, less the message "m"
  // The 1 taken off is the closing NUL, so a message of this length fills the line area exactly
  // and one more character overflows it.
  const std::size_t longest = velmora::engine::LogOneImpl::kLineBufferSize - 1 - around;
  const std::string head = "[2024-03-14 13:05:09.042008:00][INFO][main.cpp:12 Run][P=4120, T=7764][";
  const struct {
    std::size_t length;
    bool oneLine;
  } cases[] = {{3000, true}, {3001, true}, {9000, true}, {longest, true}, {longest + 1, false}, {20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string message;
    // The alphabet does not divide 3000 evenly, so the second piece starts with 'k', not 'a', and
    // a repeated or swapped piece shows.
    for (std::size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
    const std::size_t before = Lines(Sdk()).size();
    Log().LogPrintf(PRIORITY_INFO, "Run", "src/app/main.cpp", 12, "%s", message.c_str());
    const auto lines = Lines(Sdk());
    // Rounds up: 20000 characters give 22999 / 3000 = 7 pieces, the last one 2000 long.
    const std::size_t pieces = c.oneLine ? 1 : (c.length + 2999) / 3000;
    ASSERT_EQ(lines.size(), before + pieces);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string text = c.oneLine ? message : message.substr(i * 3000, 3000);
      EXPECT_EQ(lines[before + i], head + text + "]") << "piece " << i;
    }
  }
  // LogPrint cuts the same text into pieces.
  Log().LogPrint(PRIORITY_INFO, std::string(3001, 'p'), "Run", "src/app/main.cpp", 12);
  const auto lines = Lines(Sdk());
  ASSERT_GE(lines.size(), 2u);
  // The brackets on both sides prove that the piece is exactly 3000 long; the one character left
  // over is the last line.
  EXPECT_NE(lines[lines.size() - 2].find("[" + std::string(3000, 'p') + "]"), std::string::npos);
  EXPECT_NE(lines.back().find("[p]"), std::string::npos);
}

TEST_F(PrintfTest, ThresholdAndFatalFilterAsForLogPrint) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  Log().LogPrintf(PRIORITY_INFO, "Run", "a.cpp", 1, "%s", "info");
  Log().LogPrintf(PRIORITY_WARN, "Run", "a.cpp", 1, "%s", "warn");
  // FATAL is left out although the threshold is WARN: its text is expected in neither file.
  Log().LogPrintf(PRIORITY_FATAL, "Run", "a.cpp", 1, "%s", "fatal");
  Log().LogPrintfApi(PRIORITY_ERROR, "Run", "a.cpp", 1, "%s", "error");
  Log().LogPrintfApi(PRIORITY_DEBUG, "Run", "a.cpp", 1, "%s", "debug");
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"warn"});
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{"error"});
}

TEST_F(PrintfTest, ArgumentsAreEvaluatedOnlyWhenTheLevelIsWritten) {
  int evaluated = 0;
  // Returns the count after adding one, so the numbers in "warn 1" and "error 2" also show that no
  // earlier call ran it.
  auto value = [&evaluated] { return ++evaluated; };
  auto format = [&evaluated] {
    ++evaluated;
    return "format %d";
  };
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  VELMORA_PRINTF(PRIORITY_INFO, "info %d", value());
  VELMORA_API_PRINTF(PRIORITY_DEBUG, "debug %d", value());
  VELMORA_PRINTF(PRIORITY_FATAL, "fatal %d", value());
  // Here the format itself is the expression that must not be evaluated.
  VELMORA_PRINTF(PRIORITY_INFO, format(), 0);
  EXPECT_EQ(evaluated, 0);
  VELMORA_PRINTF(PRIORITY_WARN, "warn %d", value());
  VELMORA_API_PRINTF(PRIORITY_ERROR, "error %d", value());
  EXPECT_EQ(evaluated, 2);
  // With the channels closed not even ERROR is written, so its argument stays unevaluated.
  Log().LogUnit();
  VELMORA_PRINTF(PRIORITY_ERROR, "after unit %d", value());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"warn 1"});
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{"error 2"});
}

TEST_F(PrintfTest, EachMacroIsOneExpression) {
  for (const bool retry : {true, false}) {
    // Left without braces on purpose: a macro that expanded to more than one statement, or took
    // the else for itself, would not compile or would write to the wrong channel.
    if (retry)
      VELMORA_PRINTF(PRIORITY_WARN, "retry %d", 1);
    else
      VELMORA_API_PRINTF(PRIORITY_WARN, "give up after %d", 1);
  }
  EXPECT_EQ(Messages(Sdk()), std::vector<std::string>{"retry 1"});
  EXPECT_EQ(Messages(Api()), std::vector<std::string>{"give up after 1"});
}

}  // namespace
}  // namespace Velmora::Logger
