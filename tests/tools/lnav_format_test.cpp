// SPDX-License-Identifier: MIT
// The lnav format definition against a log the library writes: every line
// (headers, all four levels, tagged lines, across rotations and zip
// archives) is recognised, and lnav's own queries count the lines of each
// level and tag. Skipped where lnav is not installed; CI installs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "engine/registry.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

using velmora::test::FixedPlatform;
using velmora::test::ListDir;
using velmora::test::TempDir;

void Print(std::int32_t handle, const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Print(std::int32_t handle, const char* tag, int level, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  engine::LogOnePrint(handle, tag, level, "Serve", "src/net/server.cpp", 42, format, args);
  va_end(args);
}

// Text that compresses poorly, so that each rotated file's archive passes
// its checks and no failure note is appended.
std::string Noise(int n) {
  std::string text;
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 7;
  for (int i = 0; i < 100; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('a' + (h >> 24) % 26);
  }
  return text;
}

// lnav's answer to an SQL query over the files, as CSV rows after the
// header row.
std::vector<std::string> Query(const std::string& home, const std::string& sql, const std::string& files) {
  const RunResult r =
      Shell("HOME=" + Quote(home) + " lnav -n -c " + Quote(";" + sql) + " -c ':write-csv-to -' " + files + " 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> rows;
  std::size_t start = r.out.find('\n');
  while (start != std::string::npos && start + 1 < r.out.size()) {
    const std::size_t end = r.out.find('\n', start + 1);
    rows.push_back(r.out.substr(start + 1, end - start - 1));
    start = end;
  }
  return rows;
}

TEST(LnavFormat, RecognisesEveryLineAcrossRotationsAndArchives) {
  if (Shell("lnav -V >/dev/null 2>&1").exitCode != 0) GTEST_SKIP() << "lnav is not installed";
  TempDir home, dir;
  const RunResult installed = Shell("HOME=" + Quote(home.path()) + " lnav -i " + Quote(VELMORA_LNAV_FORMAT) + " 2>&1");
  ASSERT_EQ(installed.exitCode, 0) << installed.out;

  // Four seconds of the clock, each with lines of every level and a tagged
  // one; a 8 KiB file rotates in each of them. Zone UTC+5:30, which lnav's
  // own zone parsing would not take.
  FixedPlatform platform;
  FixedPlatform::SetZone(330);
  const std::string path = dir.File("velmora_sdk.log");
  const engine::LogOneConfig config{path.c_str(), 8, 100, 3, 0};
  const std::int32_t handle = engine::LogOneCreate(&config);
  std::map<std::string, int> perLevel;
  const char* const kLevels[] = {"error", "warning", "info", "debug"};
  int n = 0, tagged = 0;
  for (int second = 0; second < 4; ++second) {
    for (int i = 0; i < 100; ++i, ++n) {
      FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 14, 13, 5, second, 5 * i});
      const int level = i % 4;
      const bool tag = i % 10 == 0;
      Print(handle, tag ? "net" : "", level, "message %d %s", n, Noise(n).c_str());
      ++perLevel[kLevels[level]];
      tagged += tag;
    }
  }
  engine::LogOneDestroy(handle);
  archive::WaitForArchiveThreads();

  std::vector<std::string> zips;
  for (const std::string& name : ListDir(dir.path())) {
    ASSERT_EQ(name.find("_old.log"), std::string::npos) << name << " was not archived";
    if (name != "velmora_sdk.log") zips.push_back(dir.File(name));
  }
  ASSERT_GE(zips.size(), 3u);
  const int files = static_cast<int>(zips.size()) + 1;

  // Every line is one row: a line lnav did not recognise would have joined
  // the row before it.
  EXPECT_EQ(Query(home.path(), "SELECT count(*) FROM velmora_log", Quote(dir.path())),
            std::vector<std::string>{std::to_string(n + files)});
  EXPECT_EQ(Query(home.path(), "SELECT count(*) FROM velmora_log WHERE pid IS NULL", Quote(dir.path())),
            std::vector<std::string>{std::to_string(files)});
  std::vector<std::string> counts;
  for (const auto& [level, count] : perLevel) counts.push_back(level + "," + std::to_string(count));
  std::vector<std::string> counted =
      Query(home.path(), "SELECT log_level, count(*) FROM velmora_log WHERE pid IS NOT NULL GROUP BY log_level",
            Quote(dir.path()));
  std::sort(counted.begin(), counted.end());
  EXPECT_EQ(counted, counts);
  EXPECT_EQ(Query(home.path(), "SELECT count(*) FROM velmora_log WHERE tag = 'net'", Quote(dir.path())),
            std::vector<std::string>{std::to_string(tagged)});
  EXPECT_EQ(Query(home.path(), "SELECT DISTINCT zone, file, line, function FROM velmora_log WHERE pid IS NOT NULL",
                  Quote(dir.path())),
            std::vector<std::string>{"005:30,server.cpp,42,Serve"});

  // One archive on its own: lnav reads the zip directly.
  const std::vector<std::string> inArchive =
      Query(home.path(), "SELECT count(*) FROM velmora_log WHERE pid IS NOT NULL", Quote(zips[0]));
  ASSERT_EQ(inArchive.size(), 1u);
  EXPECT_GT(std::stoi(inArchive[0]), 0);
}

}  // namespace
}  // namespace velmora::tools::test
