// SPDX-License-Identifier: MIT
// Programs, shell commands and functions run as child processes of a test:
// started with the standard streams, working directory and environment the
// test asks for, and waited for, with a limit where a hang is what the test
// looks for.

#ifndef VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H
#define VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// Where one standard stream of a child goes.
struct Stream {
  enum class Kind {
    kInherit,  // the test's own
    kNull,     // /dev/null
    kFile,     // a file: read for the input; an output is created or emptied first
    kPipe,     // the input or the output only: a pipe whose other end the test
               // holds (ChildProcess::input, output)
    kOutput,   // the error stream only: wherever the output goes
  };
  Kind kind = Kind::kInherit;
  std::string path;  // kFile

  static Stream Null() { return {Kind::kNull, {}}; }
  static Stream File(const std::string& path) { return {Kind::kFile, path}; }
  static Stream Pipe() { return {Kind::kPipe, {}}; }
  static Stream SameAsOutput() { return {Kind::kOutput, {}}; }
};

struct ChildOptions {
  std::string workingDirectory;                    // empty: the test's own
  std::map<std::string, std::string> environment;  // added to or replacing the test's
  Stream input, output, error;                     // the test's own unless set
};

// Options that only throw the child's standard output away.
ChildOptions DiscardingOutput();

class ChildProcess {
 public:
  // Starts args[0] (looked up in PATH unless it holds a "/") with the
  // arguments. The child starts with SIGINT, SIGTERM and SIGPIPE at their
  // defaults and no signal blocked, as a fresh shell would start it, whatever
  // the test has set for itself. running() tells whether it started.
  explicit ChildProcess(const std::vector<std::string>& args, const ChildOptions& options = {});
  // Runs `body` in a forked copy of the test, which ends with _exit of what
  // `body` returns (or however `body` ends it).
  explicit ChildProcess(const std::function<int()>& body);
  // Kills a child that is still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True from a successful start until the child has been waited for.
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;

  // The test's ends of a piped input (for writing) and output (for reading);
  // -1 when the stream is no pipe.
  int input() const { return input_; }
  int output() const { return output_; }
  void CloseInput();
  // Reads the piped output until the child and everything it started have
  // closed it.
  std::string ReadOutput();

  // True once the child has ended, which waits for it; also for a child that
  // never started.
  bool Ended();
  // Waits for the child: its exit code, or 128 + the signal that ended it,
  // or -1 when it never ran.
  int Wait();
  // Waits at most `limit`: what Wait gives, or nothing when the child was
  // still running (it is killed then, and waited for).
  std::optional<int> WaitAtMost(std::chrono::milliseconds limit);
  // Once waited for: the signal that ended the child, 0 when it exited.
  int KilledBy() const { return killedBy_; }

 private:
  int Reap(int status);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int killedBy_ = 0;
};

// Runs a program to its end: its exit code as ChildProcess::Wait gives it.
int RunChild(const std::vector<std::string>& args, const ChildOptions& options = {});

// What a program wrote and how it ended.
struct RunResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// Runs a shell command (/bin/sh -c) to its end: its standard output, and its
// exit code; its error output goes where the test's goes.
RunResult Shell(const std::string& command);

// "'text'" for the shell.
std::string Quote(const std::string& text);

}  // namespace velmora::test

#endif
