// <regex> comes first, so that the libstdc++ headers it brings in are read
// under the pragma: with AddressSanitizer, g++ 12 warns falsely about
// std::function members inside the regex compiler being used uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "tool_runner.h"

extern char** environ;

namespace velmora::tools::test {

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new file under the temporary directory holding `content`; its path.
std::string MakeScratchFile(const std::string& content) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velmora-log-test-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      ::unlink(pattern.c_str());
      throw std::runtime_error("cannot write a scratch file");
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return pattern;
}

// A scratch file removed with the object.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content = "") : path_(MakeScratchFile(content)) {}
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The test's environment with `changes` applied.
std::vector<std::string> Environment(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts the program with its standard streams opened as the file actions
// say.
pid_t Spawn(const char* program, const std::vector<std::string>& args, const RunOptions& options,
            posix_spawn_file_actions_t* actions) {
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(actions, options.workingDirectory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The tool keeps a stop signal that was ignored when it started ignored;
  // the tests want the signals as a fresh shell would give them.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Environment(options.environment);
  std::vector<char*> argvPointers = Pointers(argv);
  std::vector<char*> envPointers = Pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program, actions, &attr, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  return pid;
}

int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

RunOptions WithInput(const std::string& input) {
  RunOptions options;
  options.input = input;
  return options;
}

namespace {

// Runs the program with `args` and waits for it.
RunResult RunProgram(const char* program, const std::vector<std::string>& args, const RunOptions& options) {
  ScratchFile input(options.input), out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.path().c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.path().c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.path().c_str(), O_WRONLY | O_TRUNC, 0);
  const pid_t pid = Spawn(program, args, options, &actions);
  posix_spawn_file_actions_destroy(&actions);
  RunResult result;
  result.exitCode = WaitFor(pid);
  result.out = ReadAll(out.path());
  result.err = ReadAll(err.path());
  return result;
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(VELMORA_LOG_TOOL, args, options);
}

RunResult RunCat(const std::vector<std::string>& args, const RunOptions& options) {
  return RunProgram(VELMORA_CAT_TOOL, args, options);
}

RunningCat::RunningCat(const std::vector<std::string>& args) {
  outPath_ = MakeScratchFile("");
  errPath_ = MakeScratchFile("");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  try {
    pid_ = Spawn(VELMORA_CAT_TOOL, args, RunOptions{}, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::unlink(outPath_.c_str());
    ::unlink(errPath_.c_str());
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

RunningCat::~RunningCat() {
  if (pid_ > 0) Stop(SIGKILL);
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

bool RunningCat::WaitForOutput(const std::string& text, int seconds) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (ReadAll(outPath_).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int RunningCat::Stop(int signal) {
  ::kill(pid_, signal);
  const int code = WaitFor(pid_);
  pid_ = -1;
  return code;
}

std::string RunningCat::Out() const { return ReadAll(outPath_); }
std::string RunningCat::Err() const { return ReadAll(errPath_); }

RunningTool::RunningTool(const std::vector<std::string>& args, const RunOptions& options) {
  // A tool that died must fail the test, not end it with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  errPath_ = MakeScratchFile("");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ::unlink(errPath_.c_str());
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_TRUNC, 0);
  try {
    pid_ = Spawn(VELMORA_LOG_TOOL, args, options, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::unlink(errPath_.c_str());
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  input_ = pipeFds[1];
}

RunningTool::~RunningTool() {
  CloseInput();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    WaitFor(pid_);
  }
  ::unlink(errPath_.c_str());
}

void RunningTool::Write(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the tool's input");
    done += static_cast<std::size_t>(n);
  }
}

bool RunningTool::InputRead() const {
  // FIONREAD on either end of a pipe counts the bytes not yet read.
  int unread = 0;
  return input_ >= 0 && ::ioctl(input_, FIONREAD, &unread) == 0 && unread == 0;
}

void RunningTool::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void RunningTool::Signal(int signal) { ::kill(pid_, signal); }

int RunningTool::Wait() {
  const int code = WaitFor(pid_);
  pid_ = -1;
  return code;
}

std::string RunningTool::Err() const { return ReadAll(errPath_); }

namespace {

// The expression of the document's one code block marked "regex".
const std::regex& LogLineRegex() {
  static const std::regex expression = [] {
    const std::string doc = ReadAll(VELMORA_LOG_FORMAT_DOC);
    const std::string open = "```regex\n";
    const std::size_t start = doc.find(open);
    const std::size_t end = start == std::string::npos ? start : doc.find("\n```", start + open.size());
    if (end == std::string::npos) throw std::runtime_error("no ```regex block in " VELMORA_LOG_FORMAT_DOC);
    return std::regex(doc.substr(start + open.size(), end - start - open.size()), std::regex::ECMAScript);
  }();
  return expression;
}

}  // namespace

bool ParseLogLine(const std::string& text, LogLine* line) {
  std::smatch m;
  if (!std::regex_match(text, m, LogLineRegex())) return false;
  *line = LogLine{};
  if (m[1].matched) {
    line->header = true;
    line->stamp = m[1];
    return true;
  }
  line->stamp = m[2];
  line->zoneHours = m[3];
  line->zoneMinutes = m[4];
  line->level = m[5];
  line->tag = m[6];
  line->file = m[7];
  line->line = std::stol(m[8]);
  line->function = m[9];
  line->pid = std::stoull(m[10]);
  line->tid = std::stoull(m[11]);
  line->message = m[12];
  return true;
}

std::vector<LogLine> ParseLog(const std::string& text) {
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "log text does not end in CR LF: " << text.substr(start, 200);
      break;
    }
    LogLine line;
    const std::string raw = text.substr(start, end - start);
    if (ParseLogLine(raw, &line)) {
      lines.push_back(line);
    } else {
      ADD_FAILURE() << "line does not match the documented expression: " << raw.substr(0, 300);
    }
    start = end + 2;
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& l : lines) {
    if (!l.header) messages.push_back(l.message);
  }
  return messages;
}

bool MatchesRegex(const std::string& text, const std::string& expression) {
  return std::regex_match(text, std::regex(expression, std::regex::ECMAScript));
}

RunResult Shell(const std::string& command) {
  RunResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::vector<std::string> ZipEntries(const std::string& zipPath) {
  const RunResult listing = Shell("unzip -Z1 " + Quote(zipPath));
  EXPECT_EQ(listing.exitCode, 0) << "unzip -Z1 " << zipPath;
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < listing.out.size()) {
    std::size_t end = listing.out.find('\n', start);
    if (end == std::string::npos) end = listing.out.size();
    names.push_back(listing.out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string ZipEntry(const std::string& zipPath, const std::string& entry) {
  const RunResult content = Shell("unzip -p " + Quote(zipPath) + " " + Quote(entry));
  EXPECT_EQ(content.exitCode, 0) << "unzip -p " << zipPath << " " << entry;
  return content.out;
}

bool Eventually(const std::function<bool()>& done) {
  for (int tries = 0; tries < 2000; ++tries) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace velmora::tools::test
