#ifndef VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H
#define VELMORA_TESTS_SUPPORT_CHILD_PROCESS_H

// A program started as a child process of the test, its output thrown away.

#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::test {

class ChildProcess {
 public:
  // Starts args[0] (looked up in PATH) with the arguments; in
  // `workingDirectory` when it is not empty. running() tells whether it
  // started.
  explicit ChildProcess(const std::vector<std::string>& args, const std::string& workingDirectory = "");
  // Kills a child that is still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Waits for the child: its exit code, or 128 + the signal that ended it,
  // or -1 when it never ran.
  int Wait();

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end: its exit code as ChildProcess::Wait gives it.
int RunChild(const std::vector<std::string>& args, const std::string& workingDirectory = "");

}  // namespace velmora::test

#endif
