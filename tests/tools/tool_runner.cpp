// SPDX-License-Identifier: MIT
// velmora-log and velmora-cat run as child processes of the tests
// (tool_runner.h).

#include "tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace velmora::tools::test {

namespace {

using velmora::test::ChildOptions;
using velmora::test::ChildProcess;
using velmora::test::ReadFile;
using velmora::test::Stream;
using velmora::test::TempDir;

// The options of a run: its directory and environment.
ChildOptions ChildOptionsOf(const RunOptions& options) {
  // `options.input` is not carried over: each caller decides how the child gets its input and sets
  // the streams itself.
  ChildOptions child;
  child.workingDirectory = options.workingDirectory;
  child.environment = options.environment;
  return child;
}

// The exit code, -1 when a signal ended the child.
int ExitCodeOf(ChildProcess& child) {
  // Waiting comes first, as whether a signal ended the child is settled only once it has ended.
  const int code = child.Wait();
  return child.KilledBy() != 0 ? -1 : code;
}

// Runs the program with `args` and waits for it, its standard input read from
// a file and its output and error output collected in files, so that
// neither can fill up and hold the program.
RunResult RunProgram(const char* program, const std::vector<std::string>& args, const RunOptions& options) {
  TempDir files;
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child is given it to read.
  std::ofstream(files.File("in"), std::ios::binary) << options.input;
  ChildOptions child = ChildOptionsOf(options);
  child.input = Stream::File(files.File("in"));
  child.output = Stream::File(files.File("out"));
  child.error = Stream::File(files.File("err"));
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess process(argv, child);
  // Throwing keeps a program that did not start apart from one that ran and returned an error
  // code.
  if (!process.running()) throw std::runtime_error(std::string("cannot start ") + program);
  RunResult result;
  result.exitCode = ExitCodeOf(process);
  // Read only after the wait above, when the child can add nothing more, and before `files` goes
  // out of scope.
  result.out = ReadFile(files.File("out"));
  result.err = ReadFile(files.File("err"));
  return result;
}

// Builds the whole argument list, program name first, as one expression that the constructors
// below can use in their initializer lists.
std::vector<std::string> Command(const char* program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ChildOptions CatOptions(const TempDir& files) {
  ChildOptions options;
  options.input = Stream::Null();
  options.output = Stream::File(files.File("out"));
  options.error = Stream::File(files.File("err"));
  return options;
}

// `options.input` is not used here: the text reaches the tool through `RunningTool::Write`.
// Ignoring SIGPIPE applies to the whole test process and stays in force, so a write to a dead tool
// returns an error that `Write` turns into an exception.
ChildOptions ToolOptions(const TempDir& files, const RunOptions& options) {
  // A tool that died must fail the test, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  ChildOptions child = ChildOptionsOf(options);
  child.input = Stream::Pipe();
  child.error = Stream::File(files.File("err"));
  return child;
}

}  // namespace

RunOptions WithInput(const std::string& input) {
  RunOptions options;
  options.input = input;
  return options;
}

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(VELMORA_LOG_TOOL, args, options);
}

RunResult RunCat(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(VELMORA_CAT_TOOL, args, options);
}

// `files_` must stay declared before `cat_`: members are built in that order, so the directory
// exists when `CatOptions` names files in it, and it is removed only after `cat_` is destroyed.
RunningCat::RunningCat(const std::vector<std::string>& args)
    : cat_(Command(VELMORA_CAT_TOOL, args), CatOptions(files_)) {
  if (!cat_.running()) throw std::runtime_error("cannot start " VELMORA_CAT_TOOL);
}

// Searches the whole output again every 20 ms, so text that arrives in several pieces is still
// found. The search comes before the deadline check, so even `seconds` of 0 looks once.
bool RunningCat::WaitForOutput(const std::string& text, int seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int RunningCat::Stop(int signal) {
  cat_.Signal(signal);
  return ExitCodeOf(cat_);
}

std::string RunningCat::Out() const { return ReadFile(files_.File("out")); }
std::string RunningCat::Err() const { return ReadFile(files_.File("err")); }

RunningTool::RunningTool(const std::vector<std::string>& args, const RunOptions& options)
    : tool_(Command(VELMORA_LOG_TOOL, args), ToolOptions(files_, options)) {
  if (!tool_.running()) throw std::runtime_error("cannot start " VELMORA_LOG_TOOL);
}

void RunningTool::Write(const std::string& text) {
  // A pipe may take only part of the text. If 100000 bytes are given and 65536 are taken, the next
  // call starts at offset 65536 with 34464 left.
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(tool_.input(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is an error too, as `done` would not advance and the loop could go on forever.
    if (n <= 0) throw std::runtime_error("cannot write to the tool's input");
    done += static_cast<std::size_t>(n);
  }
}

bool RunningTool::InputRead() const {
  // FIONREAD on either end of a pipe counts the bytes not yet read.
  int unread = 0;
  // A negative descriptor or a failed ioctl gives false. True means only that the pipe is empty,
  // not that the tool has finished with what it read.
  return tool_.input() >= 0 && ::ioctl(tool_.input(), FIONREAD, &unread) == 0 && unread == 0;
}

// Gives the tool the end of its input; call it before `Wait` when the tool runs until its input
// ends, or the wait may not return.
void RunningTool::CloseInput() { tool_.CloseInput(); }

void RunningTool::Signal(int signal) { tool_.Signal(signal); }

int RunningTool::Wait() { return ExitCodeOf(tool_); }

std::string RunningTool::Err() const { return ReadFile(files_.File("err")); }

// A failing unzip is recorded as a test failure, but the function still returns the names that
// could be read.
std::vector<std::string> ZipEntries(const std::string& zipPath) {
  const RunResult listing = Shell("unzip -Z1 " + Quote(zipPath));
  EXPECT_EQ(listing.exitCode, 0) << "unzip -Z1 " << zipPath;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listing.out.size()) {
    std::size_t end = listing.out.find('\n', start);
    // Takes a last name without a line feed. For "a\nb" `end` becomes 3, "b" is added, and `start`
    // becomes 4, past the size, which ends the loop.
    if (end == std::string::npos) end = listing.out.size();
    names.push_back(listing.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// Quoting protects the name from the shell only; unzip itself reads it as a pattern, so `*`, `?`
// or `[` in it can match other entries.
std::string ZipEntry(const std::string& zipPath, const std::string& entry) {
  const RunResult content = Shell("unzip -p " + Quote(zipPath) + " " + Quote(entry));
  EXPECT_EQ(content.exitCode, 0) << "unzip -p " << zipPath << " " << entry;
  return content.out;
}

bool Eventually(const std::function<bool()>& done) {
  // The limit counts tries, not time, so a slow `done` makes the wait longer than 20 s.
  for (int tries = 0; tries < 2000; ++tries) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Asks once more, so that a condition met during the last sleep still counts.
  return done();
}

}  // namespace velmora::tools::test
