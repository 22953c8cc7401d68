// SPDX-License-Identifier: MIT
// velmora-cat on Linux (system.h): descriptors, stat(2), readdir(3), and
// the POSIX regular expressions of regcomp(3). SIGINT and SIGTERM are
// blocked except while --follow waits.

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <utility>

#include "system.h"

namespace velmora::cat {

namespace {

// Turns POSIX calls into the status, reading, listing, output, stop and pattern functions the rest
// of the program uses. File functions report failure as an errno value, or as -1 with errno set.
// InstallStopHandlers has to run before the waits, because it fills the signal mask that
// WaitForStopRequest hands to ppoll; the handler sets one flag, read by StopRequested and by the
// output wait. WriteOut adds to a running byte count, while OutputKind decides whether
// WaitUntilOutputTaken has a reader to wait for.
void Fill(const struct stat& info, FileStatus* status) {
  status->directory = S_ISDIR(info.st_mode);
  status->regular = S_ISREG(info.st_mode);
  status->device = static_cast<std::uint64_t>(info.st_dev);
  status->inode = static_cast<std::uint64_t>(info.st_ino);
  status->size = static_cast<std::int64_t>(info.st_size);
  // The cast comes first so that the product is computed in 64 bits: 2 s and 5 ns give 2000000005.
  status->modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

std::uint64_t g_bytesWrittenOut = 0;

// Standard output: 1 a pipe, 2 a stream socket, 0 anything else.
int OutputKind() {
  // Worked out at the first call and kept, so standard output must be in place by then. A failed
  // fstat counts as 0, an output without a reader.
  static const int kind = [] {
    struct stat info {};
    if (::fstat(STDOUT_FILENO, &info) != 0) return 0;
    return S_ISFIFO(info.st_mode) ? 1 : S_ISSOCK(info.st_mode) ? 2 : 0;
  }();
  return kind;
}

// Of a type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t g_stopRequested = 0;
sigset_t g_waitMask;

void RequestStop(int) { g_stopRequested = 1; }

}  // namespace

int StatusOfPath(const std::string& path, FileStatus* status) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  Fill(info, status);
  return 0;
}

int StatusOfFile(int fd, FileStatus* status) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return errno;
  Fill(info, status);
  return 0;
}

int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void CloseFile(int fd) { ::close(fd); }

long ReadAt(int fd, char* data, std::size_t size, std::int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    // Only an interrupted read is repeated; 0 at the end of the file and other failures go
    // straight back to the caller.
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

int ListDirectory(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return errno;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) names->emplace_back(entry->d_name);
  // Kept before closedir, which may change errno.
  const int error = errno;
  ::closedir(dir);
  return error;
}

const char kSeparator = '/';

bool IsSeparator(char c) { return c == '/'; }

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() || IsSeparator(directory.back()) ? directory + name : directory + kSeparator + name;
}

std::string WithoutTrailingSeparators(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed;
}

void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  // "logs/a.log" gives "logs" and "a.log", "/a.log" gives "/" and "a.log"; a path ending in a
  // slash gives an empty name.
  const std::size_t slash = path.rfind('/');
  *directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

void UtcFields(std::time_t moment, std::tm* fields) { ::gmtime_r(&moment, fields); }

bool WriteOut(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // write may take only part of the data, so each round goes on at `done`. Pieces are counted as
    // they go out, which keeps the total right when a later piece fails.
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
    g_bytesWrittenOut += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint64_t BytesWrittenOut() { return g_bytesWrittenOut; }

// A pipe counts what its reader has not read yet (FIONREAD, on the writing
// end too); a Unix or TCP stream socket what its peer has not taken
// (SIOCOUTQ). A closed reader shows as POLLERR or POLLHUP on the writing end.
Handover WaitUntilOutputTaken() {
  const int kind = OutputKind();
  if (kind == 0) return Handover::kTaken;
  for (;;) {
    // Tested before the unread count, so a closed reader is reported even when nothing is left in
    // the pipe.
    if (OutputReaderGone()) return Handover::kReaderGone;
    int unread = 0;
    if (::ioctl(STDOUT_FILENO, kind == 1 ? FIONREAD : SIOCOUTQ, &unread) != 0) return Handover::kTaken;
    if (unread == 0) return Handover::kTaken;
    // Comes after the unread count: output that was already taken is reported as kTaken even if a
    // stop was requested.
    if (g_stopRequested != 0) return Handover::kStopped;
    WaitForStopRequest(1);
  }
}

bool OutputHasReader() { return OutputKind() != 0; }

bool OutputReaderGone() {
  if (OutputKind() == 0) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  // The timeout of 0 makes this a look at the present state, without waiting. poll reports these
  // three conditions whether asked for or not.
  return ::poll(&out, 1, 0) > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

const char kStopRequestsHelp[] = "SIGINT or SIGTERM";

// SIGINT and SIGTERM are blocked except while waiting, so that a stop never
// falls between the test of the flag and the wait.
void InstallStopHandlers() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigaddset(&stopSignals, sig);
  }
  // g_waitMask receives the mask from before the blocking. Both signals are then removed from it,
  // so that they get through during the wait even if the process was started with them blocked.
  sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);
  for (int sig : {SIGINT, SIGTERM}) sigdelset(&g_waitMask, sig);
}

bool StopRequested() { return g_stopRequested != 0; }

void WaitForStopRequest(int ms) {
  // 1500 ms become 1 s and 500000000 ns. ppoll swaps the mask in as one step with the wait, so a
  // signal already pending ends it at once.
  const timespec interval{ms / 1000, (ms % 1000) * 1000000L};
  ::ppoll(nullptr, 0, &interval, &g_waitMask);
}

struct Pattern::Compiled {
  regex_t regex;
};

Pattern::Pattern() = default;

Pattern::~Pattern() {
  if (compiled_) ::regfree(&compiled_->regex);
}

bool Pattern::Compile(const std::string& text, std::string* why) {
  auto compiled = std::make_unique<Compiled>();
  const int rc = ::regcomp(&compiled->regex, text.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char message[256];
    ::regerror(rc, &compiled->regex, message, sizeof message);
    *why = message;
    return false;
  }
  // Reached only once the new expression has compiled, so a failed Compile keeps the earlier one.
  // regfree is needed because the unique_ptr frees only the struct, not what regcomp allocated.
  if (compiled_) ::regfree(&compiled_->regex);
  compiled_ = std::move(compiled);
  return true;
}

bool Pattern::Matches(char* text, std::size_t size) const {
  // regexec reads up to a NUL.
  const char saved = text[size];
  text[size] = '\0';
  const bool matches = ::regexec(&compiled_->regex, text, 0, nullptr, 0) == 0;
  text[size] = saved;
  return matches;
}

}  // namespace velmora::cat
