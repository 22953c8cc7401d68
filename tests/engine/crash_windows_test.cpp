// SPDX-License-Identifier: MIT
// The crash handler on Windows, in a child started with CreateProcess that
// crashes with four threads that log: the crash line and its frames are in the
// sdk log and every line of the log parses; every call that had returned is
// there once; the program's own handler ran after the report and the child
// ended with the status it gave.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/log_line.h"
#include "support/temp_dir.h"

namespace velmora::engine {
namespace {

using velmora::test::LogLine;
using velmora::test::ParseLog;
using velmora::test::ReadFile;

std::string ChildPath() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text(path, n);
  return text.substr(0, text.find_last_of('\\')) + "\\velmora_crash_windows_child.exe";
}

// Runs the child to its end; its exit status, or -1 when it could not be
// started or did not end within a minute.
long RunChild(const std::string& dir, const std::string& report, const char* mode) {
  std::string command = "\"" + ChildPath() + "\" \"" + dir + "\" \"" + report + "\" " + mode;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return -1;
  }
  CloseHandle(process.hThread);
  DWORD status = 0;
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
    status = static_cast<DWORD>(-1);
  } else {
    GetExitCodeProcess(process.hProcess, &status);
  }
  CloseHandle(process.hProcess);
  return status == static_cast<DWORD>(-1) ? -1 : static_cast<long>(status);
}

struct WindowsCrash {
  const char* mode;
  long status;         // how the child ends: its own filter's exception code, or abort()'s 3
  const char* marker;  // what its own handler writes to the report
  int signal;          // the C runtime's signal of the crash
  const char* head;    // how the first crash line starts
};

void PrintTo(const WindowsCrash& c, std::ostream* out) { *out << c.mode; }

class CrashWindowsTest : public ::testing::TestWithParam<WindowsCrash> {};

TEST_P(CrashWindowsTest, ReportsTheCrashAndEndsAsTheProgramsOwnHandlerSays) {
  const WindowsCrash& c = GetParam();
  velmora::test::TempDir root;
  const std::string dir = root.File("logs");
  const std::string report = root.File("report");
  CreateDirectoryA(dir.c_str(), nullptr);

  EXPECT_EQ(RunChild(dir, report, c.mode), c.status);

  const std::string reported = ReadFile(report);
  std::set<std::pair<int, long>> returned;
  bool markerSeen = false;
  for (std::size_t at = 0, end; (end = reported.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = reported.substr(at, end - at);
    int t = 0;
    long n = 0;
    if (line == c.marker) {
      markerSeen = true;
    } else if (std::sscanf(line.c_str(), "%d %ld", &t, &n) == 2) {
      returned.emplace(t, n);
    }
  }
  EXPECT_TRUE(markerSeen) << "the program's own handler did not run";
  EXPECT_EQ(returned.size(), 1200u);

  std::map<std::pair<int, long>, int> found;
  std::vector<LogLine> crashLines;
  for (const char* name : {"velmora_sdk.log", "velmora_api.log"}) {
    for (const LogLine& line : ParseLog(ReadFile(dir + "/" + name))) {
      if (line.header) continue;
      if (line.file == "signal") {
        crashLines.push_back(line);
        continue;
      }
      int t = -1;
      long n = -1;
      if (std::sscanf(line.message.c_str(), "c %d %ld", &t, &n) == 2) ++found[{t, n}];
    }
  }
  for (const auto& id : returned) {
    EXPECT_EQ(found[id], 1) << "returned message " << id.first << " " << id.second;
  }

  ASSERT_GE(crashLines.size(), 2u) << "a crash line and at least one frame";
  const LogLine& first = crashLines.front();
  EXPECT_EQ(first.level, "ERROR");
  EXPECT_EQ(first.line, c.signal);
  EXPECT_EQ(first.message.rfind(c.head, 0), 0u) << first.message;
  EXPECT_NE(first.message.find(" in thread " + std::to_string(first.tid)), std::string::npos) << first.message;
  bool namesAModule = false;
  for (std::size_t i = 1; i < crashLines.size(); ++i) {
    const std::string& frame = crashLines[i].message;
    EXPECT_EQ(frame.rfind("frame " + std::to_string(i - 1) + " 0x", 0), 0u) << frame;
    if (frame.find("velmora_common.dll+0x") != std::string::npos ||
        frame.find("velmora_crash_windows_child.exe+0x") != std::string::npos) {
      namesAModule = true;
    }
  }
  // 32-bit frames follow frame pointers, which optimised code lacks: there
  // only a fault's own address is sure to be found.
#if !defined(_WIN64)
  if (std::string(c.mode) == "abort") return;
#endif
  EXPECT_TRUE(namesAModule) << "no frame names the library or the program and an offset in it";
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashWindowsTest,
    ::testing::Values(WindowsCrash{"null", static_cast<long>(0xC0000005), "filter before", 11,
                                   "SIGSEGV (signal 11) at address 0x0 in thread"},
                      WindowsCrash{"abort", 3, "handler before 22", 22, "SIGABRT (signal 22) in thread"}),
    [](const ::testing::TestParamInfo<WindowsCrash>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace velmora::engine
