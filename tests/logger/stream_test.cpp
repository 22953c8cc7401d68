// SPDX-License-Identifier: MIT
// Stream statements, the macros built on them, and IsEnabled.

#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <string_view>
#include <utility>

#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

// Every test goes through this one process-wide logger, so settings left by one test would reach
// the next; the fixture opens and closes it around each test.
LogCategory& Log() { return LogCategory::GetInstance(); }

// Returns the records of a log file without its header, reading the file anew on each call. The
// check for empty matters because erasing begin() of an empty vector is undefined.
std::vector<std::string> Lines(const std::string& path) {
  auto lines = SplitCrLf(ReadFile(path));
  if (!lines.empty()) lines.erase(lines.begin());  // the header
  return lines;
}

// A line that fails to parse, or that is a header, fails the test through EXPECT_TRUE but does not
// stop it, so the caller still gets whatever message the parser left.
std::string MessageOf(const std::string& line) {
  velmora::test::LogLine parsed;
  EXPECT_TRUE(velmora::test::ParseLogLine(line, &parsed) && !parsed.header) << line;
  return parsed.message;
}

// Gives each test its own directory. dir_ is a member, so it is destroyed only after TearDown has
// closed the logger that writes into it.
class StreamTest : public ::testing::Test {
 protected:
  // Threshold 3 lets records up to DEBUG through. Tests that need filtering call LogInit again
  // with a lower threshold.
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, 3); }
  void TearDown() override { Log().LogUnit(); }
  std::vector<std::string> Sdk() const { return Lines(dir_.File("velmora_sdk.log")); }
  std::vector<std::string> Api() const { return Lines(dir_.File("velmora_api.log")); }

  TempDir dir_;
};

TEST_F(StreamTest, WritesInsertedValuesInOrderAsOneLine) {
  // The record is a temporary that ends with this statement, and its text is written then, so the
  // file can be read on the next line.
  Log().InfoStream("Run", "src/main.cpp", 7, LOG_TYPE_SDK) << "id=" << 42 << ' ' << 1.5 << std::string("!");
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_NE(Sdk()[0].find("][INFO][main.cpp:7 Run][P="), std::string::npos) << Sdk()[0];
  EXPECT_EQ(MessageOf(Sdk()[0]), "id=42 1.5!");
}

TEST_F(StreamTest, ChoosesTheChannel) {
  const struct {
    const char* name;
    // A pointer to member lets one loop run all the factories, which share this signature.
    LogCategoryStream (LogCategory::*factory)(const std::string&, const std::string&, int, LogTypeName);
    LogTypeName type;
    std::size_t sdkLines;
    std::size_t apiLines;
  } cases[] = {
      {"info api", &LogCategory::InfoStream, LOG_TYPE_API, 0, 1},
      {"info sdk", &LogCategory::InfoStream, LOG_TYPE_SDK, 1, 0},
      {"error api", &LogCategory::ErrorStream, LOG_TYPE_API, 0, 1},
      {"warn api", &LogCategory::WarnStream, LOG_TYPE_API, 0, 1},
      {"debug api goes to sdk", &LogCategory::DebugStream, LOG_TYPE_API, 1, 0},
      {"fatal is never written", &LogCategory::FatalStream, LOG_TYPE_SDK, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files keep growing from case to case, so the counts are taken before the statement and
    // only the difference is compared.
    const std::size_t sdk = Sdk().size();
    const std::size_t api = Api().size();
    (Log().*c.factory)("f", "a.cpp", 1, c.type) << c.name;
    EXPECT_EQ(Sdk().size() - sdk, c.sdkLines);
    EXPECT_EQ(Api().size() - api, c.apiLines);
  }
}

TEST_F(StreamTest, WritesNothingWithoutText) {
  { auto record = Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK); }
  Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK) << "";
  // The value 2 names neither channel. The record is built directly with text in it, so it is the
  // channel and not missing text that keeps it out of both files.
  LogCategoryStream(&Log(), PRIORITY_INFO, "f", "a.cpp", 1, static_cast<LogTypeName>(2)) << "no such channel";
  EXPECT_TRUE(Sdk().empty());
  EXPECT_TRUE(Api().empty());
}

TEST_F(StreamTest, LongTextBecomesPieces) {
  Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK) << std::string(7000, 'z');
  const auto lines = Sdk();
  // A piece holds at most 3000 bytes, so 7000 bytes become 3000, 3000 and 1000, each a full log
  // line with its own prefix.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]).size(), 3000u);
  EXPECT_EQ(MessageOf(lines[1]).size(), 3000u);
  EXPECT_EQ(MessageOf(lines[2]).size(), 1000u);
}

TEST_F(StreamTest, TakesStandardManipulators) {
  Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK)
      << std::hex << 255 << ' ' << std::setw(4) << std::setfill('0') << 7 << std::boolalpha << ' ' << true << std::endl;
  ASSERT_EQ(Sdk().size(), 1u);
  // std::hex stays in force but leaves 7 unchanged, and setw(4) with fill '0' pads it to 0007. The
  // newline from std::endl stays inside the message: lines are split at CR LF, so it does not
  // start another one.
  EXPECT_EQ(MessageOf(Sdk()[0]), "ff 0007 true\n");
}

TEST_F(StreamTest, NamedRecordAndMoveWriteOnce) {
  {
    auto record = Log().WarnStream("f", "a.cpp", 1, LOG_TYPE_SDK);
    record << "part one, ";
    // The text gathered so far moves along and later insertions append to it. Both objects are
    // destroyed at the closing brace, and the moved-from one must then write nothing, or there
    // would be two lines.
    LogCategoryStream moved(std::move(record));
    moved << "part two";
  }
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(MessageOf(Sdk()[0]), "part one, part two");
}

TEST_F(StreamTest, MacrosFillInTheCallerAndChannel) {
  // This is the line of the first macro below, and the offsets passed to caller() count from it.
  // The six statements must stay on consecutive lines directly after this one.
  const int line = __LINE__ + 1;
  VELMORA_INFO << "sdk " << 1;
  VELMORA_API_ERROR << "api " << 2;
  VELMORA_DEBUG << "debug";
  VELMORA_API_DEBUG << "api debug";
  VELMORA_LOG(PRIORITY_WARN, "printf-like");
  VELMORA_API_LOG(PRIORITY_INFO, std::string("printf-like api"));
  const auto sdk = Sdk();
  const auto api = Api();
  ASSERT_EQ(sdk.size(), 3u);
  ASSERT_EQ(api.size(), 3u);
  // TestBody is the name of the function that TEST_F generates around the test, which is what the
  // macros see as their caller.
  auto caller = [](const char* level, int offset) {
    return std::string("[") + level + "][stream_test.cpp:" + std::to_string(line + offset) + " TestBody]";
  };
  EXPECT_NE(sdk[0].find(caller("INFO", 0)), std::string::npos) << sdk[0];
  EXPECT_NE(api[0].find(caller("ERROR", 1)), std::string::npos) << api[0];
  EXPECT_NE(sdk[1].find(caller("DEBUG", 2)), std::string::npos) << sdk[1];
  EXPECT_NE(api[1].find(caller("DEBUG", 3)), std::string::npos) << api[1];
  EXPECT_NE(sdk[2].find(caller("WARN", 4)), std::string::npos) << sdk[2];
  EXPECT_NE(api[2].find(caller("INFO", 5)), std::string::npos) << api[2];
  EXPECT_EQ(MessageOf(api[1]), "api debug");
  EXPECT_EQ(MessageOf(api[2]), "printf-like api");
}

// The api debug macro writes where its name says; the factory keeps its own
// rule and sends every debug record to the sdk channel.
TEST_F(StreamTest, ApiDebugMacroWritesToApiLogWhileDebugStreamKeepsSdk) {
  VELMORA_API_DEBUG << "macro";
  Log().DebugStream("f", "a.cpp", 1, LOG_TYPE_API) << "factory";
  ASSERT_EQ(Api().size(), 1u);
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(MessageOf(Api()[0]), "macro");
  EXPECT_EQ(MessageOf(Sdk()[0]), "factory");
}

TEST_F(StreamTest, FilteredStatementsEvaluateNothing) {
  int evaluated = 0;
  auto expensive = [&evaluated] {
    ++evaluated;
    return std::string("costly");
  };
  // Opens the same directory again with only ERROR let through.
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_ERROR);
  VELMORA_WARN << expensive();
  VELMORA_INFO << expensive() << expensive();
  VELMORA_DEBUG << expensive();
  VELMORA_API_WARN << expensive();
  VELMORA_API_DEBUG << expensive();
  VELMORA_LOG(PRIORITY_INFO, expensive());
  VELMORA_API_LOG(PRIORITY_DEBUG, expensive());
  EXPECT_EQ(evaluated, 0);
  VELMORA_ERROR << expensive();
  VELMORA_API_LOG(PRIORITY_ERROR, expensive());
  // Only the two ERROR statements ran their argument, once each.
  EXPECT_EQ(evaluated, 2);
  Log().LogUnit();  // no channel: nothing is evaluated either
  VELMORA_ERROR << expensive();
  EXPECT_EQ(evaluated, 2);
  // Lines() drops just one line, so a count of one also shows that the second LogInit added no
  // further header.
  EXPECT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(Api().size(), 1u);
}

TEST_F(StreamTest, MacroInUnbracedIfElseBindsAsWritten) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_INFO);
  int elseTaken = 0;
  for (const bool condition : {true, false}) {
    if (condition)
      VELMORA_INFO << "then branch";
    else
      ++elseTaken;
    // A filtered statement must not hand the else to the macro.
    if (condition)
      VELMORA_DEBUG << "filtered";
    else
      ++elseTaken;
    if (condition)
      VELMORA_LOG(PRIORITY_DEBUG, "filtered");
    else
      ++elseTaken;
  }
  // The false pass takes all three else branches and the true pass none. If the macros captured
  // the else, the two filtered statements would count in the true pass instead and the total would
  // be 2.
  EXPECT_EQ(elseTaken, 3);
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(MessageOf(Sdk()[0]), "then branch");
}

TEST_F(StreamTest, IsEnabledFollowsChannelAndThreshold) {
  Log().LogInit(dir_.path(), 0, 0, PRIORITY_WARN);
  const struct {
    PriorityLevel level;
    LogTypeName channel;
    bool enabled;
  } cases[] = {
      {PRIORITY_ERROR, LOG_TYPE_SDK, true},
      {PRIORITY_WARN, LOG_TYPE_API, true},
      {PRIORITY_INFO, LOG_TYPE_SDK, false},
      {PRIORITY_DEBUG, LOG_TYPE_API, false},
      {PRIORITY_FATAL, LOG_TYPE_SDK, false},
      {static_cast<PriorityLevel>(-1), LOG_TYPE_SDK, false},
      {PRIORITY_ERROR, static_cast<LogTypeName>(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " channel " << c.channel);
    EXPECT_EQ(Log().IsEnabled(c.level, c.channel), c.enabled);
  }
  Log().LogInit(dir_.path(), 0, 0, 9);  // above DEBUG: every named level, never FATAL
  EXPECT_TRUE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK));
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_FATAL, LOG_TYPE_SDK));
  // With the channels closed even ERROR is off, although the threshold of 9 would admit it.
  Log().LogUnit();
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_SDK));
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_API));
}

// A value with an inserter of its own.
struct Point {
  int x;
  int y;
};
// Argument-dependent lookup finds this operator because it stands in the same namespace as Point.
std::ostream& operator<<(std::ostream& out, const Point& p) { return out << '(' << p.x << ", " << p.y << ')'; }

TEST_F(StreamTest, MacroStatementsTakeWhatAStreamTakes) {
  VELMORA_INFO << Point{1, -2} << ' ' << std::hex << 255 << ' ' << std::setw(4) << std::setfill('0') << 7
               << std::boolalpha << ' ' << true << std::endl;
  VELMORA_INFO << "ab" << '\0' << "cd";  // a NUL ends the text of its piece
  VELMORA_INFO << "";                    // no text: no line
  // setw(3) pads only "b", and the left-aligned setw(2) turns 'e' into "e ". The padding is spaces
  // because the '0' fill set in the first statement does not carry over to a new one.
  VELMORA_INFO << "a" << std::setw(3) << "b" << std::string("c") << std::string_view("d") << std::left << std::setw(2)
               << 'e' << '|';
  VELMORA_INFO << "kept" << static_cast<const char*>(nullptr) << "dropped";  // as a std::ostream does
  const auto lines = Sdk();
  // Five statements give four lines, as the one with empty text writes none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "(1, -2) ff 0007 true\n");
  EXPECT_EQ(MessageOf(lines[1]), "ab");
  EXPECT_EQ(MessageOf(lines[2]), "a  bcde |");
  EXPECT_EQ(MessageOf(lines[3]), "kept");
}

TEST_F(StreamTest, MacroStatementBeyondItsInlineAreaKeepsEveryByte) {
  // Many small insertions across the record's own area and its first heap
  // block, then one large one: 8000 and 7000 bytes give 3 pieces each.
  std::string expected;
  {
    // A named statement can take insertions across a loop; the enclosing block ends it, and so
    // writes it, before the file is read.
    LogStatement statement(Log(), PRIORITY_INFO, "f", "a.cpp", 1, LOG_TYPE_SDK);
    for (int i = 0; i < 800; ++i) {
      // Each pass adds 7 + 1 + 2 = 10 bytes, so 800 passes make 8000. The changing digit makes a
      // lost or repeated block show up in the comparison.
      statement << "0123456" << i % 10 << "ab";
      expected += "0123456" + std::to_string(i % 10) + "ab";
    }
  }
  VELMORA_INFO << std::string(7000, 'z');
  const auto lines = Sdk();
  ASSERT_EQ(lines.size(), 6u);
  // Joining the pieces checks the seams too: no byte may be lost or doubled where one piece ends
  // and the next begins.
  EXPECT_EQ(MessageOf(lines[0]) + MessageOf(lines[1]) + MessageOf(lines[2]), expected);
  EXPECT_EQ(MessageOf(lines[2]).size(), 2000u);
  EXPECT_EQ(MessageOf(lines[3]) + MessageOf(lines[4]) + MessageOf(lines[5]), std::string(7000, 'z'));
}

}  // namespace
}  // namespace Velmora::Logger
