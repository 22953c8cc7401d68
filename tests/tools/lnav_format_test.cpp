// SPDX-License-Identifier: MIT
// The lnav format definition against a log the library writes: every line
// (headers, all four levels, tagged lines, across rotations and zip
// archives, and the notes of archive runs that failed) is recognised, and
// lnav's own queries count the lines of each level and tag. Skipped where
// lnav is not installed; CI installs it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/zip_ops.h"
#include "engine/registry.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

using velmora::test::FixedPlatform;
using velmora::test::ListDir;
using velmora::test::ReadFile;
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

// Installs the format for a HOME of its own.
void InstallFormat(const std::string& home) {
  const RunResult installed = Shell("HOME=" + Quote(home) + " lnav -i " + Quote(VELMORA_LNAV_FORMAT) + " 2>&1");
  ASSERT_EQ(installed.exitCode, 0) << installed.out;
}

TEST(LnavFormat, RecognisesEveryLineAcrossRotationsAndArchives) {
  if (Shell("lnav -V >/dev/null 2>&1").exitCode != 0) GTEST_SKIP() << "lnav is not installed";
  TempDir home, dir;
  ASSERT_NO_FATAL_FAILURE(InstallFormat(home.path()));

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

// An archive run whose entry never opens: it tries three times and gives
// up, and the rotated file stays with the run's notes after its last line.
int FailingOpenEntry(zipFile, const char*, const zip_fileinfo*, const void*, uInt, const void*, uInt, const char*, int,
                     int, int, int, int, int, const char*, uLong, uLong, uLong, int) {
  return ZIP_PARAMERROR;
}

TEST(LnavFormat, TakesTheNotesOfAFailedArchiveAsLinesOfTheirOwn) {
  if (Shell("lnav -V >/dev/null 2>&1").exitCode != 0) GTEST_SKIP() << "lnav is not installed";
  TempDir home, dir;
  ASSERT_NO_FATAL_FAILURE(InstallFormat(home.path()));
  // The format's samples, the note's among them, pass lnav's own check.
  const RunResult checked = Shell("HOME=" + Quote(home.path()) + " lnav -C 2>&1");
  ASSERT_EQ(checked.exitCode, 0) << checked.out;

  FixedPlatform platform;
  adapter::ScopedOverride failing(archive::Zip().openEntry, &FailingOpenEntry);
  const std::string path = dir.File("velmora_sdk.log");
  const engine::LogOneConfig config{path.c_str(), 8, 100, 3, 0};
  const std::int32_t handle = engine::LogOneCreate(&config);
  int n = 0;
  for (int second = 0; second < 3; ++second) {
    for (int i = 0; i < 100; ++i, ++n) {
      FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 14, 13, 5, second, 5 * i});
      Print(handle, "", i % 4, "message %d %s", n, Noise(n).c_str());
    }
  }
  engine::LogOneDestroy(handle);
  archive::WaitForArchiveThreads();

  // Each rotated file ends in the run's notes; the message line before them
  // is the one lnav would have merged them into.
  const std::string kNote = "LigOneImpl : ";
  std::vector<std::string> lastMessages;
  std::set<std::string> noteTexts;  // as lnav's CSV gives them
  int notes = 0;
  int files = 0;
  for (const std::string& name : ListDir(dir.path())) {
    ++files;
    if (name == "velmora_sdk.log") continue;
    ASSERT_NE(name.find("_old.log"), std::string::npos) << name << " was archived";
    const std::string text = ReadFile(dir.File(name));
    const std::size_t firstNote = text.find("\n" + kNote);
    ASSERT_NE(firstNote, std::string::npos) << name << " has no note";
    for (std::size_t at = firstNote; (at = text.find("\n" + kNote, at)) != std::string::npos; ++at, ++notes) {
      const std::size_t start = at + 1 + kNote.size();
      const std::string note = text.substr(start, text.find('\n', start) - start);
      noteTexts.insert(note.find(',') == std::string::npos ? note : "\"" + note + "\"");
    }
    const std::size_t lastLine = text.rfind("\n[", firstNote);
    ASSERT_NE(lastLine, std::string::npos) << name;
    const std::size_t body = text.find("][message ", lastLine);
    ASSERT_LT(body, firstNote) << name;
    lastMessages.push_back(text.substr(body + 2, text.find(' ', body + 10) - body - 2));
  }
  ASSERT_GE(lastMessages.size(), 2u);

  // One row for each line: every note is a row of its own, and every
  // message line keeps its fields, the last one before the notes too.
  const std::string all = Quote(dir.path());
  EXPECT_EQ(Query(home.path(), "SELECT count(*) FROM velmora_log", all),
            std::vector<std::string>{std::to_string(n + files + notes)});
  EXPECT_EQ(Query(home.path(), "SELECT count(*) FROM velmora_log WHERE log_format_regex = 'note'", all),
            std::vector<std::string>{std::to_string(notes)});
  EXPECT_EQ(Query(home.path(),
                  "SELECT count(*) FROM velmora_log WHERE pid IS NOT NULL AND log_body LIKE 'message %' "
                  "AND log_text NOT LIKE '%LigOneImpl%'",
                  all),
            std::vector<std::string>{std::to_string(n)});
  for (const std::string& last : lastMessages) {
    EXPECT_EQ(Query(home.path(),
                    "SELECT log_format_regex, pid, tid, file, line, function FROM velmora_log WHERE log_body LIKE '" +
                        last + " %'",
                    all),
              std::vector<std::string>{"message,4120,7764,server.cpp,42,Serve"})
        << last;
  }
  const std::vector<std::string> bodies =
      Query(home.path(), "SELECT DISTINCT log_body FROM velmora_log WHERE log_format_regex = 'note'", all);
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), noteTexts);
}

}  // namespace
}  // namespace velmora::tools::test
