// SPDX-License-Identifier: MIT
// Programs, shell commands and functions run as child processes of the tests
// (child_process.h).

#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// Starts children with posix_spawnp or fork, keeps the test's ends of their pipes, and turns wait
// statuses into plain exit codes. The methods share pid_: a positive value means a child not yet
// waited for, and once waitpid has reaped it or failed it becomes -1, so no later kill or wait can
// reach a reused pid. With a piped output, ReadOutput has to come before Wait, since a child
// blocked on a full pipe would not end.
extern char** environ;

namespace velmora::test {

namespace {

// The test's environment with `changes` applied.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited entry whose name is in `changes` is left out, so the child never finds two
    // values for one name.
    if (changes.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

// The pointers lead into `strings`, which must outlive them unchanged; the closing null marks the
// end of the array for exec.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void ClosePipe(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
}

// The file action for standard stream `fd`; a pipe gets made, its ends in
// `pipeFds` ([0] read, [1] write). False when a pipe cannot be made, or for
// a kind the stream cannot take.
bool AddStream(posix_spawn_file_actions_t* actions, int fd, const Stream& stream, int pipeFds[2]) {
  switch (stream.kind) {
    case Stream::Kind::kInherit:
      return true;
    case Stream::Kind::kNull:
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      return true;
    case Stream::Kind::kFile:
      posix_spawn_file_actions_addopen(actions, fd, stream.path.c_str(),
                                       fd == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
      return true;
    case Stream::Kind::kPipe:
      // The stderr check comes first because that stream is passed a null `pipeFds`. O_CLOEXEC
      // keeps the original ends out of the child, while the copy made by dup2 stays open there; a
      // child holding the write end of its own input would never see it end.
      if (fd == STDERR_FILENO || ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_adddup2(actions, fd == STDIN_FILENO ? pipeFds[0] : pipeFds[1], fd);
      return true;
    case Stream::Kind::kOutput:
      if (fd != STDERR_FILENO) return false;
      // File actions run in the order they were added, so the output must be set up before the
      // error stream copies it.
      posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, fd);
      return true;
  }
  return true;
}

}  // namespace

ChildOptions DiscardingOutput() {
  ChildOptions options;
  options.output = Stream::Null();
  return options;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const ChildOptions& options) {
  if (args.empty()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int inputPipe[2] = {-1, -1};
  int outputPipe[2] = {-1, -1};
  const bool streams = AddStream(&actions, STDIN_FILENO, options.input, inputPipe) &&
                       AddStream(&actions, STDOUT_FILENO, options.output, outputPipe) &&
                       AddStream(&actions, STDERR_FILENO, options.error, nullptr);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int s : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals and the signal mask survive exec, and the two resets above take effect only
  // with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = args;
  std::vector<std::string> env = Environment(options.environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  pid_t pid = -1;
  if (streams && posix_spawnp(&pid, argvPointers[0], &actions, &attr, argvPointers.data(), envPointers.data()) == 0) {
    pid_ = pid;
    // The members are still -1, so each swap leaves -1 in the local array and ClosePipe closes
    // just the child's ends. If the write end of the output stayed open here, ReadOutput would
    // never reach end of file.
    std::swap(input_, inputPipe[1]);
    std::swap(output_, outputPipe[0]);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ClosePipe(inputPipe);
  ClosePipe(outputPipe);
}

ChildProcess::ChildProcess(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the test, which
  // would otherwise be written twice.
  if (pid == 0) ::_exit(body());
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  if (output_ >= 0) ::close(output_);
}

void ChildProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

std::string ChildProcess::ReadOutput() {
  std::string out;
  char buffer[65536];
  for (;;) {
    // Without a pipe this counts as end of file, so the result is empty.
    const ssize_t n = output_ >= 0 ? ::read(output_, buffer, sizeof buffer) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int ChildProcess::Reap(int status) {
  pid_ = -1;
  // Exit code 3 gives 3 with killedBy_ 0; death by SIGKILL (9) gives 137 with killedBy_ 9.
  killedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return killedBy_ != 0 ? 128 + killedBy_ : -1;
}

bool ChildProcess::Ended() {
  if (pid_ <= 0) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return false;
  if (done == pid_) {
    Reap(status);
  } else {
    pid_ = -1;
  }
  return true;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return -1;
    }
  }
  return Reap(status);
}

std::optional<int> ChildProcess::WaitAtMost(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) return Reap(status);
    if (done < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(pid_, SIGKILL);
  // Reaps the killed child, so KilledBy is set even though no exit code is returned.
  Wait();
  return std::nullopt;
}

int RunChild(const std::vector<std::string>& args, const ChildOptions& options) {
  ChildProcess child(args, options);
  return child.Wait();
}

RunResult Shell(const std::string& command) {
  ChildOptions options;
  options.output = Stream::Pipe();
  ChildProcess shell({"/bin/sh", "-c", command}, options);
  RunResult result;
  result.out = shell.ReadOutput();
  const int code = shell.Wait();
  // Exit code 137 and death by SIGKILL look alike in `code`, so KilledBy decides.
  result.exitCode = shell.KilledBy() != 0 ? -1 : code;
  return result;
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace velmora::test
