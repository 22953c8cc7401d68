// SPDX-License-Identifier: MIT
// velmora-log: logs its standard input (or a named pipe) through the
// velmora_common logger, one message per input line, so that the lines are
// cut, filtered, rotated and archived exactly as the library does it for any
// program. It can serve as the log writer of a service:
//
//   some-program | velmora-log --dir /var/log/some-program --max-kb 1024 --keep 5
//   velmora-log --fifo /run/some-program/log --dir /var/log/some-program
//
// Rotation by time, pruning by age and the durability (--rotate, --max-age,
// --durability) are the library's run-time settings, given with Configure;
// --config follows a settings file over them. On Linux SIGHUP ends the line
// in hand, closes and reopens the log and reads the settings file again.
// The log directory and the log file are checked at the start, before any
// input is read; the directory is made and the log opened when the first
// input arrives, so that bad usage, bad input or empty input leave nothing
// behind.
// Exit status: 0 at the end of input or after a stop request (SIGINT or
// SIGTERM; Ctrl+C or Ctrl+Break on Windows), 1 when the log directory (or
// the settings file's name) cannot be used or the input cannot be read, 2 for
// bad usage.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform.h"
#include "velmora/convert.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PriorityLevel;

using velmora_log::kExitFailure;
using velmora_log::kExitOk;
using velmora_log::kExitUsage;

// The prefix every message carries: "[stdin:<input line> velmora-log]".
constexpr const char* kSourceName = "stdin";
constexpr const char* kFunctionName = "velmora-log";

// The library cuts messages into pieces of this many bytes.
constexpr std::size_t kPieceSize = 3000;
// A line longer than this is handed to the library in whole pieces while it
// is still being read, so that memory stays bounded whatever its length.
constexpr std::size_t kHeldPieces = 350;

// The rotated file is "<directory>/velmora_sdk_<14 digits>_old.log": the
// longest name the library forms. It must fit the library's 259-byte paths.
constexpr std::size_t kLongestLibraryPath = 259;
constexpr std::size_t kLongestRotatedName = sizeof("/velmora_sdk_20240314130509_old.log") - 1;
constexpr std::size_t kLongestDirectory = kLongestLibraryPath - kLongestRotatedName;

constexpr const char* kUsage =
    "usage: velmora-log [OPTION]...\n"
    "Logs each line of standard input, or of a named pipe, as one message through the velmora_common logger.\n"
    "\n"
    "  -d, --dir DIR          log directory, created when missing (default ./logs)\n"
    "  -s, --max-kb N         rotate a log file when it reaches N KiB, 1..2097151 (default 5120)\n"
    "  -k, --keep N           archives kept per log file, 1..1000000 (default 1)\n"
    "      --threshold N      highest level written: 0 error, 1 warn, 2 info, 3 debug (default 3)\n"
    "      --level LEVEL      level of every message: error, warn, info or debug (default info)\n"
    "      --channel CHANNEL  sdk (velmora_sdk.log) or api (velmora_api.log) (default sdk)\n"
    "      --rotate WHEN      rotate by time too: hourly, daily, daily@HH:MM, every <n>m or every <n>h;\n"
    "                         size (the default) rotates by size only\n"
    "      --max-age AGE      remove archives older than AGE: <n>m, <n>h or <n>d (default: by count only)\n"
    "      --durability HOW   kernel, or disk: each line is synced to the disk before the next is logged\n"
    "                         (default kernel)\n"
    "      --config FILE      follow the settings file FILE; its keys go over the options\n"
    "      --env              take the settings in VELMORA_LOG too, over the file's\n"
    "%s"
    "  -0, --null             lines end at NUL bytes instead of line feeds\n"
    "  -h, --help             print this help and exit\n"
    "      --version          print the version and exit\n"
    "Options with a value also take the forms --name=VALUE and -xVALUE; short options without a value\n"
    "can be grouped (-0d DIR).%s\n";

// A run-time setting given by an option: the option as given, for the
// messages, and the key=value pair it stands for.
struct SettingOption {
  std::string name;
  std::string key;
  std::string value;
};

struct Options {
  std::string directory = "./logs";
  unsigned maxKb = 5120;
  unsigned keep = 1;
  unsigned threshold = 3;
  PriorityLevel level = Velmora::Logger::PRIORITY_INFO;
  bool apiChannel = false;
  std::string fifo;  // empty: standard input
  bool nullSeparated = false;
  // --rotate, --max-age and --durability, in the order given, each key once
  // (its last value).
  std::vector<SettingOption> settings;
  std::string settingsFile;  // empty: none
  bool environment = false;
};

enum class ParseResult { kRun, kExit, kUsageError };

// Every option: its short name (0 for none), long name and whether it takes
// a value.
struct OptionForm {
  char shortName;
  const char* longName;
  bool takesValue;
};
constexpr OptionForm kOptionForms[] = {
    {'d', "--dir", true},      {'s', "--max-kb", true}, {'k', "--keep", true},   {0, "--threshold", true},
    {0, "--level", true},      {0, "--channel", true},  {0, "--rotate", true},   {0, "--max-age", true},
    {0, "--durability", true}, {0, "--config", true},   {0, "--env", false},     {0, "--fifo", true},
    {'0', "--null", false},    {'h', "--help", false},  {0, "--version", false},
};

// The help text, with the lines that differ between the platforms.
void PrintUsage(std::FILE* to) { std::fprintf(to, kUsage, velmora_log::kFifoHelp, velmora_log::kRequestsHelp); }

void UsageError(const std::string& what) {
  std::fprintf(stderr, "velmora-log: %s\n", what.c_str());
  PrintUsage(stderr);
}

// Decimal digits only, within [low, high]. `name` is the option as given.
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

// Applies one option; `name` is the option as given (-k or --keep), for the
// messages.
ParseResult ApplyOption(const OptionForm& form, const std::string& name, const std::string& value, Options* options) {
  const std::string option = form.longName;
  bool ok = true;
  if (option == "--help") {
    PrintUsage(stdout);
    return ParseResult::kExit;
  } else if (option == "--version") {
    std::printf("velmora-log %s\n", VELMORA_LOG_VERSION);
    return ParseResult::kExit;
  } else if (option == "--null") {
    options->nullSeparated = true;
  } else if (option == "--dir") {
    ok = !value.empty();
    if (!ok) UsageError(name + ": the directory must not be empty");
    options->directory = value;
  } else if (option == "--fifo") {
    ok = !value.empty();
    if (!ok) UsageError(name + ": the path must not be empty");
    options->fifo = value;
  } else if (option == "--rotate" || option == "--max-age" || option == "--durability") {
    // Checked by the library once all options are read (ConfigureSettings).
    // A ';' would start another setting in the text handed to it.
    ok = value.find(';') == std::string::npos;
    if (ok) {
      const std::string key = option == "--rotate" ? "rotate" : option == "--max-age" ? "max_age" : "durability";
      auto& settings = options->settings;
      settings.erase(std::remove_if(settings.begin(), settings.end(), [&key](const auto& s) { return s.key == key; }),
                     settings.end());
      settings.push_back({name, key, value});
    } else {
      UsageError(name + ": '" + value + "' is not one value (';' separates settings)");
    }
  } else if (option == "--config") {
    ok = !value.empty();
    if (!ok) UsageError(name + ": the path must not be empty");
    options->settingsFile = value;
  } else if (option == "--env") {
    options->environment = true;
  } else if (option == "--max-kb") {
    // 2097151 KiB is the largest limit whose byte count fits the
    // library's signed 32-bit size field.
    ok = ParseNumber(name, value, 1, 2097151, &options->maxKb);
  } else if (option == "--keep") {
    ok = ParseNumber(name, value, 1, 1000000, &options->keep);
  } else if (option == "--threshold") {
    ok = ParseNumber(name, value, 0, 3, &options->threshold);
  } else if (option == "--level") {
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
      UsageError(name + ": '" + value + "' is not one of error, warn, info, debug");
    }
  } else {  // --channel
    ok = value == "sdk" || value == "api";
    if (ok) {
      options->apiChannel = value == "api";
    } else {
      UsageError(name + ": '" + value + "' is not one of sdk, api");
    }
  }
  return ok ? ParseResult::kRun : ParseResult::kUsageError;
}

// Options are read from left to right; --help and --version act when they
// are reached, and the first bad option ends the parsing.
ParseResult ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    ParseResult result = ParseResult::kRun;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg;
      std::string value;
      const std::size_t equals = name.find('=');
      const bool hasValue = equals != std::string::npos;
      if (hasValue) {
        value = name.substr(equals + 1);
        name.erase(equals);
      }
      const auto* form = std::find_if(std::begin(kOptionForms), std::end(kOptionForms),
                                      [&name](const OptionForm& o) { return name == o.longName; });
      if (form == std::end(kOptionForms)) {
        UsageError("unknown option '" + name + "'");
        return ParseResult::kUsageError;
      }
      if (!form->takesValue && hasValue) {
        UsageError("option " + name + " takes no value");
        return ParseResult::kUsageError;
      }
      if (form->takesValue && !hasValue) {
        if (i + 1 >= argc) {
          UsageError("option " + name + " needs a value");
          return ParseResult::kUsageError;
        }
        value = argv[++i];
      }
      result = ApplyOption(*form, name, value, options);
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      // A group of short options; one that takes a value takes the rest of
      // the group, or else the next argument.
      for (std::size_t j = 1; j < arg.size() && result == ParseResult::kRun; ++j) {
        const std::string name = std::string("-") + arg[j];
        const auto* form = std::find_if(std::begin(kOptionForms), std::end(kOptionForms),
                                        [c = arg[j]](const OptionForm& o) { return o.shortName == c; });
        if (form == std::end(kOptionForms)) {
          UsageError("unknown option '" + name + "'");
          return ParseResult::kUsageError;
        }
        if (!form->takesValue) {
          result = ApplyOption(*form, name, "", options);
          continue;
        }
        std::string value = arg.substr(j + 1);
        if (value.empty()) {
          if (i + 1 >= argc) {
            UsageError("option " + name + " needs a value");
            return ParseResult::kUsageError;
          }
          value = argv[++i];
        }
        result = ApplyOption(*form, name, value, options);
        break;
      }
    } else {
      UsageError("unexpected argument '" + arg + "'");
      return ParseResult::kUsageError;
    }
    if (result != ParseResult::kRun) return result;
  }
  return ParseResult::kRun;
}

using velmora_log::Fail;

// Checks the log directory and the log file in it without creating
// anything, and returns the directory's absolute path in the locale's
// encoding and in UTF-8, as LogInit takes it; false (reported) when they
// cannot be used. A missing directory is checked for whether it can be made.
bool CheckDirectory(const Options& options, std::string* path, std::string* utf8Directory) {
  std::string why;
  if (!velmora_log::AbsoluteDirectory(options.directory, path, &why)) {
    Fail("cannot use log directory '" + options.directory + "': " + why);
    return false;
  }
  if (path->size() > kLongestDirectory) {
    Fail("cannot use log directory '" + *path + "': its path has " + std::to_string(path->size()) + " bytes, at most " +
         std::to_string(kLongestDirectory) + " leave room for the names of rotated files");
    return false;
  }
  // Command-line text is in the locale's encoding; LogInit takes UTF-8 and
  // converts it back.
  try {
    *utf8Directory = Velmora::Util::Convert::ansistring_to_utf8string(*path);
  } catch (const std::range_error&) {
    Fail("cannot use log directory '" + *path + "': the name is not valid in the locale's encoding");
    return false;
  }

  using velmora_log::PathKind;
  switch (velmora_log::KindOf(*path)) {
    case PathKind::kOther:
      Fail("cannot use log directory '" + *path + "': not a directory");
      return false;
    case PathKind::kMissing:
      // Nothing in it to check yet.
      if (velmora_log::CanMakeDirectories(*path, &why)) return true;
      Fail("cannot create log directory '" + *path + "': " + why);
      return false;
    case PathKind::kDirectory:
      break;
  }
  if (!velmora_log::CanWrite(*path, true, &why)) {
    Fail("cannot write to log directory '" + *path + "': " + why);
    return false;
  }
  const std::string file = velmora_log::JoinPath(*path, options.apiChannel ? "velmora_api.log" : "velmora_sdk.log");
  switch (velmora_log::KindOf(file)) {
    case PathKind::kMissing:
      return true;
    case PathKind::kDirectory:
      why = "is a directory";
      break;
    case PathKind::kOther:
      if (velmora_log::CanWrite(file, false, &why)) return true;
      break;
  }
  Fail("cannot write to log file '" + file + "': " + why);
  return false;
}

// Makes the directory ready for the library, checked first, and opens both
// channels of the logger in it; false (reported) when it cannot be used.
bool OpenLog(LogCategory& log, const Options& options) {
  std::string path, directory, why;
  if (!CheckDirectory(options, &path, &directory)) return false;
  if (!velmora_log::MakeDirectories(path, &why)) {
    Fail("cannot create log directory '" + path + "': " + why);
    return false;
  }
  try {
    log.LogInit(directory, options.maxKb, options.keep, options.threshold);
  } catch (const std::range_error&) {
    Fail("cannot use log directory '" + options.directory + "': the name is not valid in the locale's encoding");
    return false;
  }
  return true;
}

// What Configure's message for a bad pair says about its value: the text
// after "velmora settings: 'key=value': ", or else after its first part.
std::string WhyBad(const std::string& message, const SettingOption& setting) {
  static const std::string kStart = "velmora settings: ";
  const std::string named = kStart + "'" + setting.key + "=" + setting.value + "': ";
  if (message.rfind(named, 0) == 0) return message.substr(named.size());
  if (message.rfind(kStart, 0) == 0) return message.substr(kStart.size());
  return message;
}

// Gives the library the settings of --rotate, --max-age and --durability,
// which it checks in its own language. Called before LogInit, so that the
// channels open with them and a bad value creates nothing. False (a usage
// error naming the option) when one is bad.
bool ConfigureSettings(LogCategory& log, const Options& options) {
  if (options.settings.empty()) return true;
  std::string text;
  for (const SettingOption& s : options.settings) text += s.key + "=" + s.value + ";";
  try {
    log.Configure(text);
    return true;
  } catch (const std::invalid_argument&) {
  }
  // Which one is bad: each alone, in the order given. What a good one
  // applies goes unused, since the program ends here.
  for (const SettingOption& s : options.settings) {
    try {
      log.Configure(s.key + "=" + s.value);
    } catch (const std::invalid_argument& error) {
      UsageError(s.name + ": " + WhyBad(error.what(), s));
      return false;
    }
  }
  UsageError("the settings '" + text + "' are not taken");
  return false;
}

// Reads the settings file (its path in UTF-8) and follows it. When it is not
// read now (missing, unreadable, or not to be trusted), one line here; the
// library's WARN line in the sdk log says why, and it takes the file once it
// can be read.
void FollowSettingsFile(LogCategory& log, const Options& options, const std::string& utf8Path) {
  if (log.UseSettingsFile(utf8Path)) return;
  Fail("settings file '" + options.settingsFile +
       "' not read (velmora_sdk.log says why); it is followed and taken once it can be read");
}

class LineLogger {
 public:
  LineLogger(LogCategory& log, const Options& options)
      : log_(log), options_(options), separator_(options.nullSeparated ? '\0' : '\n') {}

  // Splits `data` into lines; text after the last line end is kept for the
  // next call.
  void Consume(const char* data, std::size_t size) {
    const char* end = data + size;
    while (data < end) {
      const char* lineEnd =
          static_cast<const char*>(std::memchr(data, separator_, static_cast<std::size_t>(end - data)));
      if (lineEnd == nullptr) {
        held_.append(data, end);
        if (held_.size() > kHeldPieces * kPieceSize) PassWholePieces();
        return;
      }
      held_.append(data, lineEnd);
      FinishLine();
      data = lineEnd + 1;
    }
  }

  // The text in hand at the end of input (or of one writer of a named pipe,
  // or at a stop) is a line too.
  void Finish() {
    if (!held_.empty()) FinishLine();
  }

  // Logs the text in hand before the log is closed (SIGHUP). The rest of its
  // input line, when it comes, is logged with the same line number. A CR at
  // its end is kept back: it may be the first half of a CR LF line end.
  void EndLineInHand() {
    const std::size_t pass = held_.size() - (HoldsCarriageReturn() ? 1 : 0);
    if (pass == 0) return;
    Print(held_.substr(0, pass));
    held_.erase(0, pass);
  }

 private:
  // With LF line ends, a CR right before one (or at the very end) is dropped.
  bool HoldsCarriageReturn() const { return separator_ == '\n' && !held_.empty() && held_.back() == '\r'; }

  void FinishLine() {
    if (HoldsCarriageReturn()) held_.pop_back();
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
  const char separator_;
  std::string held_;
  int lineNumber_ = 1;
};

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

  LogCategory& log = LogCategory::GetInstance();
  if (!ConfigureSettings(log, options)) return kExitUsage;

  // From here on the stop and reopen requests are held until the input is
  // waited for, so nothing read before one is lost.
  velmora_log::HoldRequests();

  // Command-line text is in the locale's encoding; UseSettingsFile takes
  // UTF-8, as LogInit does.
  std::string settingsFile;
  if (!options.settingsFile.empty()) {
    try {
      settingsFile = Velmora::Util::Convert::ansistring_to_utf8string(options.settingsFile);
    } catch (const std::range_error&) {
      Fail("cannot use settings file '" + options.settingsFile + "': the name is not valid in the locale's encoding");
      return kExitFailure;
    }
  }

  // Everything that can be checked without creating anything is checked
  // now; the directory is made and the log opened when the first input
  // arrives, so that a run whose input is empty, or whose named pipe cannot
  // be opened, leaves nothing behind.
  {
    std::string path, utf8Directory;
    if (!CheckDirectory(options, &path, &utf8Directory)) return kExitFailure;
  }
  bool logOpen = false;
  const auto openLog = [&log, &options, &settingsFile, &logOpen] {
    if (!OpenLog(log, options)) return false;
    logOpen = true;
    // The library applies its sources in one order whatever the order of
    // the calls: the options (LogInit, Configure), then the file, then the
    // environment. Made in that order, the lines about them in the log tell
    // each source's part.
    if (!settingsFile.empty()) FollowSettingsFile(log, options, settingsFile);
    if (options.environment) log.UseEnvironment();
    return true;
  };

  LineLogger lines(log, options);
  const velmora_log::InputSink sink{
      [&lines, &logOpen, &openLog](const char* data, std::size_t size) {
        if (!logOpen && !openLog()) return false;
        lines.Consume(data, size);
        return true;
      },
      [&lines] { lines.Finish(); },
      [&lines] { lines.EndLineInHand(); },
      [&log, &options, &settingsFile, &logOpen] {
        // Nothing to reopen before the first input: the directory is only
        // checked again, and the log still opens with the first input.
        if (!logOpen) {
          std::string path, utf8Directory;
          return CheckDirectory(options, &path, &utf8Directory);
        }
        // Everything read so far went to the log being closed; the next
        // message opens the file anew, with a header line. The settings stay
        // over LogInit's values, and the settings file is read at once
        // instead of at the next look.
        log.LogUnit();
        if (!OpenLog(log, options)) return false;
        if (!settingsFile.empty()) FollowSettingsFile(log, options, settingsFile);
        return true;
      },
  };
  const int status = velmora_log::ReadInput(options.fifo, sink);
  log.LogUnit();
  // Returning from main ends the process normally. On Linux the library
  // waits for its archive threads when it is unloaded, so every rotated file
  // is archived (or kept with its failure line) before the process is gone;
  // on Windows the exit ends those threads first, and the log's next start
  // finishes the archives they left.
  return status;
}

namespace velmora_log {
void Fail(const std::string& what) { std::fprintf(stderr, "velmora-log: %s\n", what.c_str()); }
}  // namespace velmora_log
