// SPDX-License-Identifier: MIT
// velmora-cat run as its users run it, on logs the library writes (with a
// clock the test moves, so that a log rotates forty times in no time) and
// on small hand-made files: every line once and in order across archives,
// rotated files and the live file, the filters, bad usage and unreadable
// files, and --follow from before the log exists.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "support/temp_dir.h"
#include "tool_runner.h"
#include "velmora/logger.h"

namespace velmora::tools::test {
namespace {

namespace fs = std::filesystem;
using Velmora::Logger::LogCategory;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The clock of the log: local time `g_local` (seconds, counted as if it
// were UTC) in zone `g_zone` (minutes east of UTC).
std::atomic<std::int64_t> g_local{0};
std::atomic<int> g_zone{0};
void TestClock(adapter::LocalTime* now) {
  const std::time_t t = static_cast<std::time_t>(g_local.load());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  *now = adapter::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}
int TestZone() { return g_zone.load(); }

// Message n: its number and text that compresses poorly, so that every
// rotated file makes an archive that passes its checks.
std::string Message(int n) {
  std::string text = "line " + std::to_string(n) + " ";
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 7;
  for (int i = 0; i < 120; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('0' + (h >> 24) % 75);
  }
  return text;
}

// About 12 KiB a second: an 8 KiB log rotates in every second.
constexpr int kPerSecond = 60;

// Logs kPerSecond messages for each second of the clock, numbered from
// `first`, into `dir` with 8 KiB files; `setClock(s)` sets the clock for
// second s and `pause(s)` runs after it. Returns the messages.
std::vector<std::string> WriteLog(const std::string& dir, int seconds, const std::function<void(int)>& setClock,
                                  int first = 0, const std::function<void(int)>& pause = nullptr) {
  adapter::ScopedOverride clock(adapter::Os().localTime, &TestClock);
  adapter::ScopedOverride zone(adapter::Os().timezoneMinutes, &TestZone);
  auto& log = LogCategory::GetInstance();
  log.LogInit(dir, 8, 100000, 3);
  std::vector<std::string> messages;
  int n = first;
  for (int s = 0; s < seconds; ++s) {
    setClock(s);
    for (int k = 0; k < kPerSecond; ++k, ++n) {
      messages.push_back(Message(n));
      log.LogPrint(Velmora::Logger::PRIORITY_INFO, messages.back(), "Write", "cat_test.cpp", n);
    }
    if (pause) pause(s);
  }
  log.LogUnit();
  archive::WaitForArchiveThreads();
  return messages;
}

// A steady clock from 2024-03-15 09:30:05 UTC+1.
std::function<void(int)> SteadyClock(int offset = 0) {
  return [offset](int s) {
    g_zone = 60;
    g_local = 1710495005 + offset + s;
  };
}

// The messages of velmora-cat's output, which must consist of message lines
// ending in LF alone.
std::vector<std::string> OutputMessages(const std::string& out) {
  EXPECT_EQ(out.find('\r'), std::string::npos) << "a CR in the output";
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string text = out.substr(start, end - start);
    LogLine line;
    if (!ParseLogLine(text, &line) || line.header) {
      ADD_FAILURE() << "not a message line: " << text.substr(0, 200);
    } else {
      messages.push_back(line.message);
    }
    start = end + 1;
  }
  return messages;
}

std::vector<std::string> Archives(const std::string& dir) {
  std::vector<std::string> zips;
  for (const std::string& name : ListDir(dir)) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
  }
  return zips;
}

// The content of a library archive's one entry.
std::string EntryOf(const std::string& zipPath) {
  const std::vector<std::string> entries = ZipEntries(zipPath);
  EXPECT_EQ(entries.size(), 1u) << zipPath;
  return entries.empty() ? std::string() : ZipEntry(zipPath, entries[0]);
}

// "<base>_<stamp>_old.log" beside "<base>_<stamp>.zip".
std::string RotatedBeside(const std::string& zipPath) { return zipPath.substr(0, zipPath.size() - 4) + "_old.log"; }

TEST(VelmoraCat, PrintsEveryLineOnceInOrderAcrossFortyRotations) {
  TempDir dir;
  const std::vector<std::string> messages = WriteLog(dir.path(), 40, SteadyClock());
  std::vector<std::string> zips = Archives(dir.path());
  ASSERT_EQ(zips.size(), 40u);

  // Three rotations as the archive thread can leave them: its rotated file
  // beside the verified archive (about to be removed), beside an archive
  // still being written, and kept alone with a failure note.
  const std::string verified = dir.File(zips[5]);
  WriteFile(RotatedBeside(verified), EntryOf(verified));
  const std::string incomplete = dir.File(zips[17]);
  const std::string content = EntryOf(incomplete);
  WriteFile(RotatedBeside(incomplete), content);
  fs::resize_file(incomplete, fs::file_size(incomplete) / 2);
  const std::string failed = dir.File(zips[30]);
  WriteFile(RotatedBeside(failed),
            EntryOf(failed) + "LigOneImpl : IfCompressIsOK failed, ifCompressOK(1), newZipFileSize(1500)\n");
  fs::remove(failed);

  const RunResult r = RunCat({dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(OutputMessages(r.out), messages);

  // The files of each rotation named one by one, in any order, give the
  // same lines.
  std::vector<std::string> files;
  for (const std::string& name : ListDir(dir.path())) {
    const std::string path = dir.File(name);
    if (path != incomplete && path != RotatedBeside(verified)) files.push_back(path);
  }
  std::reverse(files.begin(), files.end());
  const RunResult named = RunCat(files);
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(OutputMessages(named.out), messages);
}

TEST(VelmoraCat, OrdersByTheTimesTheLinesRecordWhenTheClockFallsBack) {
  // At 03:00 summer time (UTC+2) the clock falls back to 02:00 winter time
  // (UTC+1): the rotations after it carry smaller stamps than those before.
  TempDir dir;
  const std::vector<std::string> messages = WriteLog(dir.path(), 16, [](int s) {
    const std::int64_t beforeFallBack = 1710471592;  // 2024-03-15 02:59:52, local
    g_zone = s < 8 ? 120 : 60;
    g_local = s < 8 ? beforeFallBack + s : beforeFallBack - 3600 + s;
  });
  const std::vector<std::string> zips = Archives(dir.path());
  ASSERT_EQ(zips.size(), 16u);
  EXPECT_LT(zips.front(), "velmora_sdk_20240315025952.zip") << "no rotation after the fall-back";

  const RunResult r = RunCat({"--channel", "sdk", dir.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(OutputMessages(r.out), messages);
}

// A hand-made log: a header, four message lines (one with a line break in
// its message), zone UTC+8, and the note of a failed archive.
const std::string kSmallLog = std::string(kHeaderStart) +
                              "2024-03-14 13:05:09.000\r\n"
                              "[2024-03-14 13:05:09.042008:00][INFO][a.cpp:1 f][P=1, T=1][one]\r\n"
                              "[2024-03-14 13:06:00.000008:00][ERROR][a.cpp:2 f][P=1, T=1][two\r\n"
                              "and the rest of two]\r\n"
                              "[2024-03-14 13:07:00.500008:00][WARN][a.cpp:3 f][P=1, T=1][three]\r\n"
                              "[2024-03-14 13:08:00.000008:00][DEBUG][a.cpp:4 f][P=1, T=1][four]\r\n"
                              "LigOneImpl : IfCompressIsOK failed, ifCompressOK(1), newZipFileSize(1500)\n";

// Its lines as velmora-cat prints them by default.
const std::string header = std::string(kHeaderStart) + "2024-03-14 13:05:09.000\n";
const std::string one = "[2024-03-14 13:05:09.042008:00][INFO][a.cpp:1 f][P=1, T=1][one]\n";
const std::string two =
    "[2024-03-14 13:06:00.000008:00][ERROR][a.cpp:2 f][P=1, T=1][two\n"
    "and the rest of two]\n";
const std::string three = "[2024-03-14 13:07:00.500008:00][WARN][a.cpp:3 f][P=1, T=1][three]\n";
const std::string four = "[2024-03-14 13:08:00.000008:00][DEBUG][a.cpp:4 f][P=1, T=1][four]\n";
const std::string note = "LigOneImpl : IfCompressIsOK failed, ifCompressOK(1), newZipFileSize(1500)\n";

TEST(VelmoraCat, FiltersAndLineEnds) {
  TempDir dir;
  const std::string file = dir.File("app_20240314130900_old.log");
  WriteFile(file, kSmallLog);
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, one + two + three + four},
      {{"--headers"}, header + one + two + three + four + note},
      {{"--crlf"},
       "[2024-03-14 13:05:09.042008:00][INFO][a.cpp:1 f][P=1, T=1][one]\r\n"
       "[2024-03-14 13:06:00.000008:00][ERROR][a.cpp:2 f][P=1, T=1][two\r\n"
       "and the rest of two]\r\n"
       "[2024-03-14 13:07:00.500008:00][WARN][a.cpp:3 f][P=1, T=1][three]\r\n"
       "[2024-03-14 13:08:00.000008:00][DEBUG][a.cpp:4 f][P=1, T=1][four]\r\n"},
      {{"--level", "error"}, two},
      {{"--level=warn"}, two + three},
      {{"--level", "info", "--headers"}, header + one + two + three + note},
      {{"--since", "2024-03-14 13:06"}, two + three + four},
      {{"--since", "2024-03-14 13:06:00.001"}, three + four},
      {{"--until", "2024-03-14 13:07:00.500"}, one + two},
      {{"--until", "2024-03-14 13:07:00.501"}, one + two + three},
      {{"--since", "2024-03-14T05:06:30Z"}, three + four},
      {{"--since", "2024-03-14 13:06:30+08:00"}, three + four},
      {{"--since", "2024-03-14 06:06:30 +0100"}, three + four},
      {{"--until", "2024-03-14T05:06Z", "--headers"}, header + one},
      {{"--since", "2024-03-15"}, ""},
      {{"--until", "2024-03-14"}, ""},
      {{"--grep", "th(ree|ing)"}, three},
      {{"--grep", "\\[(ERROR|DEBUG)\\]"}, two + four},
      {{"--grep", "a\\.cpp:[13] "}, one + three},
      {{"--grep", "rest of two"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(file);
    const RunResult r = RunCat(args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 0) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
  }
}

TEST(VelmoraCat, BadUsageExitsWithOneErrorLine) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    const char* error;  // part of the error line
  } cases[] = {
      {{}, "no log directory or file given"},
      {{"--frobnicate", dir.path()}, "unknown option '--frobnicate'"},
      {{"-f", dir.path()}, "unknown option '-f'"},
      {{"--channel", "spi", dir.path()}, "--channel: 'spi' is not one of sdk, api"},
      {{"--base", "a/b", dir.path()}, "--base: 'a/b'"},
      {{"--base=", dir.path()}, "--base: ''"},
      {{"--level", "fatal", dir.path()}, "--level: 'fatal' is not one of error, warn, info, debug"},
      {{"--since", "yesterday", dir.path()}, "--since: 'yesterday' is not a time"},
      {{"--until", "2024-13-01", dir.path()}, "--until: '2024-13-01' is not a time"},
      {{"--since", "2024-03-14 25:00", dir.path()}, "--since: '2024-03-14 25:00' is not a time"},
      {{"--since", "2024-03-14 12:00+8", dir.path()}, "--since: '2024-03-14 12:00+8' is not a time"},
      {{"--grep", "(", dir.path()}, "--grep: '(' is not a regular expression"},
      {{dir.path(), "--grep"}, "option --grep needs a value"},
      {{"--headers=yes", dir.path()}, "option --headers takes no value"},
      {{"--follow", dir.path(), dir.path()}, "--follow takes one log directory or live log file"},
      {{"--follow", dir.File("velmora_sdk_20240315093005.zip")}, "--follow takes a live log file"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunCat(c.args);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmora-cat: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(VelmoraCat, NamesEachUnreadableFileAndPrintsTheRest) {
  TempDir dir;
  WriteFile(dir.File("good.log"), kSmallLog);
  // A stored entry with one byte changed fails its CRC check once read.
  const std::string damaged = dir.File("damaged.zip");
  ASSERT_EQ(Shell("cd " + Quote(dir.path()) + " && zip -q -0 damaged.zip good.log").exitCode, 0);
  std::string bytes = ReadFile(damaged);
  const std::size_t at = bytes.find("[one]");
  ASSERT_NE(at, std::string::npos);
  bytes[at + 1] = 'O';
  WriteFile(damaged, bytes);
  const std::string notZip = dir.File("text.zip");
  WriteFile(notZip, "not an archive\n");

  const RunResult r = RunCat({notZip, dir.File("missing.log"), damaged, dir.File("good.log")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot read '" + notZip + "': not a zip archive"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot read '" + dir.File("missing.log") + "': No such file or directory"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("cannot read '" + damaged + "': an entry fails its CRC check"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
  // The good file's lines, after what the damaged archive gave before its
  // end showed the damage.
  const std::string good = one + two + three + four;
  ASSERT_GE(r.out.size(), good.size());
  EXPECT_EQ(r.out.substr(r.out.size() - good.size()), good);

  const RunResult directory = RunCat({dir.File("no-such-dir/")});
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_NE(directory.err.find("no-such-dir"), std::string::npos) << directory.err;
}

TEST(VelmoraCat, SaysWhichLogsADirectoryHoldsWhenItHoldsNoneOfTheOneAskedFor) {
  TempDir empty;
  TempDir dir;
  WriteFile(dir.File("velmora_sdk.log"), kSmallLog);
  WriteFile(dir.File("MyLog.log"), kSmallLog);
  // A log with nothing but a rotated file, and a .log file the library did
  // not write.
  WriteFile(dir.File("velmora_api_20240314130900_old.log"), kSmallLog);
  WriteFile(dir.File("install.log"), "some other program's log\n");
  const std::string holds =
      "the directory holds MyLog (--base MyLog), velmora_api (--channel api), velmora_sdk (--channel sdk)";
  const struct {
    std::vector<std::string> args;
    std::string out;
    std::string err;  // the one line on standard error
  } cases[] = {
      {{empty.path()},
       "",
       "no log velmora_sdk in '" + empty.path() +
           "' (no velmora_sdk.log, rotated file or archive); the directory holds no log"},
      {{"--base", "install", empty.path()}, "", "no log install in '" + empty.path() + "'"},
      {{"--base", "nope", dir.path()},
       "",
       "no log nope in '" + dir.path() + "' (no nope.log, rotated file or archive); " + holds},
      {{"--channel", "api", empty.path()}, "", "no log velmora_api in '" + empty.path() + "'"},
      // The other operands are printed.
      {{"--base", "MyLog", empty.path(), dir.path()},
       one + two + three + four,
       "no log MyLog in '" + empty.path() + "' (no MyLog.log, rotated file or archive); the directory holds no log"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult r = RunCat(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind("velmora-cat: " + c.err, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // A log that is there, if with no line to print, is no failure.
  WriteFile(empty.File("velmora_sdk.log"), header);
  const RunResult r = RunCat({empty.path()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

TEST(VelmoraCatFollow, FollowsFromBeforeTheLogExistsAcrossRotations) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  RunningCat cat({"--follow", logs});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Rotations both slower and faster than velmora-cat looks for them.
  const std::vector<std::string> messages = WriteLog(logs, 30, SteadyClock(), 0, [](int s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(s % 3 == 0 ? 250 : 10));
  });
  const bool caughtUp = cat.WaitForOutput("[" + messages.back() + "]\n", 30);
  EXPECT_EQ(cat.Stop(SIGTERM), 0) << cat.Err();
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(cat.Err(), "velmora-cat: no directory '" + logs + "' yet; waiting for it and the log velmora_sdk in it\n");
  EXPECT_GE(Archives(logs).size(), 30u);
  EXPECT_EQ(OutputMessages(cat.Out()), messages);
}

TEST(VelmoraCatFollow, FollowsALiveFileFromItsStartWithoutEarlierRotations) {
  TempDir dir;
  WriteLog(dir.path(), 4, SteadyClock());
  const std::string live = dir.File("velmora_sdk.log");
  std::vector<std::string> expected = OutputMessages(RunCat({live}).out);
  ASSERT_FALSE(expected.empty());

  RunningCat cat({"--follow", live});
  ASSERT_TRUE(cat.WaitForOutput("[" + expected.back() + "]\n", 30));
  const std::vector<std::string> more = WriteLog(
      dir.path(), 5, SteadyClock(100), 1000, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(150)); });
  expected.insert(expected.end(), more.begin(), more.end());
  const bool caughtUp = cat.WaitForOutput("[" + more.back() + "]\n", 30);
  EXPECT_EQ(cat.Stop(SIGINT), 0) << cat.Err();
  EXPECT_TRUE(caughtUp);
  EXPECT_EQ(OutputMessages(cat.Out()), expected);
}

TEST(VelmoraCatFollow, WaitsForALogThatIsNotThereAndNamesTheLogsThatAre) {
  const struct {
    const char* name;
    std::vector<std::string> args;  // the operand, relative to the directory, follows
    const char* operand;
    const char* live;  // the live file the follower waits for
    const char* note;  // what it says on standard error first
  } cases[] = {
      {"a directory",
       {"--base", "nope"},
       "",
       "nope.log",
       "no log nope in 'DIR' yet (no nope.log, rotated file or "
       "archive), waiting for it; the directory holds velmora_sdk "
       "(--channel sdk)"},
      {"a live file", {}, "velmora_api.log", "velmora_api.log", "no log velmora_api in 'DIR' yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.File("velmora_sdk.log"), kSmallLog);
    std::vector<std::string> args = {"--follow"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(*c.operand == '\0' ? dir.path() : dir.File(c.operand));
    RunningCat cat(args);
    std::string note = "velmora-cat: " + std::string(c.note);
    note.replace(note.find("DIR"), 3, dir.path());
    ASSERT_TRUE(Eventually([&] { return cat.Err().find('\n') != std::string::npos; }));
    EXPECT_EQ(cat.Err().rfind(note, 0), 0u) << cat.Err();
    // The log that appears is printed; the note was no failure.
    WriteFile(dir.File(c.live), kSmallLog);
    const bool printed = cat.WaitForOutput(four, 30);
    EXPECT_EQ(cat.Stop(SIGTERM), 0) << cat.Err();
    EXPECT_TRUE(printed);
    EXPECT_EQ(cat.Out(), one + two + three + four);
    const std::string err = cat.Err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// --follow --state: the places kept across runs of the follower.
namespace state {

// The numbers of the messages "line N ..." in an output, in order.
std::vector<int> Numbers(const std::string& out) {
  std::vector<int> numbers;
  for (const std::string& message : OutputMessages(out)) {
    if (message.compare(0, 5, "line ") == 0) numbers.push_back(std::stoi(message.substr(5)));
  }
  return numbers;
}

std::vector<std::string> Follow(const std::string& state, const std::string& logs) {
  return {"--follow", "--state", state, "--stats", logs};
}

TEST(VelmoraCatFollowState, GoesOnAfterAStopThroughTheArchivesOfRotationsMadeMeanwhile) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string state = dir.File("sdk.state");
  const std::vector<std::string> before = WriteLog(logs, 5, SteadyClock());
  std::string printed;
  {
    RunningCat cat(Follow(state, logs));
    ASSERT_TRUE(cat.WaitForOutput("[" + before.back() + "]\n", 30)) << cat.Err();
    EXPECT_EQ(cat.Stop(SIGTERM), 0) << cat.Err();
    printed = cat.Out();
  }
  // Ten rotations while no follower runs: each rotated file is archived and
  // removed, and the live file the follower stopped in is one of them.
  const std::vector<std::string> meanwhile = WriteLog(logs, 10, SteadyClock(5), 5 * kPerSecond);
  const std::vector<std::string> after =
      WriteLog(logs, 1, SteadyClock(15), 15 * kPerSecond, [](int) {});  // the live file: read in place
  RunningCat cat(Follow(state, logs));
  ASSERT_TRUE(cat.WaitForOutput("[" + after.back() + "]\n", 30)) << cat.Err();
  EXPECT_EQ(cat.Stop(SIGTERM), 0);
  EXPECT_NE(cat.Err().find(" 0 lost"), std::string::npos) << cat.Err();

  std::vector<std::string> expected = before;
  expected.insert(expected.end(), meanwhile.begin(), meanwhile.end());
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(OutputMessages(printed + cat.Out()), expected);
}

TEST(VelmoraCatFollowState, PrintsLinesWrittenIntoARotatedFileUntilItsArchiveIsMade) {
  TempDir dir;
  const std::string state = dir.File("sdk.state");
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string header = std::string(kHeaderStart) + "2024-03-15 09:30:05.000\r\n";
  const auto line = [](int n) {
    return "[2024-03-15 09:30:05.000001:00][INFO][w.cpp:1 W][P=7, T=7][" + Message(n) + "]\r\n";
  };
  const std::string rotated = logs + "/velmora_sdk_20240315093006_old.log";
  WriteFile(rotated, header + line(0));
  WriteFile(logs + "/velmora_sdk.log", header);

  RunningCat cat(Follow(state, logs));
  ASSERT_TRUE(cat.WaitForOutput("[" + Message(0) + "]\n", 30)) << cat.Err();
  // Another process's late line, after the rotation renamed the file.
  std::ofstream(rotated, std::ios::binary | std::ios::app) << line(1);
  EXPECT_TRUE(cat.WaitForOutput("[" + Message(1) + "]\n", 30)) << cat.Err();
  EXPECT_NE(ReadFile(state).find("place 20240315093006 "), std::string::npos) << ReadFile(state);
  // The archive run gave up on it: its note ends the file, and the rotation
  // is finished.
  std::ofstream(rotated, std::ios::binary | std::ios::app) << note;
  EXPECT_TRUE(Eventually([&] { return ReadFile(state).find("done 20240315093006 ") != std::string::npos; }))
      << ReadFile(state);
  EXPECT_EQ(cat.Stop(SIGTERM), 0);
  EXPECT_EQ(Numbers(cat.Out()), (std::vector<int>{0, 1}));
}

// A batch counts as handed on once the reader of the pipe has taken it: a
// reader that goes without reading leaves it to the next run.
TEST(VelmoraCatFollowState, RecordsNothingThatTheReaderOfItsPipeDidNotTake) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string state = dir.File("sdk.state");
  const std::vector<std::string> messages = WriteLog(logs, 2, SteadyClock());
  velmora::test::ChildOptions options;
  options.output = velmora::test::Stream::Pipe();
  options.error = velmora::test::Stream::Null();
  velmora::test::ChildProcess unread({VELMORA_CAT_TOOL, "--follow", "--state", state, logs}, options);
  ASSERT_TRUE(unread.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ::close(unread.output());
  EXPECT_EQ(unread.WaitAtMost(std::chrono::seconds(10)), std::optional<int>(1));
  EXPECT_FALSE(fs::exists(state)) << "recorded: " << ReadFile(state);

  RunningCat cat(Follow(state, logs));
  ASSERT_TRUE(cat.WaitForOutput("[" + messages.back() + "]\n", 30)) << cat.Err();
  EXPECT_EQ(cat.Stop(SIGTERM), 0);
  EXPECT_EQ(OutputMessages(cat.Out()), messages);
}

// velmora-cat --follow --state with its standard output on a pipe that the
// test reads, as a collector does.
class PipedCat {
 public:
  PipedCat(const std::vector<std::string>& args, const std::string& errorFile)
      : cat_(Command(args), Options(errorFile)) {}

  // Reads the pipe until what was read holds `text`; false after 30 s.
  bool TakeUntil(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taken_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd in{cat_.output(), POLLIN, 0};
      if (::poll(&in, 1, 100) <= 0) continue;
      char buffer[64 * 1024];
      const ssize_t n = ::read(cat_.output(), buffer, sizeof buffer);
      if (n <= 0) return false;
      taken_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& taken() const { return taken_; }
  // The reader goes, with whatever it took.
  void CloseReader() { ::close(cat_.output()); }
  velmora::test::ChildProcess& process() { return cat_; }

 private:
  static std::vector<std::string> Command(std::vector<std::string> args) {
    args.insert(args.begin(), VELMORA_CAT_TOOL);
    return args;
  }
  static velmora::test::ChildOptions Options(const std::string& errorFile) {
    velmora::test::ChildOptions options;
    options.input = velmora::test::Stream::Null();
    options.output = velmora::test::Stream::Pipe();
    options.error = velmora::test::Stream::File(errorFile);
    return options;
  }

  velmora::test::ChildProcess cat_;
  std::string taken_;
};

// Taken from the pipe is not yet handled: a collector that stops drops what
// it had read but not turned into messages. A batch is recorded only once
// the reader has held it for a while and is still there, so a reader that
// goes at once after taking a batch gets it printed again at the next start.
TEST(VelmoraCatFollowState, PrintsAgainWhatAReaderTookJustBeforeItWent) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string state = dir.File("sdk.state");
  const std::vector<std::string> messages = WriteLog(logs, 2, SteadyClock());
  const std::string last = "[" + messages.back() + "]\n";
  {
    // The reader takes everything and goes a little later, as a stopping
    // collector closes its end (syslog-ng about 100 ms after its SIGTERM).
    PipedCat gone(Follow(state, logs), dir.File("gone.err"));
    ASSERT_TRUE(gone.TakeUntil(last));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    gone.CloseReader();
    EXPECT_EQ(gone.process().WaitAtMost(std::chrono::seconds(10)), std::optional<int>(1));
    EXPECT_NE(ReadFile(dir.File("gone.err")).find("the reader of standard output has gone"), std::string::npos)
        << ReadFile(dir.File("gone.err"));
    EXPECT_FALSE(fs::exists(state)) << "recorded: " << ReadFile(state);
  }
  {
    // A reader that stays: what it took is printed again, whole, and
    // recorded once it has settled.
    PipedCat stays(Follow(state, logs), dir.File("stays.err"));
    ASSERT_TRUE(stays.TakeUntil(last));
    EXPECT_EQ(OutputMessages(stays.taken()), messages);
    EXPECT_TRUE(Eventually([&] { return fs::exists(state); }));
    stays.process().Signal(SIGTERM);
    EXPECT_EQ(stays.process().WaitAtMost(std::chrono::seconds(10)), std::optional<int>(0))
        << ReadFile(dir.File("stays.err"));
  }
  const std::vector<std::string> later = WriteLog(logs, 1, SteadyClock(2), 2 * kPerSecond);
  RunningCat cat(Follow(state, logs));
  ASSERT_TRUE(cat.WaitForOutput("[" + later.back() + "]\n", 30)) << cat.Err();
  EXPECT_EQ(cat.Stop(SIGTERM), 0) << cat.Err();
  EXPECT_EQ(OutputMessages(cat.Out()), later);
}

TEST(VelmoraCatFollowState, ReportsARotationPrunedBeforeItWasReadToItsEnd) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string state = dir.File("sdk.state");
  WriteLog(logs, 3, SteadyClock());
  {
    RunningCat cat(Follow(state, logs));
    ASSERT_TRUE(cat.WaitForOutput("[" + Message(3 * kPerSecond - 1) + "]\n", 30)) << cat.Err();
    EXPECT_EQ(cat.Stop(SIGTERM), 0);
  }
  // The file the follower stopped in (begun in the third second) goes,
  // archive and all, with every other file of the log.
  for (const std::string& name : ListDir(logs)) fs::remove(logs + "/" + name);
  const std::vector<std::string> later = WriteLog(logs, 2, SteadyClock(10), 10 * kPerSecond);
  RunningCat cat(Follow(state, logs));
  ASSERT_TRUE(cat.WaitForOutput("[" + later.back() + "]\n", 30)) << cat.Err();
  EXPECT_EQ(cat.Stop(SIGTERM), 1);
  EXPECT_EQ(OutputMessages(cat.Out()), later);
  EXPECT_NE(cat.Err().find("velmora_sdk.log of 2024-03-15 08:30:07 UTC was pruned before it was read to its end"),
            std::string::npos)
      << cat.Err();
  EXPECT_NE(cat.Err().find(" 1 lost"), std::string::npos) << cat.Err();
}

TEST(VelmoraCatFollowState, RefusesAStateFileItDidNotWrite) {
  TempDir dir;
  WriteFile(dir.File("sdk.state"), "something else\n");
  const RunResult r = RunCat(Follow(dir.File("sdk.state"), dir.path()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is not one velmora-cat wrote"), std::string::npos) << r.err;
  const RunResult usage = RunCat({"--state", dir.File("sdk.state"), dir.path()});
  EXPECT_EQ(usage.exitCode, 2);
  EXPECT_NE(usage.err.find("--state needs --follow"), std::string::npos) << usage.err;
}

// Two velmora-log processes write one log with real rotations while the
// follower is killed twenty times at random moments and started again:
// every line comes out at least once, and a line comes out twice only from
// the batch a follower had printed but not yet recorded when it died.
TEST(VelmoraCatFollowState, KilledTwentyTimesLosesNoLine) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string state = dir.File("sdk.state");
  constexpr int kWriters = 2;
  constexpr int kLinesEach = 30000;
  constexpr int kKills = 20;
  std::atomic<bool> written{false};
  std::thread writers([&] {
    std::vector<std::unique_ptr<RunningTool>> tools;
    for (int w = 0; w < kWriters; ++w)
      tools.push_back(
          std::make_unique<RunningTool>(std::vector<std::string>{"-d", logs, "--max-kb", "64", "--keep", "1000"}));
    // About 5 s: some 1 MiB a second in all, a rotation in every second.
    for (int n = 0; n < kLinesEach; n += 100) {
      for (int w = 0; w < kWriters; ++w) {
        std::string block;
        for (int k = n; k < n + 100; ++k) block += Message(w * kLinesEach + k) + "\n";
        tools[static_cast<std::size_t>(w)]->Write(block);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(16000));
    }
    for (auto& tool : tools) {
      tool->CloseInput();
      EXPECT_EQ(tool->Wait(), 0) << tool->Err();
    }
    written = true;
  });

  std::string out;
  std::mt19937 random(20261225);
  for (int kill = 0; kill < kKills; ++kill) {
    RunningCat cat(Follow(state, logs));
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 400));
    cat.Stop(SIGKILL);
    // A kill can cut the output inside a line (a write into the full pipe
    // stops part way); that line was not recorded as printed, so the next
    // follower prints it again whole. The cut part is not a line of output.
    const std::string printed = cat.Out();
    out += printed.substr(0, printed.rfind('\n') + 1);
  }
  writers.join();
  RunningCat last(Follow(state, logs));
  EXPECT_TRUE(Eventually([&] { return Numbers(out + last.Out()).size() >= kWriters * kLinesEach; }));
  EXPECT_EQ(last.Stop(SIGTERM), 0) << last.Err();
  out += last.Out();

  std::vector<int> times(kWriters * kLinesEach, 0);
  for (int n : Numbers(out)) ++times.at(static_cast<std::size_t>(n));
  const auto missing = std::count(times.begin(), times.end(), 0);
  std::size_t doubled = 0;
  for (int t : times) doubled += t > 1 ? static_cast<std::size_t>(t - 1) : 0;
  std::printf("%d kills: %d lines, %zu missing, %zu printed twice\n", kKills, kWriters * kLinesEach,
              static_cast<std::size_t>(missing), doubled);
  EXPECT_EQ(missing, 0);
  // A batch is at most 1 MiB of the files: some 7,000 of these lines.
  EXPECT_LE(doubled, static_cast<std::size_t>(kKills) * 7500);
  EXPECT_GE(Archives(logs).size(), 4u);
}

// A live file that held only its header when the follower first looked,
// then got its lines, was rotated, archived and its rotated file removed
// before the follower listed the directory again: the archive is found by
// the file's first line, and nothing is printed twice.
TEST(VelmoraCatFollowState, KnowsTheArchiveOfAFileItFollowedFromItsHeader) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  const std::string header = std::string(kHeaderStart) + "2024-03-15 09:30:05.000\r\n";
  const auto line = [](int n) {
    return "[2024-03-15 09:30:05.000001:00][INFO][w.cpp:1 W][P=7, T=7][" + Message(n) + "]\r\n";
  };
  const std::string live = logs + "/velmora_sdk.log";
  WriteFile(live, header);
  RunningCat cat({"--follow", logs});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  std::string lines;
  for (int n = 0; n < 10; ++n) lines += line(n);
  WriteFile(dir.File("entry.log"), header + lines);
  ASSERT_EQ(Shell("cd " + Quote(dir.path()) + " && zip -q archive.zip entry.log").exitCode, 0);
  const std::string stem = logs + "/velmora_sdk_20240315093006";
  std::ofstream(live, std::ios::binary | std::ios::app) << lines;
  fs::rename(live, stem + "_old.log");
  fs::rename(dir.File("archive.zip"), stem + ".zip");
  fs::remove(stem + "_old.log");
  WriteFile(live, header + line(10));

  EXPECT_TRUE(cat.WaitForOutput("[" + Message(10) + "]\n", 30)) << cat.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cat.Stop(SIGTERM), 0) << cat.Err();
  EXPECT_EQ(Numbers(cat.Out()), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

}  // namespace state

}  // namespace
}  // namespace velmora::tools::test
