// SPDX-License-Identifier: MIT
// The collector configurations of examples/shipping/ between private
// daemons: a sender that follows the log directory (rsyslog with imfile, or
// syslog-ng with file()) and forwards over TCP, and an rsyslog receiver that
// writes what it gets to files. Each runs in the foreground with its own
// configuration, pid file and work or persist files, the receiver on a port
// of its own choosing on localhost. The library logs 100,000 numbered lines
// with more than 30 rotations, and the receiver must hold each line exactly
// once, with no CR and no header line.
//
// syslog-ng's Debian package conflicts with rsyslog's, so the syslog-ng case
// runs a syslog-ng unpacked from its package (dpkg -x) into the directory
// that VELMORA_SYSLOG_NG_ROOT names; .ci/run prepares it.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "tool_runner.h"
#include "velmora/logger.h"

namespace velmora::tools::test {
namespace {

namespace fs = std::filesystem;
using Velmora::Logger::LogCategory;
using velmora::test::ReadFile;
using velmora::test::TempDir;

constexpr int kLines = 100000;
constexpr int kSeconds = 32;  // of the log's clock: a rotation in each
// Each second of the log's clock lasts this long: the live file stays under
// its name for hundreds of inotify wake-ups, and the 6,250 lines a second
// are far below what one rsyslog follows.
constexpr auto kSecondLasts = std::chrono::milliseconds(500);

std::string Rsyslogd() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  const RunResult which = Shell("command -v rsyslogd");
  return which.exitCode == 0 ? which.out.substr(0, which.out.find('\n')) : std::string();
}

// A snippet of examples/shipping/ with its placeholders replaced; each of
// them must be there.
std::string Configure(const std::string& snippet, const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string text = ReadFile(std::string(VELMORA_SHIPPING_DIR) + "/" + snippet);
  EXPECT_FALSE(text.empty()) << snippet;
  for (const auto& [from, to] : changes) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << snippet << " lacks " << from;
    for (std::size_t p = at; p != std::string::npos; p = text.find(from, p + to.size()))
      text.replace(p, from.size(), to);
  }
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A daemon in the foreground, its output in a file; stopped with SIGTERM.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::string& output, const std::string& libraryPath = "")
      : log_(output), daemon_(args, Options(output, libraryPath)) {}
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool running() { return daemon_.running() && !daemon_.Ended(); }
  void Stop() {
    if (!daemon_.running()) return;
    daemon_.Signal(SIGTERM);
    daemon_.Wait();
  }
  std::string Output() const { return ReadFile(log_); }

 private:
  static velmora::test::ChildOptions Options(const std::string& output, const std::string& libraryPath) {
    velmora::test::ChildOptions options;
    options.input = velmora::test::Stream::Null();
    options.output = velmora::test::Stream::File(output);
    options.error = velmora::test::Stream::SameAsOutput();
    if (!libraryPath.empty()) options.environment["LD_LIBRARY_PATH"] = libraryPath;
    return options;
  }

  std::string log_;
  velmora::test::ChildProcess daemon_;
};

// An rsyslogd with `config`, checked first: -n -f CONFIG -i PIDFILE.
std::unique_ptr<Daemon> StartRsyslog(const std::string& rsyslogd, const std::string& dir, const std::string& name,
                                     const std::string& config) {
  const std::string path = dir + "/" + name + ".conf";
  WriteFile(path, "global(workDirectory=\"" + dir + "/" + name + "-work\")\n" + config);
  fs::create_directory(dir + "/" + name + "-work");
  const RunResult checked = Shell(rsyslogd + " -N1 -f " + Quote(path) + " 2>&1");
  EXPECT_EQ(checked.exitCode, 0) << name << ": " << checked.out;
  return std::make_unique<Daemon>(std::vector<std::string>{rsyslogd, "-n", "-f", path, "-i", dir + "/" + name + ".pid"},
                                  dir + "/" + name + ".out");
}

// The log's clock: one second of it per kSecondLasts.
std::atomic<int> g_second{0};
void TestClock(adapter::LocalTime* now) {
  const std::time_t t = 1710495005 + g_second.load();
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  *now = adapter::LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

// Line n: its number and text that compresses poorly, so that every archive
// passes its checks and no failure note is appended to a rotated file.
std::string Line(int n) {
  std::string text = "ship " + std::to_string(n) + " ";
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 7;
  for (int i = 0; i < 40; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('a' + (h >> 24) % 26);
  }
  return text;
}

// The number of lines in the files under `dir`.
std::size_t CountLines(const std::string& dir) {
  std::size_t lines = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = ReadFile(entry.path().string());
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  return lines;
}

// The sender the test runs: started with the receiver's port and the log
// directory.
using StartSender = std::function<std::unique_ptr<Daemon>(const std::string& port, const std::string& logs)>;

// Starts the receiver and the sender, logs, waits for the lines to arrive
// and checks them; `name` labels the printed counts.
void ShipAndCheck(const std::string& name, const std::string& rsyslogd, const TempDir& dir,
                  const StartSender& startSender) {
  const std::string logs = dir.File("logs"), central = dir.File("central");
  for (const char* sub : {"logs", "central"}) fs::create_directory(dir.File(sub));

  const std::string portFile = dir.File("receiver.port");
  const std::unique_ptr<Daemon> receiver = StartRsyslog(
      rsyslogd, dir.path(), "receiver",
      Configure("rsyslog-receiver.conf", {{"port=\"10514\"", "port=\"0\" listenPortFileName=\"" + portFile + "\""},
                                          {"/var/log/central", central}}));
  std::string port;
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port = ReadFile(portFile);
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
  }
  ASSERT_FALSE(port.empty()) << "the receiver did not listen: " << receiver->Output();

  const std::unique_ptr<Daemon> sender = startSender(port, logs);
  // The sender watches the directory for the live files once it has started.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(sender->running()) << sender->Output();

  {
    adapter::ScopedOverride clock(adapter::Os().localTime, &TestClock);
    g_second = 0;
    auto& log = LogCategory::GetInstance();
    log.LogInit(logs, 128, 1000, 3);
    constexpr int kBatches = 25;  // per second of the log's clock
    const int perBatch = kLines / kSeconds / kBatches + 1;
    int n = 0;
    for (int second = 0; n < kLines; ++second) {
      g_second = second;
      for (int b = 0; b < kBatches && n < kLines; ++b) {
        for (int i = 0; i < perBatch && n < kLines; ++i, ++n) {
          log.LogPrint(Velmora::Logger::PRIORITY_INFO, Line(n), "Ship", "shipping_test.cpp", n);
        }
        std::this_thread::sleep_for(kSecondLasts / kBatches);
      }
    }
    log.LogUnit();
    archive::WaitForArchiveThreads();
  }
  int rotations = 0;
  for (const auto& entry : fs::directory_iterator(logs)) rotations += entry.path().filename() != "velmora_sdk.log";

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (CountLines(central) < static_cast<std::size_t>(kLines) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  sender->Stop();
  receiver->Stop();

  std::vector<fs::path> received;
  for (const auto& entry : fs::recursive_directory_iterator(central)) {
    if (entry.is_regular_file()) received.push_back(entry.path());
  }
  ASSERT_EQ(received.size(), 1u) << "expected one file, <host>/velmora_sdk.log";
  EXPECT_EQ(received[0].filename(), "velmora_sdk.log");
  const std::string text = ReadFile(received[0].string());
  EXPECT_EQ(text.find('\r'), std::string::npos) << "a CR reached the receiver";
  EXPECT_EQ(text.find("Logone"), std::string::npos) << "a header line reached the receiver";

  std::vector<int> seen(kLines, 0);
  int lines = 0, foreign = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    LogLine line;
    int id = -1;
    ++lines;
    if (ParseLogLine(text.substr(start, end - start), &line) && !line.header &&
        std::sscanf(line.message.c_str(), "ship %d", &id) == 1 && id >= 0 && id < kLines && line.message == Line(id)) {
      ++seen[static_cast<std::size_t>(id)];
    } else {
      ++foreign;
      if (foreign <= 3)
        ADD_FAILURE() << "not a line of the log: " << text.substr(start, std::min<std::size_t>(200, end - start));
    }
    start = end + 1;
  }
  const int once = static_cast<int>(std::count(seen.begin(), seen.end(), 1));
  const int missing = static_cast<int>(std::count(seen.begin(), seen.end(), 0));
  std::printf(
      "%s: %d lines logged with %d rotations; the receiver holds %d lines: %d once, %d missing, %d more "
      "than once, %d foreign\n",
      name.c_str(), kLines, rotations, lines, once, missing, kLines - once - missing, foreign);
  EXPECT_GE(rotations, 30);
  EXPECT_EQ(once, kLines);
  EXPECT_EQ(lines, kLines);
  EXPECT_EQ(foreign, 0);
}

TEST(Shipping, RsyslogSenderDeliversEveryLineOnceWithoutCrOrHeader) {
  const std::string rsyslogd = Rsyslogd();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
  TempDir dir;
  ShipAndCheck("rsyslog", rsyslogd, dir, [&](const std::string& port, const std::string& logs) {
    return StartRsyslog(rsyslogd, dir.path(), "sender",
                        Configure("rsyslog-sender.conf", {{"/var/log/app", logs},
                                                          {"logs.example.net", "127.0.0.1"},
                                                          {"port=\"10514\"", "port=\"" + port + "\""}}));
  });
}

TEST(Shipping, SyslogNgSenderDeliversEveryLineOnceWithoutCrOrHeader) {
  const std::string rsyslogd = Rsyslogd();
  if (rsyslogd.empty()) GTEST_SKIP() << "rsyslogd, the receiver, is not installed (Debian package rsyslog)";
  const char* root = std::getenv("VELMORA_SYSLOG_NG_ROOT");
  const std::string syslogNg = root != nullptr ? std::string(root) + "/usr/sbin/syslog-ng" : "";
  if (syslogNg.empty() || ::access(syslogNg.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "no syslog-ng unpacked where VELMORA_SYSLOG_NG_ROOT says (.ci/run unpacks syslog-ng-core there)";
  }
  const std::string libraries = std::string(root) + "/usr/lib/syslog-ng";
  TempDir dir;
  ShipAndCheck("syslog-ng", rsyslogd, dir, [&](const std::string& port, const std::string& logs) {
    const std::string path = dir.File("sender.conf");
    WriteFile(path, "@version: 3.38\n" + Configure("syslog-ng-velmora.conf", {{"/var/log/app", logs},
                                                                              {"logs.example.net", "127.0.0.1"},
                                                                              {"port(10514)", "port(" + port + ")"}}));
    const std::vector<std::string> args = {syslogNg,
                                           "-F",
                                           "-f",
                                           path,
                                           "--module-path=" + libraries + "/3.38",
                                           "--persist-file=" + dir.File("sender.persist"),
                                           "--pidfile=" + dir.File("sender.pid"),
                                           "--control=" + dir.File("sender.ctl")};
    std::vector<std::string> check = args;
    check.push_back("--syntax-only");
    std::string command = "LD_LIBRARY_PATH=" + Quote(libraries);
    for (const std::string& a : check) command += " " + Quote(a);
    const RunResult checked = Shell(command + " 2>&1");
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
    return std::make_unique<Daemon>(args, dir.File("sender.out"), libraries);
  });
}

}  // namespace
}  // namespace velmora::tools::test
