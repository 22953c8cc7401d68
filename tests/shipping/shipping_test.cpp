// SPDX-License-Identifier: MIT
// The collector configurations of examples/shipping/ between private
// daemons on localhost: a sender on the machine that logs, an rsyslog
// receiver (rsyslog-receiver.conf) that writes what it gets to one file per
// host and log. Each daemon runs in the foreground with its own
// configuration, pid file and work or persist files. Writer processes
// (velmora_ship_writer) log numbered lines on both channels at a paced rate
// with a rotation about every second; the receiver's files are counted by
// line id: every line must arrive, byte for byte (no CR, no header line),
// and only as often as the case allows.
//
// The senders:
// - rsyslog fed by velmora-ship@.service (velmora-cat --follow --state on a
//   Unix socket, imptcp, RELP to the receiver), the service run by
//   velmora_ship_service as systemd runs it;
// - syslog-ng running velmora-cat --follow --state as program() sources,
//   TCP to the receiver;
// - the simple ones: rsyslog imfile and syslog-ng file() following the live
//   files by name.
//
// syslog-ng's Debian package conflicts with rsyslog's, so the syslog-ng
// cases run a syslog-ng unpacked from its package (dpkg -x) into the
// directory that VELMORA_SYSLOG_NG_ROOT names; .ci/run prepares it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ship_line.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::shipping {
namespace {

namespace fs = std::filesystem;
using velmora::test::ChildOptions;
using velmora::test::ChildProcess;
using velmora::test::Quote;
using velmora::test::ReadFile;
using velmora::test::RunResult;
using velmora::test::Shell;
using velmora::test::Stream;
using velmora::test::TempDir;
using Clock = std::chrono::steady_clock;

// Threads of each writer process.
constexpr int kThreads = 4;
// The size of the shortest line the writers log, with its CR LF: the
// bytes a second a rate makes, and the lines a batch of the follower holds.
constexpr int kLineBytes = 118;
// velmora-cat --follow --state records its place after each batch that its
// reader has taken and held for the settling time (or followed by a later
// batch taken). A batch is 1 MiB of the log, and may end up to one read
// (512 KiB) past it: it reads in 512 KiB pieces.
constexpr int kBatchLines = (3 << 19) / kLineBytes + 1;
// The most a follower prints twice after a stop: the batch in flight, and
// the one its reader took last if that had not settled yet.
constexpr int kUnrecordedLines = 2 * kBatchLines;

std::string Rsyslogd() {
  for (const char* path : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::string RsyslogModule(const std::string& name) {
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu/rsyslog", "/usr/lib/aarch64-linux-gnu/rsyslog", "/usr/lib/rsyslog",
                          "/usr/lib64/rsyslog"}) {
    const std::string path = std::string(dir) + "/" + name + ".so";
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return {};
}

std::string SyslogNgRoot() {
  const char* root = std::getenv("VELMORA_SYSLOG_NG_ROOT");
  if (root == nullptr || *root == '\0') return {};
  return ::access((std::string(root) + "/usr/sbin/syslog-ng").c_str(), X_OK) == 0 ? root : "";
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

// A port on localhost that nothing listens on now.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A daemon in the foreground, the output of each of its runs in a file;
// Stop() ends it with SIGTERM, as a service manager stops it, Start() runs
// it again with the same arguments.
class Daemon {
 public:
  // `log`: a file the daemon writes its own messages to, shown with its
  // output.
  Daemon(std::string name, std::vector<std::string> args, std::string output, std::string libraryPath = "",
         std::string log = "")
      : name_(std::move(name)),
        args_(std::move(args)),
        output_(std::move(output)),
        libraryPath_(std::move(libraryPath)),
        log_(std::move(log)) {
    Start();
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  void Start() {
    // Each run's output goes to a file of its own, collected by Output().
    ChildOptions options;
    options.input = Stream::Null();
    options.output = Stream::File(output_ + "." + std::to_string(runs_++));
    options.error = Stream::SameAsOutput();
    if (!libraryPath_.empty()) options.environment["LD_LIBRARY_PATH"] = libraryPath_;
    process_ = std::make_unique<ChildProcess>(args_, options);
  }
  bool running() { return process_ != nullptr && process_->running() && !process_->Ended(); }
  void Stop() {
    if (process_ == nullptr || !process_->running()) return;
    process_->Signal(SIGTERM);
    if (!process_->WaitAtMost(std::chrono::seconds(60))) ADD_FAILURE() << name_ << " did not end in 60 s after SIGTERM";
  }
  std::string Output() const {
    std::string text;
    for (int run = 0; run < runs_; ++run) text += ReadFile(output_ + "." + std::to_string(run));
    return log_.empty() ? text : text + ReadFile(log_);
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::string> args_;
  std::string output_;
  std::string libraryPath_;
  std::string log_;
  int runs_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// An rsyslogd with `config`, checked first: -n -f CONFIG -i PIDFILE, with
// a work directory of its own.
std::unique_ptr<Daemon> StartRsyslog(const std::string& dir, const std::string& name, const std::string& config) {
  const std::string path = dir + "/" + name + ".conf";
  fs::create_directory(dir + "/" + name + "-work");
  // rsyslog's own messages (a queue discarding, an action suspended) go to
  // the default ruleset; the snippets' inputs have rulesets of their own.
  const std::string internal = dir + "/" + name + "-internal.log";
  WriteFile(path, "global(workDirectory=\"" + dir + "/" + name + "-work\")\n" + config +
                      "\n*.* action(type=\"omfile\" file=\"" + internal + "\")\n");
  const RunResult checked = Shell(Rsyslogd() + " -N1 -f " + Quote(path) + " 2>&1");
  EXPECT_EQ(checked.exitCode, 0) << name << ": " << checked.out;
  return std::make_unique<Daemon>(
      name, std::vector<std::string>{Rsyslogd(), "-n", "-f", path, "-i", dir + "/" + name + ".pid"},
      dir + "/" + name + ".out", "", internal);
}

// A syslog-ng with `config` (a snippet for conf.d), checked first.
std::unique_ptr<Daemon> StartSyslogNg(const std::string& dir, const std::string& name, const std::string& config) {
  const std::string root = SyslogNgRoot();
  const std::string libraries = root + "/usr/lib/syslog-ng";
  const std::string path = dir + "/" + name + ".conf";
  WriteFile(path, "@version: 3.38\n" + config);
  const std::vector<std::string> args = {root + "/usr/sbin/syslog-ng",
                                         "-F",
                                         "-f",
                                         path,
                                         "--module-path=" + libraries + "/3.38",
                                         "--persist-file=" + dir + "/" + name + ".persist",
                                         "--pidfile=" + dir + "/" + name + ".pid",
                                         "--control=" + dir + "/" + name + ".ctl"};
  std::string command = "LD_LIBRARY_PATH=" + Quote(libraries);
  for (const std::string& a : args) command += " " + Quote(a);
  const RunResult checked = Shell(command + " --syntax-only 2>&1");
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  return std::make_unique<Daemon>(name, args, dir + "/" + name + ".out", libraries);
}

// An rsyslog input's or action's port parameter.
std::string RsyslogPort(int port) { return "port=\"" + std::to_string(port) + "\""; }

// The directories and ports of one run.
struct Places {
  std::string dir, logs, central, state, run;
  int relpPort = 0, tcpPort = 0;
};

// The daemons on the sending side: Stop() and Start() them all, as the
// machine's service manager would stop and start the collector.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual std::vector<Daemon*> daemons() = 0;
  // Once it has started: it can take lines.
  virtual bool Ready() { return true; }
  void Stop() {
    for (Daemon* d : daemons()) d->Stop();
  }
  void Start() {
    for (Daemon* d : daemons()) d->Start();
  }
  std::string Output() {
    std::string text;
    for (Daemon* d : daemons()) text += "--- " + d->name() + "\n" + d->Output();
    return text;
  }
  // Stops the followers that the sender does not run itself (systemd's
  // services); a sender's Stop() ends the ones it runs.
  virtual void StopFollowers() {}
  // What the followers wrote to their error output (empty for the simple
  // senders).
  virtual std::string FollowerReports() { return {}; }
};

// rsyslog fed by the two instances of velmora-ship@.service. Stopping it
// stops rsyslog only: the services' velmora-cat then loses its socket,
// exits, and the service is started again every second until rsyslog's
// socket is back, as under systemd.
class RsyslogFollowerSender : public Sender {
 public:
  explicit RsyslogFollowerSender(const Places& at) : run_(at.run) {
    rsyslog_ = StartRsyslog(at.dir, "sender",
                            Configure("rsyslog-follower-sender.conf", {{"/run/velmora-ship", at.run},
                                                                       {"logs.example.net", "127.0.0.1"},
                                                                       {"port=\"2514\"", RsyslogPort(at.relpPort)}}));
    for (const char* channel : kChannelNames) {
      services_.push_back(std::make_unique<Daemon>(
          std::string("velmora-ship@") + channel,
          std::vector<std::string>{VELMORA_SHIP_SERVICE, std::string(VELMORA_SHIPPING_DIR) + "/velmora-ship@.service",
                                   channel, std::string("/usr/bin/velmora-cat=") + VELMORA_CAT_TOOL,
                                   "/var/lib/velmora-ship=" + at.state, "/var/log/app=" + at.logs,
                                   "/run/velmora-ship=" + at.run},
          at.dir + "/service-" + channel + ".out"));
    }
  }
  ~RsyslogFollowerSender() override { StopFollowers(); }
  void StopFollowers() override {
    for (auto& s : services_) s->Stop();
  }
  std::vector<Daemon*> daemons() override { return {rsyslog_.get()}; }
  bool Ready() override { return IsSocket(run_ + "/sdk.sock") && IsSocket(run_ + "/api.sock"); }
  // How often the services started velmora-cat.
  int Starts() const {
    int starts = 0;
    for (const auto& s : services_) {
      const std::string out = s->Output();
      for (std::size_t at = out.find(": started "); at != std::string::npos; at = out.find(": started ", at + 1))
        ++starts;
    }
    return starts;
  }
  std::string FollowerReports() override {
    std::string text;
    for (const auto& s : services_) text += s->Output();
    return text;
  }

 private:
  std::string run_;
  std::unique_ptr<Daemon> rsyslog_;
  std::vector<std::unique_ptr<Daemon>> services_;
};

// One daemon; `reports` are the files its followers' error output goes to.
class OneDaemonSender : public Sender {
 public:
  explicit OneDaemonSender(std::unique_ptr<Daemon> daemon, std::vector<std::string> reports = {})
      : daemon_(std::move(daemon)), reports_(std::move(reports)) {}
  std::vector<Daemon*> daemons() override { return {daemon_.get()}; }
  std::string FollowerReports() override {
    std::string text;
    for (const std::string& file : reports_) text += ReadFile(file);
    return text;
  }

 private:
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::string> reports_;
};

std::unique_ptr<Sender> SyslogNgFollowerSender(const Places& at) {
  return std::make_unique<OneDaemonSender>(
      StartSyslogNg(
          at.dir, "sender",
          Configure("syslog-ng-follower-sender.conf", {{"/usr/bin/velmora-cat", VELMORA_CAT_TOOL},
                                                       {"/var/lib/syslog-ng", at.state},
                                                       {"/var/log/app", at.logs},
                                                       {"/var/log/velmora-ship-", at.state + "/velmora-ship-"},
                                                       {"logs.example.net", "127.0.0.1"},
                                                       {"port(10514)", "port(" + std::to_string(at.tcpPort) + ")"}})),
      std::vector<std::string>{at.state + "/velmora-ship-sdk.err", at.state + "/velmora-ship-api.err"});
}

std::unique_ptr<Sender> RsyslogImfileSender(const Places& at) {
  return std::make_unique<OneDaemonSender>(
      StartRsyslog(at.dir, "sender",
                   Configure("rsyslog-imfile-sender.conf", {{"/var/log/app", at.logs},
                                                            {"logs.example.net", "127.0.0.1"},
                                                            {"port=\"10514\"", RsyslogPort(at.tcpPort)}})));
}

std::unique_ptr<Sender> SyslogNgFileSender(const Places& at) {
  return std::make_unique<OneDaemonSender>(StartSyslogNg(
      at.dir, "sender",
      Configure("syslog-ng-file-sender.conf", {{"/var/log/app", at.logs},
                                               {"logs.example.net", "127.0.0.1"},
                                               {"port(10514)", "port(" + std::to_string(at.tcpPort) + ")"}})));
}

// A sending collector of examples/shipping/.
struct Collector {
  const char* id;    // in the test's name
  const char* name;  // in its output
  // Lines that a stopped receiver may lose: those in flight on a transport
  // without acknowledgements (docs/shipping.md gives the figures).
  long receiverStopLoses;
  // Lines that a stopped sender may lose: on plain TCP, the frame it was
  // writing when it stopped, which the receiver drops cut off.
  long senderStopLoses;
  std::function<std::string()> missing;  // why it cannot run here; empty when it can
  std::function<std::unique_ptr<Sender>(const Places&)> start;
};

std::string RsyslogMissing() { return Rsyslogd().empty() ? "rsyslogd is not installed (Debian package rsyslog)" : ""; }

std::string RelpMissing() {
  if (!RsyslogMissing().empty()) return RsyslogMissing();
  if (RsyslogModule("imrelp").empty() || RsyslogModule("omrelp").empty())
    return "rsyslog's RELP modules are not installed (Debian package rsyslog-relp)";
  return {};
}

std::string SyslogNgMissing() {
  if (!RelpMissing().empty()) return RelpMissing() + ", the receiver";
  if (SyslogNgRoot().empty())
    return "no syslog-ng unpacked where VELMORA_SYSLOG_NG_ROOT says (scripts/syslog-ng-root.sh unpacks it there)";
  return {};
}

// syslog-ng has no acknowledged transport to rsyslog: plain TCP loses the
// lines in flight between syslog-ng's socket and the receiver's queue when
// the receiver ends. Measured at 100,000 lines a second: 216 to 535 lines a
// stop (40 to 100 KB); so-sndbuf(8192) does not lessen it. A follower's
// batch is about 8,900 lines: a lost batch stays far above this bound.
constexpr long kTcpInFlight = 2000;
// A sender on plain TCP that stops may leave the frame it was writing cut
// off, and the receiver drops it ("Incomplete frame at end of stream"): one
// line per connection, seen once in a loaded run.
constexpr long kTcpCutFrames = 4;

const Collector kRsyslogFollower{"RsyslogFollower", "rsyslog + velmora-ship", 0, 0, RelpMissing, [](const Places& at) {
                                   return std::make_unique<RsyslogFollowerSender>(at);
                                 }};
const Collector kSyslogNgFollower{"SyslogNgFollower", "syslog-ng + velmora-cat", kTcpInFlight,
                                  kTcpCutFrames,      SyslogNgMissing,           SyslogNgFollowerSender};
const Collector kRsyslogImfile{"RsyslogImfile", "rsyslog imfile", kTcpInFlight,
                               kTcpCutFrames,   RelpMissing,      RsyslogImfileSender};
const Collector kSyslogNgFile{"SyslogNgFile", "syslog-ng file()", kTcpInFlight,
                              kTcpCutFrames,  SyslogNgMissing,    SyslogNgFileSender};

// What a case does: its writers, their rate, and what is stopped meanwhile.
enum class Stop { kNothing, kSender, kReceiver };
struct Case {
  const char* id;    // in the test's name
  const char* name;  // in its output
  int writers;       // processes logging into one directory
  int rate;          // lines a second, all writers and both channels together
  int seconds;       // how long they log
  Stop stop;         // ended with SIGTERM 3 s after the writers start, started again 5 s later
};

constexpr auto kStopAt = std::chrono::seconds(3);
constexpr auto kStopFor = std::chrono::seconds(5);

// What the receiver holds, counted by line id.
struct Counts {
  long sent = 0;
  int rotations = 0;
  long lines = 0;  // lines in the receiver's files
  long once = 0, lost = 0, doubled = 0, foreign = 0;
  long doubledOn[2] = {0, 0};  // per channel
  std::string firstLost[2];    // the text of the first lost line of each channel
  double writing = 0;          // seconds the writers took
  double draining = 0;         // seconds from the writers' end until the last line arrived
};

// Rotations in the log directory: distinct stamps of rotated files and
// archives.
int Rotations(const std::string& logs) {
  std::set<std::string> stamps;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string name = entry.path().filename().string();
    if (name != "velmora_sdk.log" && name != "velmora_api.log") stamps.insert(name.substr(0, 26));
  }
  return static_cast<int>(stamps.size());
}

// The number of lines in the receiver's files, read on from where the last
// call stopped.
class LineCounter {
 public:
  explicit LineCounter(std::string dir) : dir_(std::move(dir)) {}
  long Count() {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir_, ec)) {
      if (!entry.is_regular_file()) continue;
      const std::string path = entry.path().string();
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(read_[path]));
      char buffer[1 << 16];
      while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        const auto n = in.gcount();
        lines_ += std::count(buffer, buffer + n, '\n');
        read_[path] += static_cast<std::uint64_t>(n);
      }
    }
    return lines_;
  }

 private:
  std::string dir_;
  std::map<std::string, std::uint64_t> read_;
  long lines_ = 0;
};

// The text of a received line: the log line as the file held it, without
// its CR LF. Empty when it is not a line the writers logged.
std::string_view TextOf(std::string_view line) {
  const std::size_t process = line.find("][P=");
  if (line.empty() || line.front() != '[' || line.back() != ']' || process == std::string_view::npos ||
      line.substr(0, process).find("][INFO][ship_writer.cpp:") == std::string_view::npos) {
    return {};
  }
  const std::size_t text = line.find("][", process + 4);
  return text == std::string_view::npos ? std::string_view() : line.substr(text + 2, line.size() - text - 3);
}

// Counts the lines of the receiver's files, `<host>/velmora_sdk.log` and
// `<host>/velmora_api.log`, by id; `perThread` lines were logged on each
// channel by each thread of `writers` writers.
void CountReceived(const std::string& central, int writers, long perThread, Counts* counts) {
  const long perChannel = perThread;
  std::vector<std::uint8_t> seen(static_cast<std::size_t>(writers) * kThreads * 2 * perChannel, 0);
  int reported = 0;
  const auto foreign = [&](const std::string& file, std::string_view line) {
    ++counts->foreign;
    if (++reported <= 3)
      ADD_FAILURE() << file << ": not a line of the log: " << line.substr(0, std::min<std::size_t>(300, line.size()));
  };
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(central, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = entry.path().filename().string();
    const int channel = file == "velmora_sdk.log" ? 0 : file == "velmora_api.log" ? 1 : -1;
    const std::string text = ReadFile(entry.path().string());
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + start, end - start);
      start = end + 1;
      ++counts->lines;
      ShipId id;
      if (channel < 0 || !ParseShipText(TextOf(line), &id) || id.channel != channel || id.writer >= writers ||
          id.thread >= kThreads || id.sequence >= perChannel) {
        foreign(entry.path().string(), line);
        continue;
      }
      std::uint8_t& n =
          seen[((static_cast<std::size_t>(id.writer) * kThreads + id.thread) * 2 + id.channel) * perChannel +
               id.sequence];
      if (n < 255) ++n;
    }
  }
  // The lost and the doubled lines, as runs of consecutive ids of one
  // thread and channel: where they are tells what lost or doubled them.
  const auto kindOf = [](std::uint8_t n) { return n == 0 ? 0 : n > 1 ? 1 : -1; };
  std::string runs[2];
  int shown[2] = {0, 0};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::uint8_t n = seen[i];
    if (n == 1) ++counts->once;
    if (n == 0 && ++counts->lost > 0) {
      const std::size_t block = i / perChannel;
      ShipId id;
      id.channel = static_cast<int>(block % 2);
      id.writer = static_cast<int>(block / 2 / kThreads);
      id.thread = static_cast<int>(block / 2 % kThreads);
      id.sequence = static_cast<long>(i % perChannel);
      if (counts->firstLost[id.channel].empty()) counts->firstLost[id.channel] = ShipText(id);
    }
    if (n > 1) {
      counts->doubled += n - 1;
      counts->doubledOn[i / perChannel % 2] += n - 1;
    }
    const int kind = kindOf(n);
    const auto sameRun = [&](std::size_t j) { return j % perChannel != 0 && kindOf(seen[j]) == kind; };
    if (kind < 0 || (i > 0 && sameRun(i) && kindOf(seen[i - 1]) == kind)) continue;
    std::size_t last = i;
    while (last + 1 < seen.size() && sameRun(last + 1)) ++last;
    if (++shown[kind] > 8) continue;
    const std::size_t block = i / perChannel;  // (writer * kThreads + thread) * 2 + channel
    char run[96];
    std::snprintf(run, sizeof run, " %s w%zu t%zu n%zu-%zu", kChannelNames[block % 2], block / 2 / kThreads,
                  block / 2 % kThreads, i % perChannel, last % perChannel);
    runs[kind] += run;
  }
  if (!runs[0].empty()) std::printf("lost:%s%s\n", runs[0].c_str(), shown[0] > 8 ? " ..." : "");
  if (!runs[1].empty()) std::printf("doubled:%s%s\n", runs[1].c_str(), shown[1] > 8 ? " ..." : "");
}

// Runs one case with one sending collector: starts the receiver and the
// sender, runs the writers (stopping and starting the sender and the
// receiver in the middle when the case says so), waits until the receiver
// has everything or nothing more comes, and counts.
Counts RunCase(const Collector& collector, const Case& c, const TempDir& dir) {
  Places at;
  at.dir = dir.path();
  at.logs = dir.File("logs");
  at.central = dir.File("central");
  at.state = dir.File("state");
  at.run = dir.File("run");
  for (const std::string& d : {at.logs, at.central, at.state, at.run}) fs::create_directory(d);
  at.relpPort = FreePort();
  at.tcpPort = FreePort();
  Counts counts;

  const std::unique_ptr<Daemon> receiver = StartRsyslog(
      at.dir, "receiver",
      Configure("rsyslog-receiver.conf", {{"port=\"2514\"", RsyslogPort(at.relpPort) + " address=\"127.0.0.1\""},
                                          {"port=\"10514\"", RsyslogPort(at.tcpPort) + " address=\"127.0.0.1\""},
                                          {"/var/log/central", at.central}}));
  EXPECT_TRUE(WaitFor([&] { return Accepts(at.tcpPort) && Accepts(at.relpPort); }, std::chrono::seconds(20)))
      << "the receiver does not listen: " << receiver->Output();

  const std::unique_ptr<Sender> sender = collector.start(at);
  EXPECT_TRUE(WaitFor([&] { return sender->Ready(); }, std::chrono::seconds(20))) << sender->Output();
  for (Daemon* d : sender->daemons()) EXPECT_TRUE(d->running()) << d->name() << " ended: " << d->Output();
  // A follower of the live files' names watches for them once it runs.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // A live file reaches its limit in half a second; the library rotates at
  // most once a second, so each channel rotates every second.
  const long perChannelBytes = static_cast<long>(c.rate) / 2 * kLineBytes;
  const std::string maxKB = std::to_string(std::max(64L, perChannelBytes / 2 / 1024));
  std::vector<std::unique_ptr<ChildProcess>> writers;
  const auto start = Clock::now();
  for (int w = 0; w < c.writers; ++w) {
    ChildOptions options;
    options.input = Stream::Null();
    options.output = Stream::File(dir.File("writer" + std::to_string(w) + ".out"));
    writers.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{VELMORA_SHIP_WRITER, at.logs, std::to_string(w),
                                 std::to_string(static_cast<double>(c.rate) / c.writers), std::to_string(c.seconds),
                                 std::to_string(kThreads), maxKB, "1000"},
        options));
  }
  if (c.stop != Stop::kNothing) {
    std::this_thread::sleep_until(start + kStopAt);
    if (c.stop == Stop::kSender) {
      sender->Stop();
    } else {
      receiver->Stop();
    }
    std::this_thread::sleep_until(start + kStopAt + kStopFor);
    if (c.stop == Stop::kSender) {
      sender->Start();
    } else {
      receiver->Start();
    }
  }
  long perThread = -1;
  for (int w = 0; w < c.writers; ++w) {
    EXPECT_EQ(writers[static_cast<std::size_t>(w)]->Wait(), 0) << "writer " << w;
    const std::string out = ReadFile(dir.File("writer" + std::to_string(w) + ".out"));
    int threads = 0;
    long lines = 0;
    double took = 0;
    EXPECT_EQ(std::sscanf(out.c_str(), "writer %*d: %d threads, %ld lines per thread and channel, %lf s", &threads,
                          &lines, &took),
              3)
        << out;
    EXPECT_TRUE(perThread < 0 || perThread == lines);
    perThread = lines;
    counts.sent += 2L * threads * lines;
    counts.writing = std::max(counts.writing, took);
  }
  const auto written = Clock::now();
  if (perThread < 0) return counts;

  // Everything there, and nothing more for a while (a line sent twice may
  // come late); or nothing new for 12 s (the collectors retry every
  // second).
  LineCounter counter(at.central);
  long seen = counter.Count();
  auto lastGrowth = Clock::now();
  auto lastLine = lastGrowth;
  const auto until = written + std::chrono::seconds(300);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const long now = counter.Count();
    if (now != seen) {
      seen = now;
      lastGrowth = lastLine = Clock::now();
    }
    const auto quiet = Clock::now() - lastGrowth;
    if ((seen >= counts.sent && quiet > std::chrono::seconds(2)) || quiet > std::chrono::seconds(12) ||
        Clock::now() > until) {
      break;
    }
  }
  counts.draining = std::max(0.0, std::chrono::duration<double>(lastLine - written).count());
  sender->StopFollowers();
  sender->Stop();
  receiver->Stop();
  counts.rotations = Rotations(at.logs);
  CountReceived(at.central, c.writers, perThread, &counts);
  // The followers report a rotation pruned before they read it, and count
  // such rotations in the summary (--stats) they print at each exit.
  const std::string reports = sender->FollowerReports();
  EXPECT_EQ(reports.find("pruned"), std::string::npos) << reports;
  int exits = 0;
  for (std::size_t at = reports.find("rotations finished, "); at != std::string::npos;
       at = reports.find("rotations finished, ", at + 1)) {
    ++exits;
    EXPECT_EQ(std::atol(reports.c_str() + at + 20), 0) << reports.substr(reports.rfind('\n', at) + 1, 200);
  }
  if (counts.lost > 0 || counts.foreign > 0) {
    std::printf("%s\n--- receiver\n%s\n--- followers\n%s", sender->Output().c_str(), receiver->Output().c_str(),
                reports.c_str());
    // Where the first lost line of each channel is: the live file, a
    // rotated file or an archive, and what else the directory holds.
    for (const std::string& text : counts.firstLost) {
      if (text.empty()) continue;
      const RunResult where =
          Shell("cd " + Quote(at.logs) + " && for f in *; do case $f in *.zip) unzip -p \"$f\" | grep -qF " +
                Quote(text) + " && echo \"$f\";; *) grep -qF " + Quote(text) +
                " \"$f\" && echo \"$f\";; esac; done; ls -l --time-style=+%T.%N");
      std::printf("first lost line \"%s\" is in:\n%s", text.c_str(), where.out.c_str());
    }
  }
  if (auto* follower = dynamic_cast<RsyslogFollowerSender*>(sender.get())) {
    std::printf("%s: velmora-cat started %d times by velmora-ship@sdk and @api\n", collector.name, follower->Starts());
  }
  if (exits > 0) std::printf("%s: velmora-cat ended %d times, no rotation lost\n", collector.name, exits);
  std::printf(
      "%s, %s: %d writer%s, %d lines/s for %d s: %ld lines logged in %.1f s with %d rotations; the receiver "
      "holds %ld lines: %ld once, %ld lost, %ld doubled, %ld foreign; the last came %.1f s after the writers "
      "ended\n",
      collector.name, c.name, c.writers, c.writers == 1 ? "" : "s", c.rate, c.seconds, counts.sent, counts.writing,
      counts.rotations, counts.lines, counts.once, counts.lost, counts.doubled, counts.foreign, counts.draining);
  std::fflush(stdout);
  return counts;
}

// The cases. Each channel rotates about once a second, and the log keeps
// 1000 archives: nothing is pruned before a follower reads it.
const Case kHighRate{"HighRate", "high rate", 1, 100000, 20, Stop::kNothing};
const Case kTwoWriters{"TwoWriters", "two writer processes", 2, 100000, 16, Stop::kNothing};
const Case kSenderStopped{"SenderStopped", "the sender stopped for 5 s", 1, 100000, 16, Stop::kSender};
const Case kReceiverStopped{"ReceiverStopped", "the receiver stopped for 5 s", 1, 100000, 16, Stop::kReceiver};
// The rate at which the simple options lose nothing: every live file
// stays under its name for a second, and the collectors keep up.
const Case kGentle{"GentleRate", "gentle rate", 1, 6250, 16, Stop::kNothing};

struct Param {
  const Collector* collector;
  const Case* c;
};

std::string ParamName(const testing::TestParamInfo<Param>& info) {
  return std::string(info.param.collector->id) + "_" + info.param.c->id;
}

void PrintTo(const Param& param, std::ostream* out) { *out << param.collector->name << ", " << param.c->name; }

// The follower-based configurations: nothing lost at any of the cases;
// doubled lines only after a stop, at most two batches of the follower for
// each channel and stop.
class FollowerShipping : public testing::TestWithParam<Param> {};

TEST_P(FollowerShipping, EveryLineArrives) {
  const Collector& collector = *GetParam().collector;
  const Case& c = *GetParam().c;
  const std::string missing = collector.missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const Counts counts = RunCase(collector, c, dir);
  EXPECT_GT(counts.sent, 0);
  EXPECT_GE(counts.rotations, c.seconds * 3 / 2);
  EXPECT_LE(counts.lost, c.stop == Stop::kReceiver ? collector.receiverStopLoses
                         : c.stop == Stop::kSender ? collector.senderStopLoses
                                                   : 0);
  EXPECT_EQ(counts.foreign, 0);
  // After a stop, each channel's follower prints again at most the batch
  // it had in flight and the one before it (and RELP sends again at most
  // its window).
  for (int channel = 0; channel < 2; ++channel) {
    EXPECT_LE(counts.doubledOn[channel], c.stop == Stop::kNothing ? 0 : kUnrecordedLines) << kChannelNames[channel];
  }
}

INSTANTIATE_TEST_SUITE_P(Shipping, FollowerShipping,
                         testing::Values(Param{&kRsyslogFollower, &kHighRate}, Param{&kRsyslogFollower, &kTwoWriters},
                                         Param{&kRsyslogFollower, &kSenderStopped},
                                         Param{&kRsyslogFollower, &kReceiverStopped},
                                         Param{&kSyslogNgFollower, &kHighRate}, Param{&kSyslogNgFollower, &kTwoWriters},
                                         Param{&kSyslogNgFollower, &kSenderStopped},
                                         Param{&kSyslogNgFollower, &kReceiverStopped}),
                         ParamName);

// The simple options, following the live files by name: every line once at
// a gentle rate, with no CR and no header line.
class SimpleShipping : public testing::TestWithParam<Param> {};

TEST_P(SimpleShipping, EveryLineArrivesOnce) {
  const Collector& collector = *GetParam().collector;
  const std::string missing = collector.missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const Case& c = *GetParam().c;
  const Counts counts = RunCase(collector, c, dir);
  EXPECT_GT(counts.sent, 0);
  EXPECT_GE(counts.rotations, c.seconds * 3 / 2);
  EXPECT_EQ(counts.once, counts.sent);
  EXPECT_EQ(counts.lines, counts.sent);
  EXPECT_EQ(counts.foreign, 0);
}

INSTANTIATE_TEST_SUITE_P(Shipping, SimpleShipping,
                         testing::Values(Param{&kRsyslogImfile, &kGentle}, Param{&kSyslogNgFile, &kGentle}), ParamName);

// The simple options at the hard cases, where they lose lines: run by hand
// for the figures of docs/shipping.md (--gtest_also_run_disabled_tests); it
// prints what was lost and checks only that the run took place.
class SimpleShippingLimits : public testing::TestWithParam<Param> {};

TEST_P(SimpleShippingLimits, Measure) {
  const Collector& collector = *GetParam().collector;
  const std::string missing = collector.missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const Counts counts = RunCase(collector, *GetParam().c, dir);
  EXPECT_GT(counts.sent, 0);
  EXPECT_EQ(counts.foreign, 0);
}

INSTANTIATE_TEST_SUITE_P(DISABLED_Shipping, SimpleShippingLimits,
                         testing::Values(Param{&kRsyslogImfile, &kHighRate}, Param{&kRsyslogImfile, &kTwoWriters},
                                         Param{&kRsyslogImfile, &kSenderStopped},
                                         Param{&kRsyslogImfile, &kReceiverStopped}, Param{&kSyslogNgFile, &kHighRate},
                                         Param{&kSyslogNgFile, &kTwoWriters}, Param{&kSyslogNgFile, &kSenderStopped},
                                         Param{&kSyslogNgFile, &kReceiverStopped}),
                         ParamName);

}  // namespace
}  // namespace velmora::shipping
