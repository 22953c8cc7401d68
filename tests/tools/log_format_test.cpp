// SPDX-License-Identifier: MIT
// The regular expression of docs/log-format.md against real log files: every
// header and message line the library writes must match it, with each part
// in its group, and the document's own examples must match it too.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

using velmora::test::ReadFile;
using velmora::test::TempDir;

bool IsLocalTime(const std::string& text) {
  return MatchesRegex(text, R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})");
}

TEST(LogFormat, ExpressionSplitsRealLinesInEveryZoneAndLevel) {
  // Zones as POSIX TZ values (hours west of UTC), so no zone database is
  // needed, and the zone text the library writes for each.
  const struct {
    const char* tz;
    const char* hours;
    const char* minutes;
  } zones[] = {
      {"UTC0", "000", "00"},        {"<+08>-8", "008", "00"},  {"EST5", "-05", "00"},    {"<+0530>-5:30", "005", "30"},
      {"<-0030>0:30", "000", "30"}, {"<+14>-14", "014", "00"}, {"<-12>12", "-12", "00"},
  };
  const char* levels[] = {"error", "warn", "info", "debug"};
  int run = 0;
  for (const auto& zone : zones) {
    {
      const char* level = levels[run++ % 4];
      SCOPED_TRACE(std::string("TZ=") + zone.tz + " --level " + level);
      TempDir dir;
      RunOptions options;
      options.environment = {{"TZ", zone.tz}};
      options.input = "first message\nwith [brackets] and : colons 12 \n" + std::string(3000, 'm') + "\n";
      const RunResult r = RunTool({"--dir", dir.path(), "--level", level}, options);
      ASSERT_EQ(r.exitCode, 0) << r.err;

      const std::string text = ReadFile(dir.File("velmora_sdk.log"));
      const std::vector<LogLine> lines = ParseLog(text);
      ASSERT_EQ(lines.size(), 4u);
      // Split at LF alone, as lnav and grep split, each line keeps its CR:
      // the expression gives the same parts.
      std::size_t start = 0;
      for (const LogLine& expected : lines) {
        const std::size_t lf = text.find('\n', start);
        ASSERT_NE(lf, std::string::npos);
        LogLine withCr;
        ASSERT_TRUE(ParseLogLine(text.substr(start, lf - start), &withCr)) << text.substr(start, lf - start);
        EXPECT_EQ(text[lf - 1], '\r');
        EXPECT_EQ(withCr.header, expected.header);
        EXPECT_EQ(withCr.stamp, expected.stamp);
        EXPECT_EQ(withCr.level, expected.level);
        EXPECT_EQ(withCr.function, expected.function);
        EXPECT_EQ(withCr.message, expected.message);
        start = lf + 1;
      }
      EXPECT_TRUE(lines[0].header);
      EXPECT_TRUE(IsLocalTime(lines[0].stamp)) << lines[0].stamp;
      const char* messages[] = {"first message", "with [brackets] and : colons 12 ", nullptr};
      for (std::size_t i = 1; i < lines.size(); ++i) {
        const LogLine& l = lines[i];
        EXPECT_FALSE(l.header);
        EXPECT_TRUE(IsLocalTime(l.stamp)) << l.stamp;
        EXPECT_EQ(l.zoneHours, zone.hours);
        EXPECT_EQ(l.zoneMinutes, zone.minutes);
        EXPECT_EQ(l.level, [level] {
          std::string upper = level;
          for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return upper;
        }());
        EXPECT_EQ(l.tag, "");
        EXPECT_EQ(l.file, "stdin");
        EXPECT_EQ(l.line, static_cast<long>(i));
        EXPECT_EQ(l.function, "velmora-log");
        EXPECT_GT(l.pid, 0u);
        EXPECT_EQ(l.message, messages[i - 1] != nullptr ? messages[i - 1] : std::string(3000, 'm'));
      }
    }
  }
}

// The lines of the document's ```log blocks.
std::vector<std::string> DocumentedLines() {
  std::ifstream in(VELMORA_LOG_FORMAT_DOC);
  std::vector<std::string> lines;
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "```log") {
      inBlock = true;
    } else if (inBlock && line == "```") {
      inBlock = false;
    } else if (inBlock) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(LogFormat, ExpressionMatchesTheDocumentedExamples) {
  const std::vector<std::string> lines = DocumentedLines();
  ASSERT_GE(lines.size(), 4u) << "the document shows no example lines";
  for (const std::string& text : lines) {
    LogLine line, withCr;
    EXPECT_TRUE(ParseLogLine(text, &line)) << text;
    // The CR that a split at LF leaves stays out of every part.
    ASSERT_TRUE(ParseLogLine(text + "\r", &withCr)) << text;
    EXPECT_EQ(withCr.header ? withCr.stamp : withCr.message, line.header ? line.stamp : line.message) << text;
  }

  // The tagged form, which only the library's engine writes.
  LogLine tagged;
  ASSERT_TRUE(ParseLogLine(
      "[2024-03-14 13:05:09.042008:00][INFO][][][net][conn.cpp:57 Connect][P=4120, T=7764][link up]", &tagged));
  EXPECT_EQ(tagged.tag, "net");
  EXPECT_EQ(tagged.file, "conn.cpp");
  EXPECT_EQ(tagged.line, 57);
  EXPECT_EQ(tagged.function, "Connect");
  EXPECT_EQ(tagged.pid, 4120u);
  EXPECT_EQ(tagged.tid, 7764u);
  EXPECT_EQ(tagged.message, "link up");
}

TEST(LogFormat, ExpressionRejectsOtherLines) {
  const std::string others[] = {
      "LigOneImpl : IfCompressIsOK failed, ifCompressOK(1), newZipFileSize(1500)",
      std::string(kHeaderStart) + "2024-03-14 13:05:09",
      std::string(kHeaderStart) + " 2024-03-14 13:05:09.042",
      "[2024-03-14 13:05:09.042008:00][FATAL][conn.cpp:57 Connect][P=4120, T=7764][x]",
      "[2024-03-14 13:05:09.042+08:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][x]",
      "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp Connect][P=4120, T=7764][x]",
      "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120][x]",
      "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][x",
      "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][x]\r\r",
      std::string(kHeaderStart) + "2024-03-14 13:05:09.042\n",
      "",
  };
  for (const std::string& text : others) {
    LogLine line;
    EXPECT_FALSE(ParseLogLine(text, &line)) << text;
  }
}

}  // namespace
}  // namespace velmora::tools::test
