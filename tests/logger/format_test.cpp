// SPDX-License-Identifier: MIT
// The fmt-style statements of velmora/format.h: the messages they write, the
// channel each one writes to, what a filtered statement evaluates, and long
// messages on either side of the stack area and of the 3000-byte piece.

#include "velmora/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"

namespace Velmora::Logger {
namespace {

using velmora::test::LogLine;
using velmora::test::TempDir;

LogCategory& Log() { return LogCategory::GetInstance(); }

// The message lines of a log file, the header left out.
std::vector<LogLine> MessageLines(const std::string& path) {
  std::vector<LogLine> lines = velmora::test::ParseLog(velmora::test::ReadFile(path));
  if (!lines.empty() && lines.front().header) lines.erase(lines.begin());
  return lines;
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, PRIORITY_DEBUG); }
  void TearDown() override { Log().LogUnit(); }
  std::vector<LogLine> Sdk() const { return MessageLines(dir_.File("velmora_sdk.log")); }
  std::vector<LogLine> Api() const { return MessageLines(dir_.File("velmora_api.log")); }
  std::vector<std::string> SdkMessages() const { return velmora::test::Messages(Sdk()); }

  TempDir dir_;
};

// A type of the caller's with a formatter of its own.
struct Endpoint {
  std::string host;
  int port;
};

}  // namespace
}  // namespace Velmora::Logger

template <>
struct fmt::formatter<Velmora::Logger::Endpoint> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const Velmora::Logger::Endpoint& e, Context& context) const {
    return fmt::format_to(context.out(), "{}:{}", e.host, e.port);
  }
};

namespace Velmora::Logger {
namespace {

TEST_F(FormatTest, WritesTheFormattedMessage) {
  const std::string name = "load";
  const std::string_view view = "view";
  const char* const text = "text";
  const Endpoint endpoint{"db-1", 5432};
  VELMORA_INFOF("{} took {} ms", name, 42);
  VELMORA_INFOF("no fields");
  VELMORA_INFOF("{{literal}} braces {}", 1);
  VELMORA_INFOF("{1} before {0}, {1} again", "second", "first");
  VELMORA_INFOF("[{:>6}] [{:<4}] [{:^7}]", 12, "ab", "mid");
  VELMORA_INFOF("{:#x} {:08.3f} {:+d} {:e}", 255, 3.14159, 7, 1500.0);
  VELMORA_INFOF("{:>{}}|{:.{}f}", "w", 4, 2.71828, 2);
  VELMORA_INFOF("{} {} {}", view, text, 'c');
  VELMORA_INFOF("{} {} {}", true, static_cast<std::int64_t>(-9000000000), 18446744073709551615u);
  VELMORA_INFOF("to {}", endpoint);
  VELMORA_INFOF("{}", "");  // an empty message writes nothing

  EXPECT_EQ(SdkMessages(), (std::vector<std::string>{
                               "load took 42 ms",
                               "no fields",
                               "{literal} braces 1",
                               "first before second, first again",
                               "[    12] [ab  ] [  mid  ]",
                               "0xff 0003.142 +7 1.500000e+03",
                               "   w|2.72",
                               "view text c",
                               "true -9000000000 18446744073709551615",
                               "to db-1:5432",
                           }));
}

TEST_F(FormatTest, EachMacroWritesItsLevelToItsChannel) {
  const int line = __LINE__ + 1;
  VELMORA_ERRORF("e{}", 1);
  VELMORA_WARNF("w{}", 2);
  VELMORA_INFOF("i{}", 3);
  VELMORA_DEBUGF("d{}", 4);
  VELMORA_API_ERRORF("ae{}", 5);
  VELMORA_API_WARNF("aw{}", 6);
  VELMORA_API_INFOF("ai{}", 7);
  VELMORA_API_DEBUGF("ad{}", 8);  // the api debug form writes to the api log

  const struct {
    const char* level;
    const char* message;
  } sdkExpected[] = {{"ERROR", "e1"}, {"WARN", "w2"}, {"INFO", "i3"}, {"DEBUG", "d4"}},
    apiExpected[] = {{"ERROR", "ae5"}, {"WARN", "aw6"}, {"INFO", "ai7"}, {"DEBUG", "ad8"}};
  const std::vector<LogLine> sdk = Sdk();
  const std::vector<LogLine> api = Api();
  ASSERT_EQ(sdk.size(), 4u);
  ASSERT_EQ(api.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sdk[i].level, sdkExpected[i].level);
    EXPECT_EQ(sdk[i].message, sdkExpected[i].message);
    EXPECT_EQ(sdk[i].line, line + i);
    EXPECT_EQ(api[i].level, apiExpected[i].level);
    EXPECT_EQ(api[i].message, apiExpected[i].message);
    EXPECT_EQ(api[i].line, line + 4 + i);
    // The caller as the stream macros give it: the source's last component
    // and the function.
    EXPECT_EQ(sdk[i].file, "format_test.cpp");
    EXPECT_EQ(api[i].function, "TestBody");
  }
}

TEST_F(FormatTest, FilteredStatementEvaluatesNoArgument) {
  int evaluated = 0;
  auto value = [&evaluated] { return ++evaluated; };
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  VELMORA_INFOF("{}", value());
  VELMORA_DEBUGF("{} {}", value(), value());
  VELMORA_API_INFOF("{}", value());
  VELMORA_API_DEBUGF("{}", value());
  EXPECT_EQ(evaluated, 0);
  VELMORA_WARNF("{}", value());
  VELMORA_API_ERRORF("{}", value());
  EXPECT_EQ(evaluated, 2);
  Log().LogUnit();  // no channel: nothing is evaluated either
  VELMORA_ERRORF("{}", value());
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(SdkMessages(), std::vector<std::string>{"1"});
  ASSERT_EQ(Api().size(), 1u);
  EXPECT_EQ(Api()[0].message, "2");
}

TEST_F(FormatTest, MacroInUnbracedIfElseBindsAsWritten) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_INFO);
  int elseTaken = 0;
  for (const bool condition : {true, false}) {
    if (condition)
      VELMORA_INFOF("then {}", "branch");
    else
      ++elseTaken;
    if (condition)
      VELMORA_DEBUGF("filtered {}", 1);
    else
      ++elseTaken;
  }
  EXPECT_EQ(elseTaken, 2);
  EXPECT_EQ(SdkMessages(), std::vector<std::string>{"then branch"});
}

// Messages around the stack area and the 3000-byte piece: a message that
// outgrows the stack area is still written whole, and one longer than a
// piece becomes pieces of 3000 bytes, as from LogPrint.
TEST_F(FormatTest, LongMessagesAreWholeAndCutIntoPieces) {
  constexpr std::size_t kStack = detail::kFormatStackSize;
  const struct {
    std::size_t length;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {kStack, {kStack}}, {kStack + 1, {kStack + 1}}, {2999, {2999}},
      {3000, {3000}},     {3001, {3000, 1}},          {7000, {3000, 3000, 1000}},
  };
  std::size_t written = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The text is formed by the format (a field padded to the length), so
    // that the length is known only once it is formatted.
    VELMORA_INFOF("<{:->{}}", ">", c.length - 1);
    const std::vector<std::string> messages = SdkMessages();
    ASSERT_EQ(messages.size(), written + c.pieces.size());
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(messages[written + i].size(), c.pieces[i]);
      joined += messages[written + i];
    }
    EXPECT_EQ(joined, "<" + std::string(c.length - 2, '-') + ">");
    written = messages.size();
  }
}

TEST_F(FormatTest, ValueTheFormatRejectsAtRunTimeWritesNothing) {
  // A dynamic width must not be negative; fmt can tell only when it runs.
  const int width = -1;
  VELMORA_INFOF("{:>{}}", "x", width);
  VELMORA_INFOF("after");
  EXPECT_EQ(SdkMessages(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace Velmora::Logger
