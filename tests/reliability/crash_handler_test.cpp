// SPDX-License-Identifier: MIT
// The crash handler in a program whose four threads log when one of them
// crashes (velmora_crash_handler_child): a null write, abort() and a stack
// overflow. Each time the sdk log holds the crash lines, every line of both
// logs parses by the line format, every message whose call had returned is
// there, the handler the program installed before ran, and the program died
// of the signal itself.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::reliability {
namespace {

using velmora::test::FileExists;
using velmora::test::ReadFile;

struct CrashCase {
  const char* mode;
  int signal;
  const char* head;  // how the first crash line starts
};

// How a case is shown in test listings and failures: by its mode.
void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.mode; }

class CrashHandlerTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashHandlerTest, ReportsTheCrashAndDiesOfItsSignal) {
  const CrashCase& c = GetParam();
  velmora::test::TempDir root;
  const std::string dir = root.File("logs");
  const std::string report = root.File("report");
  std::filesystem::create_directories(dir);

  velmora::test::ChildOptions quiet;
  quiet.error = velmora::test::Stream::Null();
  velmora::test::ChildProcess child({VELMORA_CRASH_HANDLER_CHILD, dir, report, c.mode}, quiet);
  ASSERT_TRUE(child.running());
  child.Wait();
  EXPECT_EQ(child.KilledBy(), c.signal) << "the child did not die of its signal";

  // What the child reported: the ids of returned calls and the marker of its
  // own handler.
  const std::string reported = ReadFile(report);
  std::set<std::pair<int, long>> returned;
  bool markerSeen = false;
  const std::string marker = "handler before " + std::to_string(c.signal);
  for (std::size_t at = 0, end; (end = reported.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = reported.substr(at, end - at);
    int t = 0;
    long n = 0;
    if (line == marker) {
      markerSeen = true;
    } else if (std::sscanf(line.c_str(), "%d %ld", &t, &n) == 2) {
      returned.emplace(t, n);
    }
  }
  EXPECT_TRUE(markerSeen) << "the handler installed before did not run";
  EXPECT_GT(returned.size(), 300u);

  std::map<std::pair<int, long>, int> found;
  std::vector<LogLine> crashLines;
  for (const char* name : {"velmora_sdk.log", "velmora_api.log"}) {
    const std::string path = dir + "/" + name;
    ASSERT_TRUE(FileExists(path)) << name;
    const bool sdk = name[8] == 's';
    const TextReport scan = ScanText(ReadFile(path), [&](const LogLine& line) {
      if (line.file == "signal") {
        if (sdk) crashLines.push_back(line);
        return;
      }
      int t = -1;
      long n = -1;
      if (std::sscanf(line.message.substr(0, 32).c_str(), "c %d %ld", &t, &n) == 2 &&
          line.message == CrashMessage(t, n) && (n % 2 == 0) == sdk) {
        ++found[{t, n}];
      } else {
        ADD_FAILURE() << "foreign line in " << name << ": " << line.message.substr(0, 80);
      }
    });
    for (const auto& [offset, line] : scan.brokenLines) {
      ADD_FAILURE() << "line at " << offset << " of " << name << " does not parse: " << line.substr(0, 120);
    }
    EXPECT_FALSE(scan.tornAtEnd) << name;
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
  bool framesInModules = false;
  for (std::size_t i = 1; i < crashLines.size(); ++i) {
    const LogLine& frame = crashLines[i];
    EXPECT_EQ(frame.tid, first.tid);
    EXPECT_EQ(frame.message.rfind("frame " + std::to_string(i - 1) + " 0x", 0), 0u) << frame.message;
    if (frame.message.find("libvelmora_common") != std::string::npos &&
        frame.message.find("+0x") != std::string::npos) {
      framesInModules = true;
    }
  }
  EXPECT_TRUE(framesInModules) << "no frame names the library and an offset in it";
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashHandlerTest,
                         ::testing::Values(CrashCase{"null", SIGSEGV, "SIGSEGV (signal 11) at address 0x0 in thread"},
                                           CrashCase{"abort", SIGABRT, "SIGABRT (signal 6) in thread"},
                                           CrashCase{"overflow", SIGSEGV, "SIGSEGV (signal 11) at address 0x"}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace velmora::reliability
