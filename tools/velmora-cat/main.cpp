// SPDX-License-Identifier: MIT
// velmora-cat: prints the lines of one velmora_common log across its zip
// archives, rotated files and live file in time order, each rotation once,
// and with --follow goes on printing new lines across rotations.
//
//   velmora-cat --channel api --since "2024-03-14 13:00" --level warn /var/log/app
//   velmora-cat --follow /var/log/app
//   velmora-cat --follow --state /var/lib/ship/sdk.state /var/log/app
//
// It only reads: nothing in the log directory is changed or locked.
// Exit status: 0 when everything asked for was printed, 1 when a file could
// not be read or a directory holds no file of the log (reported, the rest
// printed), 2 for bad usage.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "follow.h"
#include "lines.h"
#include "sources.h"
#include "system.h"

namespace {

using velmora::cat::ChunkReader;
using velmora::cat::FileReader;
using velmora::cat::FileStatus;
using velmora::cat::Filters;
using velmora::cat::LinePrinter;
using velmora::cat::LineSplitter;
using velmora::cat::LogName;
using velmora::cat::OpenResult;
using velmora::cat::Output;
using velmora::cat::Snapshot;
using velmora::cat::Source;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: velmora-cat [OPTION]... DIR|FILE...\n"
    "Prints the lines of a velmora_common log in time order: its zip archives, rotated files and live file\n"
    "in a directory DIR, each rotation once, or the files named.\n"
    "\n"
    "  --channel CHANNEL  the log of each DIR: sdk (velmora_sdk.log) or api (velmora_api.log) (default sdk)\n"
    "  --base NAME        the log NAME.log of each DIR instead, for other log file names\n"
    "  --since TIME       lines at or after TIME: YYYY-MM-DD[ hh:mm[:ss[.fff]]], local time as the lines\n"
    "                     show it, or with a zone appended (Z, +hh:mm, -hh:mm)\n"
    "  --until TIME       lines before TIME, in the same forms\n"
    "  --level LEVEL      lines of at most this level: error, warn, info or debug (default debug)\n"
    "  --grep REGEX       lines that match REGEX (POSIX extended), searched in the whole line\n"
    "  --headers          print the header lines, and the notes of failed archiving, too\n"
    "  --crlf             end lines in CR LF as the files do (default LF)\n"
    "  --follow           go on printing new lines, across rotations, until %s;\n"
    "                     takes one DIR, or one live log file\n"
    "  --state FILE       with --follow: keep the place reached in FILE after each batch of lines, and\n"
    "                     go on from there at the next start: every line printed at least once, a\n"
    "                     line printed twice only from the last batch before a crash\n"
    "  --stats            with --follow: print a summary of what was printed to standard error at the end\n"
    "  --help             print this help and exit\n"
    "  --version          print the version and exit\n"
    "Options also take the form --name=VALUE; -- ends the options.\n";

struct Options {
  std::string base = "velmora_sdk";
  Filters filters;
  std::string grep;
  bool grepSet = false;
  bool follow = false;
  bool stats = false;
  std::string state;
  std::vector<std::string> operands;
};

enum class ParseResult { kRun, kExit, kUsageError };

void PrintUsage() { std::printf(kUsage, velmora::cat::kStopRequestsHelp); }

void UsageError(const std::string& what) {
  std::fprintf(stderr, "velmora-cat: %s (velmora-cat --help shows the usage)\n", what.c_str());
}

bool ParseValue(const std::string& name, const std::string& value, Options* options) {
  if (name == "--channel") {
    if (value != "sdk" && value != "api") {
      UsageError("--channel: '" + value + "' is not one of sdk, api");
      return false;
    }
    options->base = "velmora_" + value;
  } else if (name == "--base") {
    if (value.empty() || std::any_of(value.begin(), value.end(), velmora::cat::IsSeparator)) {
      UsageError("--base: '" + value + "' is not a file name without its .log");
      return false;
    }
    options->base = value;
  } else if (name == "--since" || name == "--until") {
    velmora::cat::TimeBound& bound = name == "--since" ? options->filters.since : options->filters.until;
    if (!velmora::cat::ParseTimeBound(value, &bound)) {
      UsageError(name + ": '" + value + "' is not a time such as 2024-03-14 13:05:09 or 2024-03-14T13:05+08:00");
      return false;
    }
  } else if (name == "--level") {
    static const char* const kLevels[] = {"error", "warn", "info", "debug"};
    const auto found = std::find(std::begin(kLevels), std::end(kLevels), value);
    if (found == std::end(kLevels)) {
      UsageError("--level: '" + value + "' is not one of error, warn, info, debug");
      return false;
    }
    options->filters.maxLevel = static_cast<int>(found - std::begin(kLevels));
  } else if (name == "--state") {
    if (value.empty()) {
      UsageError("--state: needs a file name");
      return false;
    }
    options->state = value;
  } else {  // --grep
    options->grep = value;
    options->grepSet = true;
  }
  return true;
}

ParseResult ParseArguments(int argc, char** argv, Options* options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (optionsEnded || name.empty() || name[0] != '-' || name == "-") {
      options->operands.push_back(name);
      continue;
    }
    if (name == "--") {
      optionsEnded = true;
      continue;
    }
    if (name == "--help") {
      PrintUsage();
      return ParseResult::kExit;
    }
    if (name == "--version") {
      std::printf("velmora-cat %s\n", VELMORA_CAT_VERSION);
      return ParseResult::kExit;
    }
    std::string value;
    bool hasValue = false;
    if (const std::size_t equals = name.find('='); equals != std::string::npos && name.compare(0, 2, "--") == 0) {
      value = name.substr(equals + 1);
      name.erase(equals);
      hasValue = true;
    }
    if (name == "--headers" || name == "--crlf" || name == "--follow" || name == "--stats") {
      if (hasValue) {
        UsageError("option " + name + " takes no value");
        return ParseResult::kUsageError;
      }
      (name == "--headers" ? options->filters.headers
       : name == "--crlf"  ? options->filters.crlf
       : name == "--stats" ? options->stats
                           : options->follow) = true;
      continue;
    }
    const bool takesValue = name == "--channel" || name == "--base" || name == "--since" || name == "--until" ||
                            name == "--level" || name == "--grep" || name == "--state";
    if (!takesValue) {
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
    if (!ParseValue(name, value, options)) return ParseResult::kUsageError;
  }
  if (options->operands.empty()) {
    UsageError("no log directory or file given");
    return ParseResult::kUsageError;
  }
  if (!options->follow && (!options->state.empty() || options->stats)) {
    UsageError(std::string(options->stats ? "--stats" : "--state") + " needs --follow");
    return ParseResult::kUsageError;
  }
  if (options->follow && options->operands.size() != 1) {
    UsageError("--follow takes one log directory or live log file");
    return ParseResult::kUsageError;
  }
  return ParseResult::kRun;
}

bool EndsWith(const std::string& text, const char* end) {
  const std::size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// Failures go to standard error, each once, after what was printed before
// them; any of them makes the exit status 1.
class Reporter {
 public:
  explicit Reporter(Output& out) : out_(out) {}
  void Report(const std::string& what) {
    if (!reported_.insert(what).second) return;
    out_.Flush();
    std::fprintf(stderr, "velmora-cat: %s\n", what.c_str());
  }
  bool any() const { return !reported_.empty(); }

 private:
  Output& out_;
  std::set<std::string> reported_;
};

// Prints one file whole.
void PrintSource(const Source& source, LinePrinter& printer, LineSplitter& splitter, Reporter& reporter) {
  std::unique_ptr<ChunkReader> reader;
  std::string readPath, error;
  int fd = -1;
  switch (velmora::cat::OpenSource(source, &reader, &readPath, &fd, &error)) {
    case OpenResult::kOpen:
      break;
    case OpenResult::kMissing:
      // A listed rotation that is gone was pruned by a later rotation.
      if (!source.listed) reporter.Report("cannot read '" + source.path + "': " + std::strerror(ENOENT));
      return;
    case OpenResult::kFailed:
      reporter.Report(error);
      return;
  }
  printer.BeginFile(source.key.zoneKnown, source.key.zoneMinutes);
  splitter.Reset();
  if (!splitter.Pump(*reader, printer, true)) {
    splitter.Reset();
    reporter.Report("cannot read '" + readPath + "': " + reader->Error());
  }
  if (fd >= 0) velmora::cat::CloseFile(fd);
}

// The log a directory operand names, or the log whose live file a file
// operand is (for --follow).
LogName LogOfDirectory(const std::string& directory, const std::string& base) {
  return LogName{velmora::cat::WithoutTrailingSeparators(directory), base};
}

LogName LogOfLiveFile(const std::string& path) {
  std::string directory, name;
  velmora::cat::SplitPath(path, &directory, &name);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  return LogName{directory, name};
}

// How the logs of a directory are named on the command line.
std::string OptionFor(const std::string& base) {
  return base == "velmora_sdk" ? "--channel sdk" : base == "velmora_api" ? "--channel api" : "--base " + base;
}

// What a directory without the log asked for holds instead: "the directory
// holds velmora_sdk (--channel sdk), MyLog (--base MyLog)".
std::string LogsThere(const std::string& directory) {
  std::vector<std::string> bases;
  if (velmora::cat::ListLogs(directory, &bases) != 0 || bases.empty()) return "the directory holds no log";
  std::string text = "the directory holds ";
  for (std::size_t i = 0; i < bases.size(); ++i) {
    text += (i == 0 ? "" : ", ") + bases[i] + " (" + OptionFor(bases[i]) + ")";
  }
  return text;
}

// "no log velmora_api in 'DIR' (no velmora_api.log, rotated file or
// archive)", for a directory without any file of the log; `yet` when it is
// waited for.
std::string NoLog(const LogName& log, const std::string& shown, bool yet) {
  return "no log " + log.base + " in '" + shown + "'" + (yet ? " yet" : "") + " (no " + log.base +
         ".log, rotated file or archive)";
}

// Every file the operands name, in time order, each once.
int PrintAll(const Options& options, Output& out) {
  Reporter reporter(out);
  std::vector<Source> sources;
  for (const std::string& operand : options.operands) {
    FileStatus info;
    if (const int failure = velmora::cat::StatusOfPath(operand, &info); failure != 0) {
      reporter.Report("cannot read '" + operand + "': " + std::strerror(failure));
      continue;
    }
    if (info.directory) {
      Snapshot snapshot;
      std::string error;
      std::vector<std::string> failures;
      const bool listed =
          velmora::cat::TakeSnapshot(LogOfDirectory(operand, options.base), false, &snapshot, &error, &failures);
      for (const std::string& f : failures) reporter.Report(f);
      if (!listed) {
        reporter.Report(error);
        continue;
      }
      if (snapshot.rotations.empty() && !snapshot.hasLive && failures.empty()) {
        // Most likely a wrong --channel, --base or directory: say which logs
        // are there.
        reporter.Report(NoLog(LogOfDirectory(operand, options.base), operand, false) + "; " + LogsThere(operand));
        continue;
      }
      for (Source& s : snapshot.rotations) sources.push_back(std::move(s));
      if (snapshot.hasLive) sources.push_back(std::move(snapshot.live));
    } else if (info.regular) {
      Source source;
      source.path = operand;
      source.zip = EndsWith(operand, ".zip");
      source.key.stamp = velmora::cat::StampOfName(operand);
      std::string error;
      switch (velmora::cat::ProbeSource(&source, &error)) {
        case OpenResult::kOpen:
          sources.push_back(std::move(source));
          break;
        case OpenResult::kMissing:
          reporter.Report("cannot read '" + operand + "': " + std::strerror(ENOENT));
          break;
        case OpenResult::kFailed:
          reporter.Report(error);
          break;
      }
    } else {
      reporter.Report("cannot read '" + operand + "': not a regular file or a directory");
    }
  }

  // A file named twice (a directory and a file in it) is printed once.
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [&seen](const Source& s) {
                                 return s.inode != 0 && !seen.insert({s.device, s.inode}).second;
                               }),
                sources.end());
  std::stable_sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.key < b.key; });

  LinePrinter printer(options.filters, out);
  LineSplitter splitter;
  for (const Source& s : sources) PrintSource(s, printer, splitter, reporter);
  out.Flush();
  return reporter.any() ? kExitFailure : kExitOk;
}

// Prints the log, then its new lines as they come, until a stop request.
int Follow(const Options& options, Output& out) {
  const std::string& operand = options.operands[0];
  FileStatus info;
  const bool exists = velmora::cat::StatusOfPath(operand, &info) == 0;
  const bool isDirectory = exists ? info.directory : !EndsWith(operand, ".log");
  if ((!exists || !info.directory) && (EndsWith(operand, ".zip") || EndsWith(operand, "_old.log"))) {
    UsageError("--follow takes a live log file, not '" + operand + "'");
    return kExitUsage;
  }
  velmora::cat::FollowSettings settings;
  settings.log = isDirectory ? LogOfDirectory(operand, options.base) : LogOfLiveFile(operand);
  // For a live file named on the command line, its earlier rotations are not
  // printed.
  settings.skipHistory = !isDirectory;
  settings.statePath = options.state;
  settings.stats = options.stats;
  // The log is waited for when it is not there yet (a program that has not
  // written its first line); a note says so, and which logs are there, in
  // case the name is wrong. It is no failure.
  if (FileStatus directory;
      velmora::cat::StatusOfPath(settings.log.directory, &directory) != 0 || !directory.directory) {
    std::fprintf(stderr, "velmora-cat: no directory '%s' yet; waiting for it and the log %s in it\n",
                 settings.log.directory.c_str(), settings.log.base.c_str());
  } else if (!velmora::cat::HasFiles(settings.log)) {
    std::fprintf(stderr, "velmora-cat: %s, waiting for it; %s\n",
                 NoLog(settings.log, settings.log.directory, true).c_str(), LogsThere(settings.log.directory).c_str());
  }
  Reporter reporter(out);
  const int status = velmora::cat::FollowLog(settings, options.filters, out,
                                             [&reporter](const std::string& what) { reporter.Report(what); });
  return status != 0 || reporter.any() ? kExitFailure : kExitOk;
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
  velmora::cat::Pattern grep;
  if (options.grepSet) {
    std::string why;
    if (!grep.Compile(options.grep, &why)) {
      UsageError("--grep: '" + options.grep + "' is not a regular expression: " + why);
      return kExitUsage;
    }
    options.filters.grep = &grep;
  }

  static Output out;
  return options.follow ? Follow(options, out) : PrintAll(options, out);
}
