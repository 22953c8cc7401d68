// SPDX-License-Identifier: MIT
// velmora-log on Linux: its input, standard input or a named pipe (FIFO),
// waited for with ppoll(2) so that SIGINT, SIGTERM and SIGHUP are taken only
// between reads, never in the middle of a message; and the log directory's
// path, in which the library reads '\' as a separator as it does on
// Windows.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform.h"

namespace velmora_log {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

volatile sig_atomic_t g_stopRequested = 0;
volatile sig_atomic_t g_reopenRequested = 0;

void RequestStop(int) { g_stopRequested = 1; }
void RequestReopen(int) { g_reopenRequested = 1; }

constexpr struct {
  int signal;
  void (*handler)(int);
} kHandlers[] = {{SIGINT, RequestStop}, {SIGTERM, RequestStop}, {SIGHUP, RequestReopen}};

// SIGINT and SIGTERM end the input like its end does; SIGHUP asks for the
// log to be reopened. They are blocked except while waiting for input (and
// in DeliverPendingSignals), so a signal never falls between the test of the
// flags and the wait, and never interrupts a message half-way; the handlers
// are installed without SA_RESTART, so the wait returns at once. A signal
// that was ignored when the program started stays ignored. `waitMask`
// receives the mask to wait with.
void InstallSignalHandlers(sigset_t* waitMask) {
  sigset_t handled;
  sigemptyset(&handled);
  for (const auto& h : kHandlers) {
    struct sigaction old {};
    sigaction(h.signal, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = h.handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(h.signal, &action, nullptr);
    sigaddset(&handled, h.signal);
  }
  sigprocmask(SIG_BLOCK, &handled, waitMask);
  for (const auto& h : kHandlers) sigdelset(waitMask, h.signal);
}

// Runs the handlers of signals that arrived while input was being read and
// logged. The wait alone would not: when input is ready at once, ppoll
// returns without unblocking anything, and under a steady stream of input a
// signal would wait for the first pause.
void DeliverPendingSignals(const sigset_t& waitMask) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return;
  for (const auto& h : kHandlers) {
    if (sigismember(&pending, h.signal) == 1) {
      sigset_t blocked;
      sigprocmask(SIG_SETMASK, &waitMask, &blocked);
      sigprocmask(SIG_SETMASK, &blocked, nullptr);
      return;
    }
  }
}

// Where the lines come from: standard input, or a named pipe that is opened
// again at each end of file, so that one writer after another can use it.
class Input {
 public:
  explicit Input(const std::string& fifo) : fifo_(fifo) {}
  ~Input() { CloseFifo(); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens the named pipe (standard input needs nothing); false (reported)
  // when it cannot be used.
  bool Open() {
    if (fifo_.empty()) {
      fd_ = STDIN_FILENO;
      return true;
    }
    // Without O_NONBLOCK the open would wait for a writer with the stop
    // signals blocked. Opened this way, a wait for input sees no end of file
    // until a writer has come and gone.
    fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      Fail("cannot open named pipe '" + fifo_ + "': " + std::strerror(errno));
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      Fail("cannot use '" + fifo_ + "': not a named pipe");
      CloseFifo();
      return false;
    }
    return true;
  }

  // At an end of file: false when it ends the input, true when the named
  // pipe was opened again for the next writer (false, reported, when that
  // failed).
  bool Reopen(bool* failed) {
    *failed = false;
    if (fifo_.empty()) return false;
    CloseFifo();
    *failed = !Open();
    return !*failed;
  }

  int fd() const { return fd_; }
  const char* Name() const { return fifo_.empty() ? "standard input" : "the named pipe"; }

 private:
  void CloseFifo() {
    if (!fifo_.empty() && fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const std::string fifo_;
  int fd_ = -1;
};

// Logs the input until its end, a stop signal or an error; reopens the log
// on SIGHUP. Returns the exit status.
int LogInput(Input& input, const InputSink& sink, const sigset_t& waitMask) {
  static char buffer[kReadSize];
  for (;;) {
    DeliverPendingSignals(waitMask);
    if (g_stopRequested) break;
    if (g_reopenRequested) {
      g_reopenRequested = 0;
      // Everything read so far goes to the log being closed; the next
      // message opens the file anew, with a header line.
      sink.endLineInHand();
      if (!sink.reopenLog()) return kExitFailure;
    }
    pollfd wait{input.fd(), POLLIN, 0};
    if (::ppoll(&wait, 1, nullptr, &waitMask) < 0) {
      if (errno == EINTR) continue;
      Fail(std::string("cannot wait for ") + input.Name() + ": " + std::strerror(errno));
      sink.finish();
      return kExitFailure;
    }
    const ssize_t n = ::read(input.fd(), buffer, sizeof buffer);
    if (n == 0) {
      // A writer's last line ends with its end of file.
      sink.finish();
      bool failed = false;
      if (input.Reopen(&failed)) continue;
      return failed ? kExitFailure : kExitOk;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      Fail(std::string("cannot read ") + input.Name() + ": " + std::strerror(errno));
      sink.finish();
      return kExitFailure;
    }
    if (!sink.consume(buffer, static_cast<std::size_t>(n))) return kExitFailure;
  }
  sink.finish();
  return kExitOk;
}

sigset_t g_waitMask;

}  // namespace

const char kFifoHelp[] =
    "      --fifo PATH        read the named pipe PATH instead of standard input, opening it again\n"
    "                         at each end of file, until SIGINT or SIGTERM\n";
const char kRequestsHelp[] =
    "\nSIGHUP ends the line in hand, closes and reopens the log and reads the --config file again.";

void HoldRequests() { InstallSignalHandlers(&g_waitMask); }

int ReadInput(const std::string& fifo, const InputSink& sink) {
  Input input(fifo);
  if (!input.Open()) return kExitFailure;
  return LogInput(input, sink, g_waitMask);
}

bool AbsoluteDirectory(const std::string& text, std::string* path, std::string* why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolved against the file system as far as it exists, so that the
  // library, which leaves ".." in an absolute path to the system, and the
  // checks before it look at the same directory.
  fs::path absolute = fs::absolute(text, ec);
  if (!ec) absolute = fs::weakly_canonical(absolute, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  *path = absolute.string();
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  if (path->find('\\') != std::string::npos) {
    *why = "the library reads '\\' as a path separator";
    return false;
  }
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

PathKind KindOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathKind::kMissing;
  return S_ISDIR(info.st_mode) ? PathKind::kDirectory : PathKind::kOther;
}

bool MakeDirectories(const std::string& path, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    *why = ec.message();
    return false;
  }
  if (KindOf(path) != PathKind::kDirectory) {
    *why = "not a directory";
    return false;
  }
  return true;
}

bool CanMakeDirectories(const std::string& path, std::string* why) {
  // `path` is absolute, so the walk up ends at the root at the latest.
  for (std::filesystem::path above = std::filesystem::path(path).parent_path();; above = above.parent_path()) {
    struct stat info {};
    if (::stat(above.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return CanWrite(above.string(), true, why);
      *why = std::strerror(ENOTDIR);
      return false;
    }
    // ENOTDIR: a file stands further up.
    if (errno != ENOENT || above == above.parent_path()) {
      *why = std::strerror(errno);
      return false;
    }
  }
}

bool CanWrite(const std::string& path, bool directory, std::string* why) {
  if (::access(path.c_str(), directory ? W_OK | X_OK : W_OK) == 0) return true;
  *why = std::strerror(errno);
  return false;
}

}  // namespace velmora_log
