// Stream statements and the macros built on them.

#include <gtest/gtest.h>

#include <iomanip>
#include <string>
#include <utility>

#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger {
namespace {

using velmora::test::ReadFile;
using velmora::test::SplitCrLf;
using velmora::test::TempDir;

LogCategory& Log() { return LogCategory::GetInstance(); }

std::vector<std::string> Lines(const std::string& path) {
  auto lines = SplitCrLf(ReadFile(path));
  if (!lines.empty()) lines.erase(lines.begin());  // the header
  return lines;
}

std::string MessageOf(const std::string& line) {
  const std::size_t start = line.find("][", line.find("][P=") + 1);
  return line.substr(start + 2, line.size() - start - 3);
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Log().LogInit(dir_.path(), 0, 0, 3); }
  void TearDown() override { Log().LogUnit(); }
  std::vector<std::string> Sdk() const { return Lines(dir_.File("velmora_sdk.log")); }
  std::vector<std::string> Api() const { return Lines(dir_.File("velmora_api.log")); }

  TempDir dir_;
};

TEST_F(StreamTest, WritesInsertedValuesInOrderAsOneLine) {
  Log().InfoStream("Run", "src/main.cpp", 7, LOG_TYPE_SDK) << "id=" << 42 << ' ' << 1.5 << std::string("!");
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_NE(Sdk()[0].find("][INFO][main.cpp:7 Run][P="), std::string::npos) << Sdk()[0];
  EXPECT_EQ(MessageOf(Sdk()[0]), "id=42 1.5!");
}

TEST_F(StreamTest, ChoosesTheChannel) {
  const struct {
    const char* name;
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
  LogCategoryStream(&Log(), PRIORITY_INFO, "f", "a.cpp", 1, static_cast<LogTypeName>(2)) << "no such channel";
  EXPECT_TRUE(Sdk().empty());
  EXPECT_TRUE(Api().empty());
}

TEST_F(StreamTest, LongTextBecomesPieces) {
  Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK) << std::string(7000, 'z');
  const auto lines = Sdk();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]).size(), 3000u);
  EXPECT_EQ(MessageOf(lines[1]).size(), 3000u);
  EXPECT_EQ(MessageOf(lines[2]).size(), 1000u);
}

TEST_F(StreamTest, TakesStandardManipulators) {
  Log().InfoStream("f", "a.cpp", 1, LOG_TYPE_SDK)
      << std::hex << 255 << ' ' << std::setw(4) << std::setfill('0') << 7 << std::boolalpha << ' ' << true << std::endl;
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(MessageOf(Sdk()[0]), "ff 0007 true\n");
}

TEST_F(StreamTest, NamedRecordAndMoveWriteOnce) {
  {
    auto record = Log().WarnStream("f", "a.cpp", 1, LOG_TYPE_SDK);
    record << "part one, ";
    LogCategoryStream moved(std::move(record));
    moved << "part two";
  }
  ASSERT_EQ(Sdk().size(), 1u);
  EXPECT_EQ(MessageOf(Sdk()[0]), "part one, part two");
}

TEST_F(StreamTest, MacrosFillInTheCallerAndChannel) {
  const int line = __LINE__ + 1;
  VELMORA_INFO << "sdk " << 1;
  VELMORA_API_ERROR << "api " << 2;
  VELMORA_DEBUG << "debug";
  const auto sdk = Sdk();
  const auto api = Api();
  ASSERT_EQ(sdk.size(), 2u);
  ASSERT_EQ(api.size(), 1u);
  EXPECT_NE(sdk[0].find("[INFO][stream_test.cpp:" + std::to_string(line) + " TestBody]"), std::string::npos) << sdk[0];
  EXPECT_NE(api[0].find("[ERROR][stream_test.cpp:" + std::to_string(line + 1) + " TestBody]"), std::string::npos);
  EXPECT_NE(sdk[1].find("[DEBUG]"), std::string::npos);
}

}  // namespace
}  // namespace Velmora::Logger
