// SPDX-License-Identifier: MIT
// velmora-log as its users run it: options and bad usage, log directories,
// the library's run-time settings it takes, what each kind of input line
// becomes, and stopping by signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

namespace fs = std::filesystem;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

// (input line number, message) of every message line.
using Numbered = std::vector<std::pair<long, std::string>>;

// Skips header lines and keeps the log's order. A long input line that was cut into pieces gives
// several pairs with the same number, so comparing the whole vector checks numbering, order and
// cutting at once.
Numbered NumberedMessages(const std::vector<LogLine>& lines) {
  Numbered out;
  for (const LogLine& l : lines) {
    if (!l.header) out.emplace_back(l.line, l.message);
  }
  return out;
}

// The messages of the input lines, without the library's lines about its
// settings.
std::vector<std::string> InputMessages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) {
    // Input lines are told apart by their file field, "stdin", the name the level and threshold
    // test checks on them. A settings line comes from another source and drops out, so a test can
    // mix settings with input and still compare messages exactly.
    if (!l.header && l.file == "stdin") out.push_back(l.message);
  }
  return out;
}

// The library's lines about its settings, as "LEVEL message".
std::vector<std::string> SettingsLines(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const LogLine& l : lines) {
    // The level goes in front so that an expected text also tells a report from a complaint: "INFO
    // settings changed by ..." against "WARN settings file ...".
    if (!l.header && l.function == "LogSettings") out.push_back(l.level + " " + l.message);
  }
  return out;
}

// A settings file the library takes: the test's own, and nobody else may
// write it.
void WriteSettingsFile(const std::string& path, const std::string& text) {
  { std::ofstream(path, std::ios::binary) << text; }
  // The default of fs::permissions replaces the mode, so the file ends up as 0600 whatever the
  // umask was. The refusal cases build on that exact value: adding others_write gives 0602 and
  // adding group_write gives 0620, the modes quoted in their messages. The stream above is a
  // temporary, so the text is written out and the file closed before this.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Asks the tool itself for its usage text, so the bad-usage test holds no copy that has to follow
// each change of wording. The check is an EXPECT because gtest's ASSERT macros return without a
// value and don't compile in a function that returns one.
std::string UsageText() {
  const RunResult help = RunTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  return help.out;
}

// Both options run in an empty working directory. The default log directory is the relative
// "logs", so a tool that set up its log before looking at these options would leave a trace there.
TEST(VelmoraLogUsage, HelpAndVersionPrintAndCreateNothing) {
  TempDir cwd;
  RunOptions options;
  options.workingDirectory = cwd.path();

  const RunResult version = RunTool({"--version"}, options);
  EXPECT_EQ(version.exitCode, 0);
  // The version macro must expand to a quoted string, as it is joined to its neighbours by the
  // compiler's pasting of adjacent literals.
  EXPECT_EQ(version.out, "velmora-log " VELMORA_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");

  const RunResult help = RunTool({"--help"}, options);
  EXPECT_EQ(help.exitCode, 0);
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // "begins with". The other tests here use the same form for prefixes.
  EXPECT_EQ(help.out.rfind("usage: velmora-log", 0), 0u) << help.out;
  // The list is kept by hand: an option added to the tool is checked for its place in the help
  // once its spelling is added here.
  for (const char* option :
       {"-d, --dir", "-s, --max-kb", "-k, --keep", "--threshold", "--level", "--channel", "--rotate", "--max-age",
        "--durability", "--config", "--env", "--fifo", "-0, --null", "-h, --help", "--version"}) {
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(help.err, "");
  // The short form is held to the exact text of the long one, so the option loop above covers
  // both.
  EXPECT_EQ(RunTool({"-h"}, options).out, help.out);
  EXPECT_TRUE(ListDir(cwd.path()).empty());
}

// Bad usage has its own exit code, 2, where a directory, pipe or settings file name that cannot be
// used gives 1 in the tests further down. The usage text follows the error line here and is absent
// there.
TEST(VelmoraLogUsage, BadUsageExitsWithOneErrorLineAndTheUsage) {
  const std::string usage = UsageText();
  // Short options may be bundled, and the rows pin down how errors name them: "-0x" is read as -0
  // followed by x, so the message says '-x'; "-0k" ends in an option that still lacks its value;
  // "-s0" carries its value glued on and fails on the range instead. Numbers take digits alone: a
  // blank, a sign or a unit gives "is not a number", while a value with too many digits is
  // reported as out of range.
  const struct {
    std::vector<std::string> args;
    const char* error;  // part of the error line
  } cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"-x"}, "unknown option '-x'"},
      {{"-0x"}, "unknown option '-x'"},
      {{"extra"}, "unexpected argument 'extra'"},
      {{"--"}, "unexpected argument '--'"},
      {{"-"}, "unexpected argument '-'"},
      {{"--dir", "logs", "--keep"}, "option --keep needs a value"},
      {{"--dir"}, "option --dir needs a value"},
      {{"-d"}, "option -d needs a value"},
      {{"-0k"}, "option -k needs a value"},
      {{"--dir="}, "--dir: the directory must not be empty"},
      {{"-d", ""}, "-d: the directory must not be empty"},
      {{"--fifo="}, "--fifo: the path must not be empty"},
      {{"--null=yes"}, "option --null takes no value"},
      {{"--help=x"}, "option --help takes no value"},
      {{"--dir", "logs", "--max-kb", "abc"}, "--max-kb: 'abc' is not a number"},
      {{"--max-kb="}, "--max-kb: '' is not a number"},
      {{"--max-kb", "12k"}, "--max-kb: '12k' is not a number"},
      {{"--max-kb", " 5"}, "--max-kb: ' 5' is not a number"},
      {{"--max-kb", "0"}, "--max-kb: 0 is out of range (1..2097151)"},
      {{"--max-kb", "2097152"}, "--max-kb: 2097152 is out of range (1..2097151)"},
      {{"-s0"}, "-s: 0 is out of range (1..2097151)"},
      {{"-s", "1M"}, "-s: '1M' is not a number"},
      {{"--max-kb", "99999999999999999999999"}, "--max-kb: 99999999999999999999999 is out of range"},
      {{"--keep", "-1"}, "--keep: '-1' is not a number"},
      {{"--keep", "0"}, "--keep: 0 is out of range (1..1000000)"},
      {{"--keep", "1000001"}, "--keep: 1000001 is out of range (1..1000000)"},
      {{"-k", "0"}, "-k: 0 is out of range (1..1000000)"},
      {{"--threshold", "4"}, "--threshold: 4 is out of range (0..3)"},
      {{"--threshold", "+1"}, "--threshold: '+1' is not a number"},
      {{"--level", "fatal"}, "--level: 'fatal' is not one of error, warn, info, debug"},
      {{"--level", "INFO"}, "--level: 'INFO' is not one of error, warn, info, debug"},
      {{"--channel", "both"}, "--channel: 'both' is not one of sdk, api"},
      // --rotate and --max-age take the values of the library's settings,
      // and its reasons.
      {{"--rotate"}, "option --rotate needs a value"},
      {{"--rotate="}, "--rotate: no value"},
      {{"--rotate", "weekly"}, "--rotate: 'weekly' is not size, hourly, daily, daily@HH:MM or every <n>m/<n>h"},
      {{"--rotate", "Daily"}, "--rotate: 'Daily' is not size, hourly"},
      {{"--rotate", "daily@24:00"}, "--rotate: 'daily@24:00' is not daily@HH:MM with a time from 00:00 to 23:59"},
      {{"--rotate", "daily@2:30"}, "--rotate: 'daily@2:30' is not daily@HH:MM"},
      {{"--rotate", "every 7m"}, "--rotate: 'every 7m' is not an interval that divides a day evenly, from 1m to 24h"},
      {{"--rotate", "every 48h"}, "--rotate: 'every 48h' is not an interval that divides a day evenly"},
      {{"--rotate", "every 0m"}, "--rotate: 'every 0m' is not an interval that divides a day evenly"},
      {{"--rotate", "every6h"}, "--rotate: 'every6h' is not size, hourly"},
      {{"--rotate", "every 6 h"}, "--rotate: 'every 6 h' is not an interval"},
      // One option gives one setting: nothing can ride along with it.
      {{"--rotate", "daily;level=off"}, "--rotate: 'daily;level=off' is not one value (';' separates settings)"},
      {{"--rotate", "daily;"}, "--rotate: 'daily;' is not one value"},
      {{"--max-age"}, "option --max-age needs a value"},
      {{"--max-age="}, "--max-age: no value"},
      {{"--max-age", "14"}, "--max-age: '14' is not an age from 1 to 2147483647 in m, h or d (30m, 12h, 7d)"},
      {{"--max-age", "0d"}, "--max-age: '0d' is not an age from 1 to 2147483647"},
      {{"--max-age", "2w"}, "--max-age: '2w' is not an age"},
      {{"--max-age", "-1d"}, "--max-age: '-1d' is not an age"},
      {{"--max-age", "7 d"}, "--max-age: '7 d' is not an age"},
      {{"--max-age", "2147483648m"}, "--max-age: '2147483648m' is not an age"},
      {{"--max-age", "7d;keep=1"}, "--max-age: '7d;keep=1' is not one value"},
      {{"--durability"}, "option --durability needs a value"},
      {{"--durability="}, "--durability: no value"},
      {{"--durability", "full"}, "--durability: 'full' is not kernel or disk"},
      {{"--durability", "Disk"}, "--durability: 'Disk' is not kernel or disk"},
      {{"--durability", "sync"}, "--durability: 'sync' is not kernel or disk"},
      {{"--durability", "disk;level=off"}, "--durability: 'disk;level=off' is not one value"},
      // They are checked once the other options are read, in the order given.
      {{"--max-age", "14d", "--rotate", "weekly"}, "--rotate: 'weekly' is not"},
      {{"--max-age", "2w", "--rotate", "weekly"}, "--max-age: '2w' is not an age"},
      {{"--rotate", "weekly", "--keep", "0"}, "--keep: 0 is out of range"},
      {{"--durability", "1", "--rotate", "daily"}, "--durability: '1' is not kernel or disk"},
      {{"--rotate", "daily", "--durability", "disk", "--durability", "always"}, "--durability: 'always' is not"},
      {{"--durability", "full", "--keep", "0"}, "--keep: 0 is out of range"},
      {{"--config"}, "option --config needs a value"},
      {{"--config="}, "--config: the path must not be empty"},
      {{"--env=1"}, "option --env takes no value"},
      // The first error ends the parsing: nothing after it runs.
      {{"--keep", "0", "--help"}, "--keep: 0 is out of range"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE("velmora-log" + shown);
    // A fresh directory for each case, so that something created by one bad command line is
    // reported under that command line's trace.
    TempDir cwd;
    RunOptions options;
    options.workingDirectory = cwd.path();
    const RunResult r = RunTool(c.args, options);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const std::size_t firstLineEnd = r.err.find('\n');
    // Has to stop the test here: find's npos plus 1 wraps round to 0, and the comparison further
    // down would then take the whole output for the usage text.
    ASSERT_NE(firstLineEnd, std::string::npos) << r.err;
    const std::string errorLine = r.err.substr(0, firstLineEnd);
    EXPECT_EQ(errorLine.rfind("velmora-log: ", 0), 0u) << errorLine;
    EXPECT_NE(errorLine.find(c.error), std::string::npos) << errorLine;
    // Everything after the first line must equal the usage, byte for byte, so a second error line
    // or trailing output fails too.
    EXPECT_EQ(r.err.substr(firstLineEnd + 1), usage);
    EXPECT_TRUE(ListDir(cwd.path()).empty()) << "bad usage created something";
  }
}

// These failures come from the file system or the name, not from the command line, and so exit
// with 1 and a single line. The table holds the start and the end of that line apart, because the
// path between them changes from run to run.
TEST(VelmoraLogDirectory, ReportsDirectoryItCannotUse) {
  TempDir root;
  const std::string file = root.File("plain-file");
  { std::ofstream(file) << "not a directory"; }
  fs::create_directory(root.File("velmora_api.log"));  // a directory where the api log would go

  const struct {
    std::vector<std::string> args;
    const char* error;
    const char* reason;  // how the line ends
  } cases[] = {
      {{"--dir", file + "/logs"}, "cannot create log directory", "': Not a directory"},
      {{"--dir", file + "/a/b"}, "cannot create log directory", "/a/b': Not a directory"},
      {{"--dir", file}, "cannot use log directory", "': not a directory"},
      {{"--dir", root.path() + "/" + std::string(230, 'd')},
       "its path has",
       "leave room for the names of rotated files"},
      {{"--dir", root.path() + "/back\\slash"},
       "cannot use log directory",
       "the library reads '\\' as a path separator"},
      {{"--dir", root.path(), "--channel", "api"}, "cannot write to log file", "/velmora_api.log': is a directory"},
      {{"--dir", root.path() + "/bad\xFF"}, "cannot use log directory", "not valid in the locale's encoding"},
  };
  for (const auto& c : cases) {
    // The second argument is the directory in each row, which names the case in a failure. A new
    // row has to keep --dir first.
    SCOPED_TRACE(c.args[1]);
    RunOptions options = WithInput("a line\n");
    // With a UTF-8 locale the byte 0xFF cannot be part of a valid name, so the last row is refused
    // for its encoding whatever locale the tests are started in.
    options.environment = {{"LC_ALL", "C.UTF-8"}};
    const RunResult r = RunTool(c.args, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("velmora-log: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    const std::string end = c.reason + std::string("\n");
    // The size is compared first because the subtraction is unsigned: for an error text shorter
    // than the expected end it would wrap to a huge position, and compare would throw.
    EXPECT_TRUE(r.err.size() >= end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0) << r.err;
    // The first line feed must be the last byte. That rules out both a second message and the
    // usage text.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
  }
  // The two names are the ones the test made itself, so no refused run left a directory behind,
  // such as the one of 230 letters or the one with the backslash.
  EXPECT_EQ(ListDir(root.path()), (std::vector<std::string>{"plain-file", "velmora_api.log"}));
}

TEST(VelmoraLogDirectory, ReportsDirectoryOrLogFileWithoutWritePermission) {
  // The case that binds root too, a directory where the log file would go,
  // is among those of ReportsDirectoryItCannotUse.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir root;
  const std::string locked = root.File("locked");
  fs::create_directory(locked);
  // The owner may still list and enter the directory but not create anything in it, so write
  // permission is the one thing missing and the message has to be about that.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string readOnly = root.File("read-only");
  fs::create_directory(readOnly);
  { std::ofstream(readOnly + "/velmora_sdk.log") << "kept\n"; }
  // The directory itself stays writable here. A tool that tested just the directory would go on
  // and find out too late that the existing log file cannot be opened for writing.
  fs::permissions(readOnly + "/velmora_sdk.log", fs::perms::owner_read | fs::perms::group_read);
  const struct {
    std::string directory;
    const char* error;
    const char* named;  // how the name in the message ends
  } cases[] = {
      {locked, "cannot write to log directory '", "/locked"},
      // Missing directories under it: found before anything is made.
      {locked + "/sub/logs", "cannot create log directory '", "/locked/sub/logs"},
      {readOnly, "cannot write to log file '", "/read-only/velmora_sdk.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    const RunResult r = RunTool({"--dir", c.directory}, WithInput("a line\n"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(std::string("velmora-log: ") + c.error, 0), 0u) << r.err;
    const std::string end = c.named + std::string("': Permission denied\n");
    EXPECT_TRUE(r.err.size() >= end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0) << r.err;
  }
  // Removing entries from a directory needs write permission in it. Giving the owner all rights
  // back allows the directory to be cleared should a run have left something inside.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_TRUE(ListDir(locked).empty());
  EXPECT_EQ(ListDir(readOnly), std::vector<std::string>{"velmora_sdk.log"});
  // The old log must come through with its content: a refused run may neither truncate the file
  // nor move it aside to start a new one.
  EXPECT_EQ(ReadFile(readOnly + "/velmora_sdk.log"), "kept\n");
}

TEST(VelmoraLogDirectory, CreatesNothingUntilTheFirstInputArrives) {
  // The plain file lives in a directory of its own, apart from each case's working directory, so
  // it doesn't show up in the listings compared below.
  TempDir root;
  { std::ofstream(root.File("plain-file")) << "text"; }
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* error;              // part of the one line on standard error; null: none
    std::vector<std::string> left;  // what the working directory holds afterwards
  } cases[] = {
      {"a named pipe that does not exist",
       {"--fifo", root.File("missing/fifo")},
       "stdin line\n",
       1,
       "cannot open named pipe",
       {}},
      {"a named pipe that is a plain file", {"--fifo", root.File("plain-file")}, "", 1, "not a named pipe", {}},
      {"the same, with a directory to make",
       {"--fifo", root.File("plain-file"), "-d", "a/b"},
       "",
       1,
       "not a named pipe",
       {}},
      // What `find ... -print0 | velmora-log -0` gets when find fails.
      {"no input", {"-0", "-d", "inventory"}, "", 0, nullptr, {}},
      {"no input, with the settings the library writes lines about",
       {"--rotate", "daily", "--max-age", "7d", "--durability", "disk"},
       "",
       0,
       nullptr,
       {}},
      // Input has come: the directory is made, though the empty line gives
      // the library nothing to write.
      {"an empty line", {}, "\n", 0, nullptr, {"logs"}},
  };
  // Each case runs in an empty working directory, and what is found there afterwards tells when
  // the tool made its log directory. Rows that fail, and rows whose input is empty, must leave
  // nothing, even with -d or settings given; an exit code of 0 alone would not show this.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    RunOptions options = WithInput(c.input);
    options.workingDirectory = cwd.path();
    const RunResult r = RunTool(c.args, options);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.error == nullptr) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
    }
    EXPECT_EQ(ListDir(cwd.path()), c.left);
    if (!c.left.empty()) {
      // A single line feed is input, so the directory appears, but an empty line brings no message
      // and the log file is not even opened: not so much as a header line is left.
      EXPECT_TRUE(ListDir(cwd.File(c.left[0])).empty());
    }
  }
}

TEST(VelmoraLogDirectory, PlacesTheLogWhereTheDirectoryNamesIt) {
  // The row "a/missing/../c" expects a/c although "missing" does not exist, so the ".." has to be
  // resolved in the text of the path. Left to the file system, the lookup would fail at the
  // missing part. "-dglued" shows that a short option takes its value without a blank.
  const struct {
    std::vector<std::string> args;
    const char* expected;  // the log file, relative to the working directory
  } cases[] = {
      {{}, "logs/velmora_sdk.log"},
      {{"--dir", "out"}, "out/velmora_sdk.log"},
      {{"--dir=./a/b/"}, "a/b/velmora_sdk.log"},
      {{"--dir", "a/missing/../c"}, "a/c/velmora_sdk.log"},
      {{"-d", "short"}, "short/velmora_sdk.log"},
      {{"-dglued"}, "glued/velmora_sdk.log"},
      {{"--dir", "sub", "--channel", "api"}, "sub/velmora_api.log"},
      {{"--dir", "k\xC3\xB6ln"}, "k\xC3\xB6ln/velmora_sdk.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    TempDir cwd;
    RunOptions options;
    options.workingDirectory = cwd.path();
    options.input = "hello\n";
    options.environment = {{"LC_ALL", "C.UTF-8"}};
    const RunResult r = RunTool(c.args, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string log = cwd.File(c.expected);
    EXPECT_EQ(Messages(ParseLog(ReadFile(log))), std::vector<std::string>{"hello"}) << log;
    // The log is the only file anywhere below the working directory.
    int files = 0;
    // is_regular_file gives a bool that counts as 0 or 1, so directories on the way are passed
    // over and a second log, in "logs" for instance, would make the sum 2.
    for (const auto& entry : fs::recursive_directory_iterator(cwd.path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
  }
  // The names in the table are relative. An absolute one must be used as it stands and not be
  // joined to the working directory.
  TempDir absolute;
  ASSERT_EQ(RunTool({"--dir", absolute.File("x")}, WithInput("abs\n")).exitCode, 0);
  EXPECT_EQ(Messages(ParseLog(ReadFile(absolute.File("x/velmora_sdk.log")))), std::vector<std::string>{"abs"});
}

TEST(VelmoraLogDirectory, TakesTheDirectoryNameInTheLocalesEncoding) {
  // "k\xF6ln" is "köln" in CP1252, and not UTF-8.
  TempDir root;
  RunOptions options = WithInput("hello\n");
  // LOCPATH makes the C library look for its locales in the given directory, so the CP1252 locale
  // need not be installed on the machine. LSAN_OPTIONS matters in builds with LeakSanitizer and
  // names the leaks it is to pass over.
  options.environment = {{"LOCPATH", VELMORA_LOCALE_DIR},
                         {"LC_ALL", "en_US.CP1252"},
                         {"LSAN_OPTIONS", "suppressions=" VELMORA_LSAN_SUPPRESSIONS}};
  const RunResult r = RunTool({"--dir", root.File("k\xF6ln")}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The name on disk must have the same single byte 0xF6 that was passed in. Had the tool stored
  // the name as UTF-8, the listing would show the two bytes 0xC3 0xB6 in its place. In the literal
  // the escape ends at F6 because 'l' is no hex digit.
  EXPECT_EQ(ListDir(root.path()), std::vector<std::string>{"k\xF6ln"});
  EXPECT_EQ(Messages(ParseLog(ReadFile(root.File("k\xF6ln/velmora_sdk.log")))), std::vector<std::string>{"hello"});
}

TEST(VelmoraLogOptions, LevelThresholdAndChannelFilterAsTheLibraryDoes) {
  // The rows fix how names and numbers go together: error passes threshold 0 where the default
  // info does not, and info passes 2 where debug does not. Without --threshold even debug is
  // written. A message is dropped when its level ranks above the threshold.
  const struct {
    std::vector<std::string> args;
    const char* file;   // the log that must exist
    const char* level;  // level name of the lines; null: no message line
  } cases[] = {
      {{}, "velmora_sdk.log", "INFO"},
      {{"--level", "error", "--threshold", "0"}, "velmora_sdk.log", "ERROR"},
      {{"--level=warn", "--channel=api"}, "velmora_api.log", "WARN"},
      {{"--level", "debug"}, "velmora_sdk.log", "DEBUG"},
      {{"--channel", "api", "--level", "info", "--threshold", "2"}, "velmora_api.log", "INFO"},
      // Above the threshold: the library opens the file (header) and drops
      // the messages.
      {{"--level", "debug", "--threshold", "2"}, "velmora_sdk.log", nullptr},
      {{"--threshold", "0"}, "velmora_sdk.log", nullptr},
      // Later options win.
      {{"--level", "error", "--level", "warn"}, "velmora_sdk.log", "WARN"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE("velmora-log" + shown);
    TempDir dir;
    std::vector<std::string> args = {"--dir", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunTool(args, WithInput("one\ntwo\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole listing is compared, so the input must go to the log of the chosen channel and the
    // other channel's file must not be created.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{c.file});
    const std::vector<LogLine> lines = ParseLog(ReadFile(dir.File(c.file)));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].header);
    if (c.level == nullptr) {
      EXPECT_EQ(lines.size(), 1u);
      continue;
    }
    // One header line and the two input lines. The header takes index 0, which is why the index in
    // the loop is also the expected input line number.
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].level, c.level);
      EXPECT_EQ(lines[i].file, "stdin");
      EXPECT_EQ(lines[i].function, "velmora-log");
      EXPECT_EQ(lines[i].line, static_cast<long>(i));
      EXPECT_EQ(lines[i].tag, "");
      // On Linux the thread id of a process's first thread equals its process id, so equal values
      // mean the line was logged from the main thread.
      EXPECT_EQ(lines[i].pid, lines[i].tid) << "one thread logs";
    }
    EXPECT_EQ(NumberedMessages(lines), (Numbered{{1, "one"}, {2, "two"}}));
  }
}

// The note shows each setting in force, the durability too, whose effect
// (a sync after each line) cannot be seen in the files.
TEST(VelmoraLogSettings, RotateMaxAgeAndDurabilityTakeTheValuesOfTheSettingsLanguage) {
  // The expected notes show values in their simplest form, not as typed: "every 60m" becomes
  // hourly, "every 24h" daily, 120m becomes 2h and 48h becomes 2d. 2147483647m stays in minutes
  // because it is no multiple of 60. Settings are named in a fixed order (rotate, max_age,
  // durability) whatever the order of the options, and --keep gives no entry at all.
  const struct {
    std::vector<std::string> args;
    const char* change;  // what the library's INFO line says changed
  } cases[] = {
      {{"--rotate", "size"}, "rotate: unset -> size"},
      {{"--rotate", "hourly"}, "rotate: unset -> hourly"},
      {{"--rotate=every 60m"}, "rotate: unset -> hourly"},
      {{"--rotate", "daily"}, "rotate: unset -> daily"},
      {{"--rotate", "every 24h"}, "rotate: unset -> daily"},
      {{"--rotate", "daily@02:30"}, "rotate: unset -> daily@02:30"},
      {{"--rotate", "daily@00:00"}, "rotate: unset -> daily"},
      {{"--rotate", "every 90m"}, "rotate: unset -> every 90m"},
      {{"--rotate", "every\t6h"}, "rotate: unset -> every 6h"},
      {{"--rotate", " every  30m "}, "rotate: unset -> every 30m"},
      {{"--max-age", "30m"}, "max_age: unset -> 30m"},
      {{"--max-age=120m"}, "max_age: unset -> 2h"},
      {{"--max-age", "48h"}, "max_age: unset -> 2d"},
      {{"--max-age", "14d"}, "max_age: unset -> 14d"},
      {{"--max-age", "2147483647m"}, "max_age: unset -> 2147483647m"},
      {{"--rotate", "daily", "--max-age", "14d", "--keep", "1000"}, "rotate: unset -> daily, max_age: unset -> 14d"},
      {{"--max-age", "7d", "--rotate", "hourly"}, "rotate: unset -> hourly, max_age: unset -> 7d"},
      {{"--durability", "disk"}, "durability: unset -> disk"},
      {{"--durability=kernel"}, "durability: unset -> kernel"},
      {{"--durability", " disk "}, "durability: unset -> disk"},
      {{"--durability", "disk", "--max-age", "7d"}, "max_age: unset -> 7d, durability: unset -> disk"},
      // The last one given counts.
      {{"--rotate", "hourly", "--max-age", "1d", "--rotate", "daily"}, "rotate: unset -> daily, max_age: unset -> 1d"},
      {{"--durability", "disk", "--durability", "kernel"}, "durability: unset -> kernel"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " '" + a + "'";
    SCOPED_TRACE("velmora-log" + shown);
    TempDir dir;
    std::vector<std::string> args = {"--dir", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunTool(args, WithInput("one\ntwo\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<LogLine> lines = ParseLog(ReadFile(dir.File("velmora_sdk.log")));
    // One line for all of them: they reach the library in one call.
    EXPECT_EQ(SettingsLines(lines),
              std::vector<std::string>{std::string("INFO settings changed by Configure: ") + c.change});
    EXPECT_EQ(InputMessages(lines), (std::vector<std::string>{"one", "two"}));
  }

  // The library's lines about its settings go to the sdk log whatever
  // channel the input goes to.
  TempDir dir;
  // Two files are expected although one channel was chosen: the note alone brings the sdk log into
  // being. The channel rows of the earlier test set none of these settings and find a single file.
  const RunResult r = RunTool({"--dir", dir.path(), "--channel", "api", "--max-age", "12h"}, WithInput("one\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"velmora_api.log", "velmora_sdk.log"}));
  EXPECT_EQ(SettingsLines(ParseLog(ReadFile(dir.File("velmora_sdk.log")))),
            std::vector<std::string>{"INFO settings changed by Configure: max_age: unset -> 12h"});
  EXPECT_EQ(InputMessages(ParseLog(ReadFile(dir.File("velmora_api.log")))), std::vector<std::string>{"one"});
}

// Each row gives the same key to two sources, or to one source but not the other, and looks at two
// results: whether info lines get through and what the library noted. In the row "--env over the
// file" the file sets debug and the variable error, so the lines are dropped and the note reads
// "debug -> error".
TEST(VelmoraLogSettings, TheFileGoesOverTheOptionsAndTheEnvironmentOverBoth) {
  // The input is logged at info; whether its lines are written shows the
  // level in force.
  const struct {
    const char* name;
    std::vector<std::string> args;  // --dir, and --config when there is a file, come first
    const char* file;               // the settings file; null: no --config
    const char* environment;        // VELMORA_LOG; null: not set
    bool written;                   // whether the input lines are written
    const char* note;               // part of the library's line about it; null: no such line at all
  } cases[] = {
      {"the file's level over --threshold",
       {"--threshold", "0"},
       "level = info\n",
       nullptr,
       true,
       "INFO settings changed by settings file SETTINGS: sdk.level: unset -> info, api.level: unset -> info"},
      {"the file's channel key", {}, "# quiet\nsdk.level = warn\n", nullptr, false, "sdk.level: unset -> warn"},
      {"a key of the other channel", {}, "api.level = error\n", nullptr, true, "api.level: unset -> error"},
      {"a key the file does not give keeps the option's value",
       {"--threshold", "0"},
       "keep = 4\n",
       nullptr,
       false,
       "INFO settings changed by settings file SETTINGS: sdk.keep: unset -> 4, api.keep: unset -> 4"},
      {"a bad line is reported and left out",
       {"--threshold", "0"},
       "level = loud\nmax_kb = 64\n",
       nullptr,
       false,
       "WARN settings file SETTINGS: line 1: level: 'loud' is not error, warn, info, debug, off"},
      {"the file's rotate over --rotate",
       {"--rotate", "hourly"},
       "rotate = daily@03:00\n",
       nullptr,
       true,
       "INFO settings changed by settings file SETTINGS: rotate: hourly -> daily@03:00"},
      {"the file's durability over --durability",
       {"--durability", "disk"},
       "durability = kernel\n",
       nullptr,
       true,
       "INFO settings changed by settings file SETTINGS: durability: disk -> kernel"},
      {"a bad durability in the file is reported and changes nothing",
       {"--durability", "disk"},
       "durability = off\n",
       nullptr,
       true,
       "WARN settings file SETTINGS: line 1: durability: 'off' is not kernel or disk; the value it gave before stays"},
      {"level = off writes nothing, not even the settings lines", {}, "level = off\n", nullptr, false, nullptr},
      {"VELMORA_LOG is not read without --env", {"--threshold", "2"}, nullptr, "level=off", true, nullptr},
      {"--env over the options",
       {"--threshold", "0", "--env"},
       nullptr,
       "level=info",
       true,
       "INFO settings changed by settings in VELMORA_LOG: sdk.level: unset -> info"},
      {"--env over the file",
       {"--env"},
       "level = debug\n",
       "level=error",
       false,
       "INFO settings changed by settings in VELMORA_LOG: sdk.level: debug -> error"},
      {"--env's durability over the file's and the option's",
       {"--durability", "kernel", "--env"},
       "durability = kernel\n",
       "durability=disk",
       true,
       "INFO settings changed by settings in VELMORA_LOG: durability: kernel -> disk"},
      {"a key VELMORA_LOG does not give keeps the file's",
       {"--threshold", "0", "--env"},
       "level = info\n",
       "keep=4",
       true,
       "sdk.level: unset -> info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The settings file sits beside the log directory, not in it, so its path and the logs cannot
    // collide.
    const std::string settings = dir.File("log.conf");
    std::vector<std::string> args = {"--dir", dir.File("logs")};
    if (c.file != nullptr) {
      WriteSettingsFile(settings, c.file);
      // The file comes before the case's own options on the command line. That it still wins over
      // them shows that the source decides and not the position.
      args.insert(args.end(), {"--config", settings});
    }
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions options = WithInput("one\ntwo\n");
    if (c.environment != nullptr) options.environment = {{"VELMORA_LOG", c.environment}};
    const RunResult r = RunTool(args, options);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<LogLine> lines = ParseLog(ReadFile(dir.File("logs/velmora_sdk.log")));
    const std::vector<std::string> written = {"one", "two"};
    EXPECT_EQ(InputMessages(lines), c.written ? written : std::vector<std::string>{});
    const std::vector<std::string> notes = SettingsLines(lines);
    // A null note stands for no settings line at all, either because level = off silences those
    // too or because the variable was not read and nothing changed.
    if (c.note == nullptr) {
      EXPECT_EQ(notes, std::vector<std::string>{});
      continue;
    }
    std::string note = c.note;
    // The path of the temporary directory is not known when the table is written, so the 8 letters
    // of SETTINGS stand in for it and are replaced here. The search minds case: "settings file" in
    // the same text stays as it is.
    if (const std::size_t at = note.find("SETTINGS"); at != std::string::npos) note.replace(at, 8, settings);
    // One match among the notes is enough, since a run may write several: with --durability disk
    // the options give a line of their own before the file's "disk -> kernel".
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [&note](const std::string& n) { return n.find(note) != std::string::npos; }))
        << "no line holds: " << note;
  }
}

// A settings file that is refused does not stop the tool: it warns on standard error, exits 0 and
// logs the input under its options. Since each readable file here says level = off, input lines in
// the log prove that its content was not used.
TEST(VelmoraLogSettings, ASettingsFileThatCannotBeTakenIsReportedAndTheOptionsApply) {
  TempDir root;
  // Each of them would silence the log if it were taken.
  const std::string silent = "level = off\n";
  WriteSettingsFile(root.File("good.conf"), silent);
  WriteSettingsFile(root.File("others.conf"), silent);
  fs::permissions(root.File("others.conf"), fs::perms::others_write, fs::perm_options::add);
  WriteSettingsFile(root.File("group.conf"), silent);
  fs::permissions(root.File("group.conf"), fs::perms::group_write, fs::perm_options::add);
  // The target is a file the library does take, as the end of this test shows, so the refusal can
  // be for nothing but the link.
  fs::create_symlink(root.File("good.conf"), root.File("link.conf"));
  fs::create_directory(root.File("dir.conf"));
  // Mode 0600 would pass the check for other writers, which leaves the kind of file as the reason
  // to refuse it.
  ASSERT_EQ(::mkfifo(root.File("fifo.conf").c_str(), 0600), 0);

  struct Case {
    std::string name;  // in the directory
    std::string why;   // what the library's WARN line says
  };
  // A vector and not a fixed array, because the case of a file owned by someone else can be set up
  // by root alone and is added below.
  std::vector<Case> cases = {
      {"missing.conf", "not found"},
      {"others.conf", "ignored, others than its owner may write it (mode 0602)"},
      {"group.conf", "ignored, others than its owner may write it (mode 0620)"},
      {"link.conf", "ignored, it is a symbolic link"},
      {"dir.conf", "ignored, it is not a regular file"},
      // Opened without waiting for a writer.
      {"fifo.conf", "ignored, it is not a regular file"},
  };
  if (::geteuid() == 0) {
    // Only root can give a file away.
    WriteSettingsFile(root.File("foreign.conf"), silent);
    // The owner's number comes back in the expected message, so the two must be changed together.
    // The mode is still 0600, which leaves ownership as the reason.
    ASSERT_EQ(::chown(root.File("foreign.conf").c_str(), 65534, 65534), 0);
    cases.push_back({"foreign.conf", "ignored, it is owned by user 65534, neither this process's user (0) nor root"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string settings = root.File(c.name);
    const RunResult r = RunTool({"--dir", dir.path(), "--config", settings}, WithInput("one\ntwo\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "velmora-log: settings file '" + settings +
                         "' not read (velmora_sdk.log says why); it is followed and taken once it can be read\n");
    const std::vector<LogLine> lines = ParseLog(ReadFile(dir.File("velmora_sdk.log")));
    // The vector must hold this one line, so a file that was refused and yet changed a setting
    // would show up as a second, INFO line.
    EXPECT_EQ(SettingsLines(lines), std::vector<std::string>{"WARN settings file " + settings + ": " + c.why +
                                                             "; the settings it gave before stay"});
    EXPECT_EQ(InputMessages(lines), (std::vector<std::string>{"one", "two"}));
  }

  // The same file in a form it can be taken in.
  TempDir dir;
  // The counterpart to the cases above: the same text in an acceptable file does silence the log.
  // Without this run, the input lines found above could just as well mean that level = off has no
  // effect.
  const RunResult r = RunTool({"--dir", dir.path(), "--config", root.File("good.conf")}, WithInput("one\ntwo\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ParseLog(ReadFile(dir.File("velmora_sdk.log"))).size(), 1u) << "only the header line";
}

TEST(VelmoraLogSettings, ASettingsFileNameNotValidInTheLocalesEncodingIsAnError) {
  TempDir root;
  RunOptions options = WithInput("a line\n");
  options.environment = {{"LC_ALL", "C.UTF-8"}};
  // Unlike a settings file that is merely missing, a name that cannot be decoded ends the run with
  // exit code 1. The empty listing afterwards shows that this is settled before the log directory
  // is made, even though there is input waiting.
  const RunResult r = RunTool({"--dir", root.File("logs"), "--config", root.File("bad\xFF.conf")}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "velmora-log: cannot use settings file '" + root.File("bad\xFF.conf") +
                       "': the name is not valid in the locale's encoding\n");
  EXPECT_TRUE(ListDir(root.path()).empty());
}

TEST(VelmoraLogInput, EachInputLineBecomesWhatTheLibraryMakesOfIt) {
  using namespace std::string_literals;
  // A piece of a line holds at most 3000 bytes, so this string fills one exactly. 3000 bytes give
  // one message, and 10000 give three full ones and a rest of 1000, all with the input line's
  // number 1.
  const std::string x3000(3000, 'x');
  // One CR is dropped before a line feed or at the end of the input: "two\r\r\n" keeps one of its
  // two, and a CR inside a line stays. A NUL cuts its own piece and not the whole line: 3000
  // letters followed by "b", NUL and more give a full message and then "b". A line that begins
  // with NUL still writes an empty message, where an empty line writes none. The s suffix is
  // needed to carry the bytes after a NUL into the string.
  const struct {
    const char* name;
    std::string input;
    Numbered expected;
  } cases[] = {
      {"plain lines", "alpha\nbeta\n", {{1, "alpha"}, {2, "beta"}}},
      {"no input", "", {}},
      {"empty lines write nothing but count", "a\n\n\nb\n", {{1, "a"}, {4, "b"}}},
      {"last line without line end", "a\nlast", {{1, "a"}, {2, "last"}}},
      {"CR LF line ends", "dos\r\nmid\rdle\r\ntwo\r\r\nend\r", {{1, "dos"}, {2, "mid\rdle"}, {3, "two\r"}, {4, "end"}}},
      {"a NUL ends the text of its piece", "ab\0cd\n\0ef\nafter\n"s, {{1, "ab"}, {2, ""}, {3, "after"}}},
      {"NUL in the second piece",
       std::string(3000, 'a') + "b\0c"s + std::string(2000, 'd') + "\n",
       {{1, std::string(3000, 'a')}, {1, "b"}}},
      {"invalid UTF-8 passes unchanged",
       "\xFF\xFE \xC0\xAF \xED\xA0\x80 \xE2\x82\n",
       {{1, "\xFF\xFE \xC0\xAF \xED\xA0\x80 \xE2\x82"}}},
      {"a line of 10000 bytes gives four lines",
       std::string(10000, 'x') + "\n",
       {{1, x3000}, {1, x3000}, {1, x3000}, {1, std::string(1000, 'x')}}},
      {"exactly 3000 bytes give one line", x3000 + "\r\n", {{1, x3000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const RunResult r = RunTool({"--dir", dir.path()}, WithInput(c.input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string text = ReadFile(dir.File("velmora_sdk.log"));
    const std::vector<LogLine> lines = ParseLog(text);
    if (c.expected.empty()) {
      // Without input there is no log file at all, not one that holds just a header line, so an
      // empty expectation is checked by the file's absence.
      EXPECT_FALSE(fs::exists(dir.File("velmora_sdk.log")));
      continue;
    }
    EXPECT_EQ(NumberedMessages(lines), c.expected);
  }
}

TEST(VelmoraLogInput, WithNullEveryNulEndsALineAndEveryOtherByteIsKept) {
  using namespace std::string_literals;
  // What `find -print0` gives: names with blanks and line feeds.
  std::string paths;
  Numbered everyPath;
  // Each name contains a line feed, so a tool that still split there would give two messages per
  // name and numbers up to twice as high. Comparing number and text for the full list also catches
  // a name lost or cut anywhere in the input.
  for (int i = 1; i <= 1723; ++i) {
    const std::string path = "./dir " + std::to_string(i % 7) + "/name\nwith a line feed " + std::to_string(i);
    // The NUL is added as a char. Written as the literal "\0" it would be taken for an empty C
    // string and add nothing.
    paths += path + '\0';
    everyPath.emplace_back(i, path);
  }
  const std::string x3000(3000, 'x');
  const struct {
    const char* name;
    // Each row ends with the directory option, bundled as in "-0d" or on its own, so that the path
    // appended in the loop becomes its value.
    std::vector<std::string> args;  // the directory follows them
    std::string input;
    Numbered expected;
  } cases[] = {
      {"LF and CR stay in the line",
       {"--null", "--dir"},
       "a b\0c\nd\0dos\r\0"s,
       {{1, "a b"}, {2, "c\nd"}, {3, "dos\r"}}},
      {"empty lines count, the last needs no NUL", {"-0d"}, "a\0\0b"s, {{1, "a"}, {3, "b"}}},
      {"a long line is cut into pieces",
       {"-0", "-d"},
       std::string(6005, 'x') + '\0',
       {{1, x3000}, {1, x3000}, {1, "xxxxx"}}},
      {"every path of find -print0", {"-0", "--dir"}, paths, everyPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.push_back(dir.path());
    const RunResult r = RunTool(args, WithInput(c.input));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(NumberedMessages(ParseLog(ReadFile(dir.File("velmora_sdk.log")))), c.expected);
  }
}

TEST(VelmoraLogInput, LineLongerThanItsReadBufferIsCutAtTheSamePlaces) {
  // 351 pieces: longer than the tool holds in memory at once, with the CR of
  // its CR LF at a piece boundary.
  std::string input;
  // The letter changes with each piece and repeats after 26, so neighbours differ. A cut in the
  // wrong place gives a message of mixed letters, and a piece lost or written twice puts the
  // letters after it out of step.
  for (int piece = 0; piece < 351; ++piece) input += std::string(3000, static_cast<char>('a' + piece % 26));
  // The text is 351 * 3000 = 1053000 bytes long, so the CR is the first byte after a full piece.
  // It has to be seen as part of the line end: logged as text, it would make a piece of its own
  // and a 353rd message.
  input += "\r\nnext\n";
  TempDir dir;
  const RunResult r = RunTool({"--dir", dir.path()}, WithInput(input));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Numbered got = NumberedMessages(ParseLog(ReadFile(dir.File("velmora_sdk.log"))));
  ASSERT_EQ(got.size(), 352u);
  for (int piece = 0; piece < 351; ++piece) {
    ASSERT_EQ(got[piece], (std::pair<long, std::string>{1, std::string(3000, static_cast<char>('a' + piece % 26))}))
        << "piece " << piece;
  }
  EXPECT_EQ(got[351], (std::pair<long, std::string>{2, "next"}));
}

// The parameter is the signal number, so each test below runs once for each stop signal and both
// must lead to the same clean end.
class VelmoraLogSignals : public ::testing::TestWithParam<int> {};

TEST_P(VelmoraLogSignals, StopSignalWhileWaitingLogsEverythingReadAndExitsZero) {
  TempDir dir;
  // Its input stays open for the whole test. The tool therefore sees no end of input and can be
  // brought to stop by the signal alone.
  RunningTool tool({"--dir", dir.path()});
  std::string burst;
  std::vector<std::string> expected;
  for (int i = 1; i <= 50; ++i) {
    expected.push_back("line " + std::to_string(i));
    burst += expected.back() + "\n";
  }
  // One write of less than a pipe's atomic size: once line 50 is in the file
  // the partial line after it has been read too, and the tool is waiting.
  burst += "partial, no line end";
  expected.push_back("partial, no line end");
  // POSIX lets a pipe write of up to PIPE_BUF bytes arrive in one piece. The burst is 391 bytes of
  // numbered lines plus 20 of the partial one, 411 in all, which is below even the smallest
  // PIPE_BUF allowed, 512.
  ASSERT_LT(burst.size(), static_cast<std::size_t>(PIPE_BUF));
  tool.Write(burst);

  const std::string log = dir.File("velmora_sdk.log");
  // Polls for up to about 20 seconds (2000 times 10 ms). The brackets tie the search to a whole
  // message as the log prints it.
  for (int tries = 0; tries < 2000 && ReadFile(log).find("[line 50]") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadFile(log).find("[line 50]"), std::string::npos) << "the tool logged nothing";

  tool.Signal(GetParam());
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), "");
  // The expected list ends with the partial line: text that was read but not yet ended by a line
  // feed is logged on the way out and not thrown away.
  EXPECT_EQ(Messages(ParseLog(ReadFile(log))), expected);
}

TEST_P(VelmoraLogSignals, StopSignalWhileInputStreamsInEndsRightAfterTheChunkInHand) {
  TempDir dir;
  const std::string log = dir.File("velmora_sdk.log");
  // The largest limit: however many lines a slow machine takes in before the
  // signal arrives, they stay in one file.
  RunningTool tool({"--dir", dir.path(), "--max-kb", "2097151"});
  // A writer that never pauses: it stops when the tool has gone (or, should
  // the signal wait for the input to pause, after the last of its lines).
  constexpr int kLines = 1000000;
  // Set on the writer's thread and looked at by the test after the join. It stays false if the
  // writer gets through all its lines.
  std::atomic<bool> toolGone{false};
  // The thread holds references to the locals around it and must be joined before they go. An
  // ASSERT that returned earlier would destroy a thread still running, which ends the whole test
  // program, so the checks wait until after the join.
  std::thread writer([&] {
    try {
      std::string text;
      for (int i = 0; i < kLines; ++i) {
        text += "streamed line " + std::to_string(i) + "\n";
        if (text.size() > 4000) {
          tool.Write(text);
          text.clear();
        }
      }
      tool.Write(text);
    } catch (const std::runtime_error&) {
      // A write that fails this way is the expected end of the writer. Left uncaught, the
      // exception would leave the thread function and terminate the test program.
      toolGone = true;
    }
    // Reached on both ways out. If the tool is still reading after the last line, the end of input
    // lets it finish, so that Wait can return and the test fails on its checks and does not hang.
    tool.CloseInput();
  });
  // Only the start of the growing file is read: reading all of it again and
  // again would slow the look, and the signal, down as the file grows.
  const auto startOfLog = [&log] {
    std::ifstream in(log, std::ios::binary);
    std::string head(256 * 1024, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A read that meets the end of the file early fails the stream but still reports its count.
    // Cutting the string to that count drops the unused zero bytes, and a file that does not exist
    // yet gives an empty string.
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
  };
  // The result is kept and not asserted on the spot: even if the lines never showed up, the tool
  // must still get its signal and the writer must be joined.
  const bool streaming = Eventually([&] { return startOfLog().find("[streamed line 1000]") != std::string::npos; });
  tool.Signal(GetParam());
  const int exitCode = tool.Wait();
  // Comes after Wait because the writer stops when its writes fail, and that happens once the tool
  // has gone.
  writer.join();
  ASSERT_TRUE(streaming);
  EXPECT_EQ(exitCode, 0);
  // Tells a stop in mid-stream from one at the end of the input. A tool that put the signal off
  // until the input paused would take in all the lines, exit 0 as well, and pass the check before
  // this one.
  EXPECT_TRUE(toolGone) << "the tool read all " << kLines << " lines before it stopped";

  // What was read is logged, in order: whole lines, and at most the start of
  // the one in hand.
  const std::vector<std::string> messages = Messages(ParseLog(ReadFile(log)));
  ASSERT_FALSE(messages.empty());
  // The position in the log is also the number in the text, so a line that is missing, doubled or
  // out of order fails at the first index where it shows.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string line = "streamed line " + std::to_string(i);
    if (i + 1 < messages.size()) {
      ASSERT_EQ(messages[i], line);
    } else {
      EXPECT_EQ(line.rfind(messages[i], 0), 0u) << messages[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StopSignals, VelmoraLogSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // gtest would otherwise number the two runs. The names must differ from
                           // each other, so another signal added to the list needs its own branch
                           // here.
                           return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

}  // namespace
}  // namespace velmora::tools::test
