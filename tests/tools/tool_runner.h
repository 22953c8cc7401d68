#ifndef VELMORA_TESTS_TOOLS_TOOL_RUNNER_H
#define VELMORA_TESTS_TOOLS_TOOL_RUNNER_H

// Runs the built velmora-log and velmora-cat as separate processes and reads
// what they left: log files parsed with the regular expression of
// docs/log-format.md, and zip archives read with the unzip program.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velmora::tools::test {

struct RunResult {
  int exitCode = -1;  // -1 when the process did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;                               // standard input
  std::string workingDirectory;                    // empty: the test's own
  std::map<std::string, std::string> environment;  // added to or replacing the test's
};

// Options with only the standard input set.
RunOptions WithInput(const std::string& input);

// Runs velmora-log with `args` and waits for it.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs velmora-cat with `args` and waits for it.
RunResult RunCat(const std::vector<std::string>& args, const RunOptions& options = {});

// velmora-cat running in the background, its output collected in files.
class RunningCat {
 public:
  explicit RunningCat(const std::vector<std::string>& args);
  ~RunningCat();
  RunningCat(const RunningCat&) = delete;
  RunningCat& operator=(const RunningCat&) = delete;

  // Waits until the output holds `text`, at most `seconds`; false if not.
  bool WaitForOutput(const std::string& text, int seconds) const;
  // Sends the signal and waits; the exit code, -1 when a signal ended it.
  int Stop(int signal);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

// velmora-log started with a pipe as its standard input.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args, const RunOptions& options = {});
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  void Write(const std::string& text);
  // True once the tool has read everything written to its input.
  bool InputRead() const;
  void CloseInput();
  void Signal(int signal);
  // Waits for the process; its exit code, or -1 when a signal ended it.
  int Wait();
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string errPath_;
};

// One line of a log file, split by the regular expression of the format
// document.
struct LogLine {
  bool header = false;
  std::string stamp;  // local time
  std::string zoneHours, zoneMinutes;
  std::string level, tag, file, function, message;
  long line = 0;
  unsigned long long pid = 0, tid = 0;
};

// Parses one line without its CR LF with the regular expression that
// docs/log-format.md gives for every line; false when it rejects the line.
bool ParseLogLine(const std::string& text, LogLine* line);
// Every line of a log file's text; a test failure for any line that does not
// parse or a text that does not end in CR LF.
std::vector<LogLine> ParseLog(const std::string& text);
// The message lines' texts, in order.
std::vector<std::string> Messages(const std::vector<LogLine>& lines);

// std::regex_match of the whole text with an ECMAScript expression.
bool MatchesRegex(const std::string& text, const std::string& expression);

// The output of a shell command and its exit status.
RunResult Shell(const std::string& command);
// Entry names of a zip archive, and the content of one entry (unzip -Z1, -p).
std::vector<std::string> ZipEntries(const std::string& zipPath);
std::string ZipEntry(const std::string& zipPath, const std::string& entry);

// Asks `done` every 10 ms until it says yes, for at most 20 s; its last
// answer.
bool Eventually(const std::function<bool()>& done);

// "'text'" for the shell.
std::string Quote(const std::string& text);

}  // namespace velmora::tools::test

#endif
