// SPDX-License-Identifier: MIT
// Runs the built velmora-log and velmora-cat as separate processes and reads
// what they left: log files parsed with the regular expression of
// docs/log-format.md, and zip archives read with the unzip program.

#ifndef VELMORA_TESTS_TOOLS_TOOL_RUNNER_H
#define VELMORA_TESTS_TOOLS_TOOL_RUNNER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace velmora::tools::test {

using velmora::test::kHeaderStart;
using velmora::test::LogLine;
using velmora::test::MatchesRegex;
using velmora::test::Messages;
using velmora::test::ParseLog;
using velmora::test::ParseLogLine;
using velmora::test::Quote;
using velmora::test::RunResult;
using velmora::test::Shell;

struct RunOptions {
  std::string input;                               // standard input
  std::string workingDirectory;                    // empty: the test's own
  std::map<std::string, std::string> environment;  // added to or replacing the test's
};

// Options with only the standard input set.
RunOptions WithInput(const std::string& input);

// Runs velmora-log with `args` and waits for it; its output and error output
// collected.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs velmora-cat with `args` and waits for it.
RunResult RunCat(const std::vector<std::string>& args, const RunOptions& options = {});

// velmora-cat running in the background, its output collected in files.
class RunningCat {
 public:
  explicit RunningCat(const std::vector<std::string>& args);
  ~RunningCat() = default;
  RunningCat(const RunningCat&) = delete;
  RunningCat& operator=(const RunningCat&) = delete;

  // Waits until the output holds `text`, at most `seconds`; false if not.
  bool WaitForOutput(const std::string& text, int seconds) const;
  // Sends the signal and waits; the exit code, -1 when a signal ended it.
  int Stop(int signal);
  std::string Out() const;
  std::string Err() const;

 private:
  velmora::test::TempDir files_;
  velmora::test::ChildProcess cat_;
};

// velmora-log started with a pipe as its standard input.
class RunningTool {
 public:
  explicit RunningTool(const std::vector<std::string>& args, const RunOptions& options = {});
  ~RunningTool() = default;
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
  velmora::test::TempDir files_;
  velmora::test::ChildProcess tool_;
};

// Entry names of a zip archive, and the content of one entry (unzip -Z1, -p).
std::vector<std::string> ZipEntries(const std::string& zipPath);
std::string ZipEntry(const std::string& zipPath, const std::string& entry);

// Asks `done` every 10 ms until it says yes, for at most 20 s; its last
// answer.
bool Eventually(const std::function<bool()>& done);

}  // namespace velmora::tools::test

#endif
