// SPDX-License-Identifier: MIT
// velmora-log as the log writer of a service: SIGHUP ends the line in hand,
// reopens the log and reads the settings file again, a settings file is
// followed while the input streams in, and --fifo reads a named pipe one
// writer after another until SIGTERM.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
using velmora::test::ReadFile;
using velmora::test::TempDir;

using Numbered = std::vector<std::pair<long, std::string>>;

Numbered NumberedMessages(const std::string& logFile) {
  Numbered out;
  for (const LogLine& l : ParseLog(ReadFile(logFile))) {
    if (!l.header) out.emplace_back(l.line, l.message);
  }
  return out;
}

std::size_t HeaderCount(const std::string& logFile) {
  std::size_t headers = 0;
  for (const LogLine& l : ParseLog(ReadFile(logFile))) headers += l.header;
  return headers;
}

bool Holds(const std::string& file, const std::string& text) { return ReadFile(file).find(text) != std::string::npos; }

// Gives the settings file `text` as an editor or a deployment would: written
// aside, then renamed over it. Nobody but the test's user may write it, so
// the library takes it.
void ReplaceSettingsFile(const std::string& path, const std::string& text) {
  const std::string aside = path + ".new";
  { std::ofstream(aside, std::ios::binary) << text; }
  fs::permissions(aside, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(aside, path);
}

// The messages of the input lines, without the library's lines about its
// settings.
std::vector<std::string> InputMessages(const std::string& logFile) {
  std::vector<std::string> out;
  for (const LogLine& l : ParseLog(ReadFile(logFile))) {
    if (!l.header && l.file == "stdin") out.push_back(l.message);
  }
  return out;
}

std::string NotReadLine(const std::string& settings) {
  return "velmora-log: settings file '" + settings +
         "' not read (velmora_sdk.log says why); it is followed and taken once it can be read\n";
}

// One writer of a named pipe: opens it (once a reader has), writes `text`
// and closes it.
void WriteToFifo(const std::string& path, const std::string& text) {
  int fd = -1;
  // Opening for writing without a reader fails with ENXIO (or blocks, without
  // O_NONBLOCK): try until the tool has opened its end.
  Eventually([&] {
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || errno != ENXIO;
  });
  if (fd < 0) throw std::runtime_error("cannot open the named pipe for writing: " + path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

TEST(VelmoraLogReopen, SighupEndsTheLineInHandAndReopensTheLog) {
  TempDir dir;
  const std::string log = dir.File("velmora_sdk.log");
  const std::string moved = dir.File("moved.log");
  RunningTool tool({"--dir", dir.path()});

  // Each SIGHUP is sent once the tool has read all input: it is handled
  // only while the tool waits for more.
  tool.Write("a\nb\npart");
  ASSERT_TRUE(Eventually([&] { return tool.InputRead() && Holds(log, "[b]"); }));
  // As a log rotation program does it: move the file away, then SIGHUP. The
  // line in hand is written before the reopen: to the moved file, or to a
  // new one under the name when the library has noticed the move by then
  // (it looks once a second). The rest of the input goes to the new file,
  // with the same line number for the rest of that line.
  fs::rename(log, moved);
  tool.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Holds(moved, "[part]") || Holds(log, "[part]"); }));

  // A CR at the end of the text in hand is kept back at the next SIGHUP: it
  // turns out to be half of a CR LF line end.
  tool.Write(" rest\r");
  ASSERT_TRUE(Eventually([&] { return tool.InputRead(); }));
  tool.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[ rest]"); }));
  tool.Write("\nc\n");
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), "");

  Numbered before = NumberedMessages(moved);
  const Numbered after = NumberedMessages(log);
  EXPECT_GE(before.size(), 2u) << "lines written before the move left the moved file";
  before.insert(before.end(), after.begin(), after.end());
  EXPECT_EQ(before, (Numbered{{1, "a"}, {2, "b"}, {3, "part"}, {3, " rest"}, {4, "c"}}));
  EXPECT_GE(HeaderCount(log), 2u) << "each reopening starts the file with a header line";
}

TEST(VelmoraLogReopen, SighupsWhileInputStreamsInLoseAndReorderNothing) {
  TempDir dir;
  const std::string log = dir.File("velmora_sdk.log");
  RunningTool tool({"--dir", dir.path()});
  // Once the first line is logged, the tool has its signal handlers.
  std::vector<std::string> input = {"first"};
  tool.Write("first\n");
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[first]"); }));

  // SIGHUPs every 2 ms while the input streams in.
  struct Hangups {
    explicit Hangups(RunningTool& tool)
        : thread([this, &tool] {
            while (!stop) {
              tool.Signal(SIGHUP);
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
          }) {}
    ~Hangups() { End(); }
    void End() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  } hangups(tool);
  for (int chunk = 0; chunk < 200; ++chunk) {
    std::string text;
    for (int i = 0; i < 100; ++i) {
      input.push_back("chunk " + std::to_string(chunk) + " line " + std::to_string(i) + " of the streamed input");
      text += input.back() + "\n";
    }
    // Writes that end inside a line, so that SIGHUPs find text in hand.
    tool.Write(text.substr(0, text.size() / 3));
    tool.Write(text.substr(text.size() / 3));
  }
  hangups.End();
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), "");

  // The pieces a SIGHUP cut a line into carry its line number: joined, they
  // give the input back.
  std::vector<std::string> lines;
  long lastNumber = 0;
  for (const auto& [number, message] : NumberedMessages(log)) {
    if (number == lastNumber) {
      lines.back() += message;
    } else {
      EXPECT_EQ(number, lastNumber + 1);
      lines.push_back(message);
      lastNumber = number;
    }
  }
  EXPECT_EQ(lines, input);
  EXPECT_GE(HeaderCount(log), 2u) << "no SIGHUP arrived while the input streamed in";
}

TEST(VelmoraLogReopen, SighupReportsALogDirectoryThatCannotBeUsedAnyMore) {
  TempDir root;
  const std::string logs = root.File("logs");
  RunOptions options;
  options.workingDirectory = root.path();
  RunningTool tool({"--dir", logs}, options);
  tool.Write("one\ntwo");
  ASSERT_TRUE(Eventually([&] { return tool.InputRead() && Holds(logs + "/velmora_sdk.log", "[one]"); }));
  fs::rename(logs, root.File("old"));
  { std::ofstream(logs) << "a file where the directory was"; }
  tool.Signal(SIGHUP);
  EXPECT_EQ(tool.Wait(), 1);
  const std::string err = tool.Err();
  EXPECT_EQ(err.rfind("velmora-log: ", 0), 0u) << err;
  EXPECT_NE(err.find("not a directory"), std::string::npos) << err;
  // The line in hand is written before the reopen. Once the library has
  // noticed that its directory was replaced (it looks once a second), its
  // lines go to the fallback location under the working directory, since a
  // regular file now stands where the directory was; before that, to the
  // moved directory. Either way it is written exactly once.
  Numbered written = NumberedMessages(root.File("old/velmora_sdk.log"));
  const Numbered fallback = NumberedMessages(root.File("Log/MyLog.log"));
  written.insert(written.end(), fallback.begin(), fallback.end());
  EXPECT_EQ(written, (Numbered{{1, "one"}, {2, "two"}}));
}

TEST(VelmoraLogReopen, SighupReadsTheSettingsFileAgainAtOnce) {
  TempDir dir;
  const std::string log = dir.File("logs/velmora_sdk.log");
  const std::string settings = dir.File("log.conf");
  ReplaceSettingsFile(settings, "level = debug\n");
  // The options write errors only, the file every level.
  RunningTool tool({"--dir", dir.File("logs"), "--threshold", "0", "--config", settings});
  tool.Write("one\n");
  ASSERT_TRUE(Eventually([&] { return tool.InputRead() && Holds(log, "[one]"); }));

  // No line is written from here on. The library looks at the file once a
  // second after a line it writes, so only the SIGHUP can read it now.
  ReplaceSettingsFile(settings, "level = error\n");
  tool.Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] {
    return Holds(log, "[settings changed by settings file " + settings +
                          ": sdk.level: debug -> error, api.level: debug -> error]");
  })) << ReadFile(log);

  // A file that may not be trusted any more when SIGHUP comes: reported on
  // standard error and in the log, and the values it gave stay.
  fs::permissions(settings, fs::perms::group_write, fs::perm_options::add);
  tool.Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] {
    return Holds(log,
                 "[settings file " + settings +
                     ": ignored, others than its owner may write it (mode 0620); the settings it gave before stay]");
  })) << ReadFile(log);
  tool.Write("two\n");
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), NotReadLine(settings));
  EXPECT_EQ(InputMessages(log), std::vector<std::string>{"one"});
}

TEST(VelmoraLogSettingsFile, AFileThatAppearsLaterIsTakenWhileLinesAreWritten) {
  TempDir dir;
  const std::string log = dir.File("logs/velmora_sdk.log");
  const std::string settings = dir.File("log.conf");
  RunningTool tool({"--dir", dir.File("logs"), "--config", settings});
  tool.Write("before\n");
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[before]"); }));
  EXPECT_TRUE(Holds(log, "[settings file " + settings + ": not found; the settings it gave before stay]"));

  ReplaceSettingsFile(settings, "level = error\n");
  // The library looks once a second, after a line it writes.
  const std::string change = "[settings changed by settings file " + settings + ": sdk.level: unset -> error";
  ASSERT_TRUE(Eventually([&] {
    tool.Write("waiting\n");
    return Holds(log, change);
  }));
  tool.Write("after\n");
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), NotReadLine(settings));
  const std::vector<std::string> messages = InputMessages(log);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "before");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "after"), 0) << "the file's level did not apply";
}

TEST(VelmoraLogFifo, ReadsOneWriterAfterAnotherUntilSigterm) {
  TempDir dir;
  const std::string fifo = dir.File("input.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string log = dir.File("logs/velmora_sdk.log");
  RunningTool tool({"--fifo", fifo, "--dir", dir.File("logs")});

  // A writer's end of file ends its last line, and the tool waits for the
  // next writer.
  WriteToFifo(fifo, "one\ntwo\npartial");
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[partial]"); }));
  WriteToFifo(fifo, "three\n");
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[three]"); }));
  WriteToFifo(fifo, "four\r\n");
  ASSERT_TRUE(Eventually([&] { return Holds(log, "[four]"); }));

  // No writer now: SIGTERM ends the wait.
  tool.Signal(SIGTERM);
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), "");
  EXPECT_EQ(NumberedMessages(log), (Numbered{{1, "one"}, {2, "two"}, {3, "partial"}, {4, "three"}, {5, "four"}}));
}

TEST(VelmoraLogFifo, ReportsAPathThatIsNoNamedPipe) {
  TempDir root;
  { std::ofstream(root.File("plain-file")) << "text"; }
  fs::create_directory(root.File("a-directory"));
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"missing.fifo", "cannot open named pipe"},
      {"plain-file", "not a named pipe"},
      {"a-directory", "not a named pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = RunTool({"--fifo", root.File(c.path), "--dir", root.File("logs")}, WithInput("stdin line\n"));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("velmora-log: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line expected: " << r.err;
    EXPECT_FALSE(fs::exists(root.File("logs/velmora_sdk.log")));
  }
}

}  // namespace
}  // namespace velmora::tools::test
