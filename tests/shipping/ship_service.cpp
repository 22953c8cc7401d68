// SPDX-License-Identifier: MIT
// velmora_ship_service: runs one instance of a systemd template unit the way
// systemd runs it, for the shipping test, which has no service manager of
// its own. It reads the unit file's [Service] section and does what these
// keys ask:
//
//   ExecStart=PROGRAM ARG...       the command, split at blanks, '...' and
//                                  "..." quoting a word
//   StandardOutput=file:PATH       standard output: PATH opened for writing
//                                  (created when missing), or, when PATH is
//                                  a Unix socket, a stream socket connected
//                                  to it
//   StandardError=journal|inherit  standard error: this program's (its
//                                  error output stands for the journal),
//                                  or, by default as under systemd, the
//                                  standard output
//   StateDirectory=NAME            /var/lib/NAME created
//   Restart=always|on-failure|no   whether the command runs again when it
//                                  ends, or when its output cannot be opened
//   RestartSec=SECONDS             the pause before it does
//
// The command starts with SIGPIPE ignored, as systemd's IgnoreSIGPIPE=yes
// (the default) has it. "%i" is the instance. Each FROM=TO argument replaces
// the text FROM by TO in every value, so that the unit's system paths lead
// into the test's directories.
//
//   velmora_ship_service UNIT INSTANCE [FROM=TO]...
//
// SIGTERM or SIGINT sends SIGTERM to the running command, waits for it and
// exits 0, as `systemctl stop` does. Every start, failed start and exit is
// reported with one line on standard error.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// The [Service] keys of the unit, "%i" and the replacements applied.
std::map<std::string, std::string> ReadService(const std::string& unit, const std::string& instance,
                                               const std::vector<std::pair<std::string, std::string>>& changes) {
  std::ifstream in(unit);
  std::map<std::string, std::string> keys;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (section != "[Service]" || eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    ReplaceAll(&value, "%i", instance);
    for (const auto& [from, to] : changes) ReplaceAll(&value, from, to);
    keys[line.substr(0, eq)] = value;
  }
  return keys;
}

// The output as systemd opens it for StandardOutput=file:PATH: opened for
// writing, created when missing (so a socket that is not there yet becomes
// an empty regular file, as it does under systemd); a socket, which open()
// refuses with ENXIO, is connected to instead. -1 with errno set when
// neither works.
int OpenOutput(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd >= 0 || errno != ENXIO) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(socket);
    errno = error;
    return -1;
  }
  return socket;
}

// The words of a command line as systemd splits ExecStart=: at blanks, with
// '...' and "..." quoting (no escapes inside).
std::vector<std::string> SplitCommand(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

// Waits up to `seconds` for SIGTERM or SIGINT (true when one came); a child
// that ends meanwhile is left for the caller to reap.
bool StopRequested(const sigset_t& signals, double seconds) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long total = static_cast<long>(seconds * 1e9);
  deadline.tv_sec += total / 1000000000L;
  deadline.tv_nsec += total % 1000000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    ++deadline.tv_sec;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (deadline.tv_sec - now.tv_sec) * 1000000000L + (deadline.tv_nsec - now.tv_nsec);
    if (left <= 0) return false;
    const timespec wait{left / 1000000000L, left % 1000000000L};
    const int got = ::sigtimedwait(&signals, nullptr, &wait);
    if (got == SIGTERM || got == SIGINT) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s UNIT INSTANCE [FROM=TO]...\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> changes;
  for (int i = 3; i < argc; ++i) {
    const std::string change = argv[i];
    const std::size_t eq = change.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "%s: not FROM=TO: %s\n", argv[0], argv[i]);
      return 2;
    }
    changes.emplace_back(change.substr(0, eq), change.substr(eq + 1));
  }
  const std::map<std::string, std::string> unit = ReadService(argv[1], argv[2], changes);
  const auto value = [&](const std::string& key) {
    const auto it = unit.find(key);
    return it == unit.end() ? std::string() : it->second;
  };
  std::vector<std::string> command = SplitCommand(value("ExecStart"));
  const std::string output = value("StandardOutput");
  if (command.empty() || output.rfind("file:", 0) != 0) {
    std::fprintf(stderr, "%s: %s has no ExecStart= or no StandardOutput=file:\n", argv[0], argv[1]);
    return 2;
  }
  const std::string outputPath = output.substr(5);
  const std::string restart = value("Restart").empty() ? "no" : value("Restart");
  const double restartSec = value("RestartSec").empty() ? 0.1 : std::atof(value("RestartSec").c_str());
  const std::string error = value("StandardError");
  const bool errorToOutput = error.empty() || error == "inherit";
  if (!errorToOutput && error != "journal") {
    std::fprintf(stderr, "%s: StandardError=%s is not journal or inherit\n", argv[0], error.c_str());
    return 2;
  }
  if (!value("StateDirectory").empty()) {
    std::string stateDir = "/var/lib/" + value("StateDirectory");
    for (const auto& [from, to] : changes) ReplaceAll(&stateDir, from, to);
    ::mkdir(stateDir.c_str(), 0755);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  sigset_t stopSignals = signals;
  sigdelset(&stopSignals, SIGCHLD);

  std::vector<char*> args;
  for (std::string& word : command) args.push_back(word.data());
  args.push_back(nullptr);
  const char* name = argv[0];
  int lastError = 0;
  for (;;) {
    const int out = OpenOutput(outputPath);
    if (out < 0) {
      // One line for each new reason, not one a second while it lasts.
      if (errno != lastError) std::fprintf(stderr, "%s: %s: %s\n", name, outputPath.c_str(), std::strerror(errno));
      lastError = errno;
      if (restart == "no" || StopRequested(stopSignals, restartSec)) return 0;
      continue;
    }
    lastError = 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out, STDOUT_FILENO);
      if (errorToOutput) ::dup2(out, STDERR_FILENO);
      // IgnoreSIGPIPE=yes, systemd's default: a write to a closed socket
      // fails with EPIPE rather than killing the command.
      ::signal(SIGPIPE, SIG_IGN);
      sigprocmask(SIG_UNBLOCK, &signals, nullptr);
      ::execv(args[0], args.data());
      std::fprintf(stderr, "%s: %s: %s\n", name, args[0], std::strerror(errno));
      ::_exit(127);
    }
    ::close(out);
    if (pid < 0) {
      std::fprintf(stderr, "%s: fork: %s\n", name, std::strerror(errno));
      return 1;
    }
    std::fprintf(stderr, "%s: started %s (pid %d)\n", name, args[0], static_cast<int>(pid));
    int status = 0;
    bool stopping = false;
    for (;;) {
      const int got = ::sigwaitinfo(&signals, nullptr);
      if ((got == SIGTERM || got == SIGINT) && !stopping) {
        stopping = true;
        ::kill(pid, SIGTERM);
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
    }
    if (WIFEXITED(status)) {
      std::fprintf(stderr, "%s: pid %d exited with %d\n", name, static_cast<int>(pid), WEXITSTATUS(status));
    } else {
      std::fprintf(stderr, "%s: pid %d ended by signal %d\n", name, static_cast<int>(pid), WTERMSIG(status));
    }
    const bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    if (stopping || restart == "no" || (restart == "on-failure" && !failed)) return 0;
    if (StopRequested(stopSignals, restartSec)) return 0;
  }
}
