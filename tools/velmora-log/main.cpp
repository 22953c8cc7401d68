// velmora-log: logs its standard input through the velmora_common logger,
// one message per input line, so that the lines are cut, filtered, rotated
// and archived exactly as the library does it for any program.
//
//   some-program | velmora-log --dir /var/log/some-program --max-kb 1024 --keep 5
//
// Exit status: 0 at the end of input or after SIGINT/SIGTERM, 1 when the log
// directory cannot be used or standard input cannot be read, 2 for bad usage.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "velmora/convert.h"
#include "velmora/logger.h"

namespace {

namespace fs = std::filesystem;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PriorityLevel;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The prefix every message carries: "[stdin:<input line> velmora-log]".
constexpr const char* kSourceName = "stdin";
constexpr const char* kFunctionName = "velmora-log";

// The library cuts messages into pieces of this many bytes.
constexpr std::size_t kPieceSize = 3000;
// A line longer than this is handed to the library in whole pieces while it
// is still being read, so that memory stays bounded whatever its length.
constexpr std::size_t kHeldPieces = 350;
constexpr std::size_t kReadSize = 64 * 1024;

// The rotated file is "<directory>/velmora_sdk_<14 digits>_old.log": the
// longest name the library forms. It must fit the library's 259-byte paths.
constexpr std::size_t kLongestLibraryPath = 259;
constexpr std::size_t kLongestRotatedName = sizeof("/velmora_sdk_20240314130509_old.log") - 1;
constexpr std::size_t kLongestDirectory = kLongestLibraryPath - kLongestRotatedName;

constexpr const char* kUsage =
    "usage: velmora-log [OPTION]...\n"
    "Logs each line of standard input as one message through the velmora_common logger.\n"
    "\n"
    "  --dir DIR          log directory, created when missing (default ./logs)\n"
    "  --max-kb N         rotate a log file when it reaches N KiB, 1..2097151 (default 5120)\n"
    "  --keep N           archives kept per log file, 1..1000000 (default 1)\n"
    "  --threshold N      highest level written: 0 error, 1 warn, 2 info, 3 debug (default 3)\n"
    "  --level LEVEL      level of every message: error, warn, info or debug (default info)\n"
    "  --channel CHANNEL  sdk (velmora_sdk.log) or api (velmora_api.log) (default sdk)\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "Options also take the form --name=VALUE.\n";

struct Options {
  std::string directory = "./logs";
  unsigned maxKb = 5120;
  unsigned keep = 1;
  unsigned threshold = 3;
  PriorityLevel level = Velmora::Logger::PRIORITY_INFO;
  bool apiChannel = false;
};

enum class ParseResult { kRun, kExit, kUsageError };

void UsageError(const std::string& what) { std::fprintf(stderr, "velmora-log: %s\n%s", what.c_str(), kUsage); }

// Decimal digits only, within [low, high].
bool ParseNumber(const std::string& name, const std::string& text, unsigned low, unsigned high, unsigned* value) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    UsageError(name + ": '" + text + "' is not a number");
    return false;
  }
  unsigned long long n = 0;
  for (char c : text) {
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > high) break;
  }
  if (n < low || n > high) {
    UsageError(name + ": " + text + " is out of range (" + std::to_string(low) + ".." + std::to_string(high) + ")");
    return false;
  }
  *value = static_cast<unsigned>(n);
  return true;
}

ParseResult ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help") {
      std::fputs(kUsage, stdout);
      return ParseResult::kExit;
    }
    if (name == "--version") {
      std::printf("velmora-log %s\n", VELMORA_LOG_VERSION);
      return ParseResult::kExit;
    }
    if (name.compare(0, 2, "--") != 0 || name.size() == 2) {
      UsageError("unexpected argument '" + name + "'");
      return ParseResult::kUsageError;
    }

    std::string value;
    bool hasValue = false;
    if (const std::size_t equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.erase(equals);
      hasValue = true;
    }
    const bool known = name == "--dir" || name == "--max-kb" || name == "--keep" || name == "--threshold" ||
                       name == "--level" || name == "--channel";
    if (!known) {
      UsageError("unknown option '" + name + "'");
      return ParseResult::kUsageError;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        UsageError("option " + name + " needs a value");
        return ParseResult::kUsageError;
      }
      value = argv[++i];
    }

    bool ok = true;
    if (name == "--dir") {
      ok = !value.empty();
      if (!ok) UsageError("--dir: the directory must not be empty");
      options->directory = value;
    } else if (name == "--max-kb") {
      // 2097151 KiB is the largest limit whose byte count fits the
      // library's signed 32-bit size field.
      ok = ParseNumber(name, value, 1, 2097151, &options->maxKb);
    } else if (name == "--keep") {
      ok = ParseNumber(name, value, 1, 1000000, &options->keep);
    } else if (name == "--threshold") {
      ok = ParseNumber(name, value, 0, 3, &options->threshold);
    } else if (name == "--level") {
      static const struct {
        const char* name;
        PriorityLevel level;
      } kLevels[] = {{"error", Velmora::Logger::PRIORITY_ERROR},
                     {"warn", Velmora::Logger::PRIORITY_WARN},
                     {"info", Velmora::Logger::PRIORITY_INFO},
                     {"debug", Velmora::Logger::PRIORITY_DEBUG}};
      const auto* found =
          std::find_if(std::begin(kLevels), std::end(kLevels), [&value](const auto& l) { return value == l.name; });
      ok = found != std::end(kLevels);
      if (ok) {
        options->level = found->level;
      } else {
        UsageError("--level: '" + value + "' is not one of error, warn, info, debug");
      }
    } else {  // --channel
      ok = value == "sdk" || value == "api";
      if (ok) {
        options->apiChannel = value == "api";
      } else {
        UsageError("--channel: '" + value + "' is not one of sdk, api");
      }
    }
    if (!ok) return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

void Fail(const std::string& what) { std::fprintf(stderr, "velmora-log: %s\n", what.c_str()); }

// Makes the directory ready for the library and returns its absolute path in
// UTF-8, as LogInit takes it; false (reported) when it cannot be used.
bool PrepareDirectory(const Options& options, std::string* utf8Directory) {
  std::error_code ec;
  // Resolved against the file system as far as it exists, so that the
  // library, which leaves ".." in an absolute path to the system, and these
  // checks look at the same directory.
  fs::path absolute = fs::absolute(options.directory, ec);
  if (!ec) absolute = fs::weakly_canonical(absolute, ec);
  if (ec) {
    Fail("cannot use log directory '" + options.directory + "': " + ec.message());
    return false;
  }
  std::string path = absolute.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  if (path.find('\\') != std::string::npos) {
    Fail("cannot use log directory '" + path + "': the library reads '\\' as a path separator");
    return false;
  }
  if (path.size() > kLongestDirectory) {
    Fail("cannot use log directory '" + path + "': its path has " + std::to_string(path.size()) + " bytes, at most " +
         std::to_string(kLongestDirectory) + " leave room for the names of rotated files");
    return false;
  }
  // Command-line text is in the locale's encoding; LogInit takes UTF-8 and
  // converts it back.
  try {
    *utf8Directory = Velmora::Util::Convert::ansistring_to_utf8string(path);
  } catch (const std::range_error&) {
    Fail("cannot use log directory '" + path + "': the name is not valid in the locale's encoding");
    return false;
  }

  if (fs::exists(path, ec) && !fs::is_directory(path, ec)) {
    Fail("cannot use log directory '" + path + "': not a directory");
    return false;
  }
  fs::create_directories(path, ec);
  if (ec || !fs::is_directory(path, ec)) {
    Fail("cannot create log directory '" + path + "': " + (ec ? ec.message() : "not a directory"));
    return false;
  }
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    Fail("cannot write to log directory '" + path + "': " + std::strerror(errno));
    return false;
  }
  const std::string file = path + (options.apiChannel ? "/velmora_api.log" : "/velmora_sdk.log");
  if (fs::exists(file, ec) && (fs::is_directory(file, ec) || ::access(file.c_str(), W_OK) != 0)) {
    Fail("cannot write to log file '" + file + "'");
    return false;
  }
  return true;
}

volatile sig_atomic_t g_stopRequested = 0;

void RequestStop(int) { g_stopRequested = 1; }

// SIGINT and SIGTERM end the input like its end does. They are blocked except
// while waiting for input, so a signal never falls between the test of the
// flag and the wait; the handlers are installed without SA_RESTART, so the
// wait returns at once. A signal that was ignored when the program started
// stays ignored. `waitMask` receives the mask to wait with.
void InstallStopHandlers(sigset_t* waitMask) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(sig, &action, nullptr);
    sigaddset(&stopSignals, sig);
  }
  sigprocmask(SIG_BLOCK, &stopSignals, waitMask);
  for (int sig : {SIGINT, SIGTERM}) sigdelset(waitMask, sig);
}

class LineLogger {
 public:
  LineLogger(LogCategory& log, const Options& options) : log_(log), options_(options) {}

  // Splits `data` into lines; text after the last line end is kept for the
  // next call.
  void Consume(const char* data, std::size_t size) {
    const char* end = data + size;
    while (data < end) {
      const char* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      if (newline == nullptr) {
        held_.append(data, end);
        if (held_.size() > kHeldPieces * kPieceSize) PassWholePieces();
        return;
      }
      held_.append(data, newline);
      FinishLine();
      data = newline + 1;
    }
  }

  // The text in hand at the end of input (or at a stop) is a line too.
  void Finish() {
    if (!held_.empty()) FinishLine();
  }

 private:
  void FinishLine() {
    if (!held_.empty() && held_.back() == '\r') held_.pop_back();
    Print(held_);
    held_.clear();
    if (lineNumber_ < INT_MAX) ++lineNumber_;
  }

  // Hands on all whole pieces but keeps at least one byte, so that a CR
  // right before the line end is still found and dropped. The library would
  // cut the whole line at the same positions.
  void PassWholePieces() {
    const std::size_t pass = (held_.size() - 1) / kPieceSize * kPieceSize;
    Print(held_.substr(0, pass));
    held_.erase(0, pass);
  }

  void Print(const std::string& text) {
    if (options_.apiChannel) {
      log_.LogPrintApi(options_.level, text, kFunctionName, kSourceName, lineNumber_);
    } else {
      log_.LogPrint(options_.level, text, kFunctionName, kSourceName, lineNumber_);
    }
  }

  LogCategory& log_;
  const Options& options_;
  std::string held_;
  int lineNumber_ = 1;
};

// Logs standard input until its end, a stop signal or a read error; returns
// the exit status.
int LogStandardInput(LineLogger& lines, const sigset_t& waitMask) {
  static char buffer[kReadSize];
  int status = kExitOk;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::ppoll(&input, 1, nullptr, &waitMask) < 0) {
      if (errno == EINTR) {
        if (g_stopRequested) break;
        continue;
      }
      Fail(std::string("cannot wait for standard input: ") + std::strerror(errno));
      status = kExitFailure;
      break;
    }
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      Fail(std::string("cannot read standard input: ") + std::strerror(errno));
      status = kExitFailure;
      break;
    }
    lines.Consume(buffer, static_cast<std::size_t>(n));
  }
  lines.Finish();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (ParseArguments(argc, argv, &options)) {
    case ParseResult::kExit:
      return std::fflush(stdout) == 0 ? kExitOk : kExitFailure;
    case ParseResult::kUsageError:
      return kExitUsage;
    case ParseResult::kRun:
      break;
  }

  // From here on a stop signal is held until the input is waited for, so
  // nothing read before it is lost.
  sigset_t waitMask;
  InstallStopHandlers(&waitMask);

  std::string directory;
  if (!PrepareDirectory(options, &directory)) return kExitFailure;

  LogCategory& log = LogCategory::GetInstance();
  try {
    log.LogInit(directory, options.maxKb, options.keep, options.threshold);
  } catch (const std::range_error&) {
    Fail("cannot use log directory '" + options.directory + "': the name is not valid in the locale's encoding");
    return kExitFailure;
  }

  LineLogger lines(log, options);
  const int status = LogStandardInput(lines, waitMask);
  log.LogUnit();
  // Returning from main ends the process normally: the library waits for its
  // archive threads when it is unloaded, so every rotated file is archived
  // (or kept with its failure line) before the process is gone.
  return status;
}
