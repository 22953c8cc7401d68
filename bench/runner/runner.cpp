// SPDX-License-Identifier: MIT
// The benchmark runner: starts every contender as a process of its own, in
// turn within every round (the order rotates from round to round), collects
// the child's figures and its peak RSS (wait4), and prints the tables as
// Markdown. Also writes raw.csv (one row per run), tables.md, threads.dat
// and threads.gp (the gnuplot script of the thread plot).
//
//   velmora_bench_run --bin-dir DIR --out-dir DIR [--work-dir DIR (default /tmp)]
//                     [--workloads a,b,c,d,e] [--rounds 5]
//                     [--contenders velmora,velmora_strings,velmora_stream,floor,spdlog,log4cplus,glog,boostlog]
//                     [--messages 1000000] [--threads 1,4,8] [--bytes 60]
//                     [--latency-messages 2000000] [--latency-threads 1]
//                     [--latency-contenders velmora,spdlog] [--archive-mib 5,200]
//                     [--alloc-messages 100000] [--api-statements 50000000]
//                     [--plot FILE.png]
//
// (a) throughput: --messages messages of about --bytes bytes from each
//     thread count; messages/s, ratio to the floor and to spdlog, bytes per
//     line, peak RSS.
// (b) latency: --latency-messages from each of the --latency-threads
//     thread counts with rotation at 5 MiB, 5 archives/backups: p50, p99,
//     p99.9, p99.99, max of single calls (of all threads together).
// (c) archive: velmora's archive routine against `zip -9` on generated log
//     files of each --archive-mib size: time and peak memory.
// (d) heap allocations per call of each form.
// (e) the cost of a statement that is not written.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/bench_common.h"

namespace velmora_bench {
namespace {

// ---------------------------------------------------------------- processes

struct ChildRun {
  // True only for a normal exit with code 0. It stays false when fork itself fails, so callers
  // treat that like any other failed run.
  bool ok = false;
  // The raw wait status, not the exit code: on Linux a child that exits with 1 is stored as 256,
  // and Fail prints it in that form.
  int status = 0;
  // Measured from just before fork until the child is reaped, so process start and teardown are
  // part of it.
  double wallNs = 0;
  // Taken straight from ru_maxrss, which Linux reports in KiB; the throughput tables divide by
  // 1024 to show MiB.
  long maxRssKiB = 0;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the arguments;
// stdout and stderr go to `logPath`. Returns its exit state, wall time and
// peak RSS.
ChildRun Spawn(const std::vector<std::string>& argv, const std::string& logPath) {
  // execvp needs a null-terminated array of mutable char pointers. The pointers borrow from the
  // strings in argv, which outlive the call, and the array is built before fork so that the child
  // has no allocating to do.
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  ChildRun run;
  const std::int64_t start = NowNanos();
  const pid_t pid = ::fork();
  // The default ChildRun goes back with ok false, status 0 and no times, so a caller must test ok
  // before it uses the figures.
  if (pid < 0) return run;
  if (pid == 0) {
    // O_CLOEXEC closes this descriptor at exec, while the copies made by dup2 do not inherit the
    // flag and stay open as stdout and stderr. O_TRUNC means the log holds the output of the
    // latest run only.
    const int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
    }
    // A child that reads its standard input gets end of file at once instead of waiting on the
    // runner's terminal.
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, STDIN_FILENO);
    ::execvp(cargv[0], cargv.data());
    // Reached only when execvp fails. stderr already points at the log, so the message turns up in
    // the tail that Fail prints. _exit skips the exit handlers and leaves alone the stdio buffers
    // inherited from the runner, which would otherwise be written twice; 127 is the shell's code
    // for a command not found.
    std::fprintf(stderr, "exec %s: %s\n", cargv[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // A signal can interrupt the wait, so it is repeated on EINTR. wait4 gives the usage of this one
  // child, whereas getrusage(RUSAGE_CHILDREN) would give the largest peak of all children reaped
  // so far.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.wallNs = static_cast<double>(NowNanos() - start);
  run.status = status;
  // WEXITSTATUS means something only after a normal exit, hence the order of the tests. A child
  // killed by a signal counts as failed.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

std::string ReadTail(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A file longer than `bytes` is read from size - bytes: with 10000 bytes and a limit of 8192
  // reading starts at offset 1808, which may be in the middle of a line. A shorter file is
  // returned whole.
  const std::streamoff from = size > static_cast<std::streamoff>(bytes) ? size - static_cast<std::streamoff>(bytes) : 0;
  in.seekg(from);
  std::string out(static_cast<std::size_t>(size - from), '\0');
  in.read(&out[0], static_cast<std::streamsize>(out.size()));
  return out;
}

// Deletes a file or a whole directory tree. lstat keeps it from following symbolic links, so a
// link is removed and its target left alone. A path that does not exist counts as success, which
// lets callers use this to clear a directory that may not be there yet.
bool RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        // Without this test the recursion would enter the directory itself again and then climb
        // into its parent.
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        RemoveTree(path + "/" + e->d_name);
      }
      ::closedir(d);
    }
    // The results of the recursive calls are dropped, but rmdir refuses a directory that is not
    // empty, so an entry that could not be removed still makes the whole call return false.
    return ::rmdir(path.c_str()) == 0;
  }
  return ::unlink(path.c_str()) == 0;
}

// Creates each level in turn, as mkdir -p does: "/tmp/x" makes "/tmp/" and then "/tmp/x/". Levels
// that exist already are accepted through EEXIST. An empty path creates nothing and returns true.
bool MakeDirs(const std::string& path) {
  std::string partial;
  std::stringstream in(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(in, part, '/')) {
    // The leading slash and doubled slashes give empty parts; the root was already put into
    // `partial` above.
    if (part.empty()) continue;
    partial += part + "/";
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The totals over one contender's log directory; Throughput checks `lines` against the number of
// messages sent and divides `bytes` by it.
struct DirCount {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;
  std::string lastLine;  // the last complete line of the largest file
};

// Bytes and '\n'-terminated lines of all regular files in `dir` (symbolic
// links are skipped).
DirCount CountDir(const std::string& dir) {
  DirCount count;
  std::uint64_t largest = 0;
  std::string largestPath;
  // Files are read in pieces of 1 MiB, so the runner's memory does not grow with the size of the
  // logs.
  std::vector<char> buf(1 << 20);
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string path = dir + "/" + e->d_name;
      struct stat st {};
      // lstat rather than stat, because a link to a log in the same directory would have its
      // target counted a second time.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n;
      while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        count.bytes += static_cast<std::uint64_t>(n);
        // Counts line ends, not lines begun: an unfinished last line adds to bytes but not to
        // lines.
        count.lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
      }
      ::close(fd);
      // The strict comparison against a start of 0 keeps empty files from being chosen, and among
      // files of equal size the first one read stays.
      if (static_cast<std::uint64_t>(st.st_size) > largest) {
        largest = static_cast<std::uint64_t>(st.st_size);
        largestPath = path;
      }
    }
    ::closedir(d);
  }
  if (!largestPath.empty()) {
    // Only the end of the file is needed. A last line longer than 8192 bytes would be reported as
    // just its final part.
    std::string tail = ReadTail(largestPath, 8192);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    // With the trailing line ends gone, the last '\n' left is the one before the last line:
    // "a\r\nb\r\n" has become "a\r\nb" and gives "b". No '\n' at all means the tail is one single
    // line.
    const std::size_t nl = tail.rfind('\n');
    count.lastLine = nl == std::string::npos ? tail : tail.substr(nl + 1);
  }
  return count;
}

// Copies through the stream buffers and returns the state of the output stream. An empty source
// gives false as well, since inserting no characters sets failbit.
bool CopyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return static_cast<bool>(out);
}

// Follows symbolic links and accepts any kind of file; whether a program can be executed only
// shows when Spawn tries it.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns a double because the result joins the other samples in a vector for Summarise. A file
// that cannot be examined gives 0, not NaN, so it would count as a sample.
double FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// A missing key becomes NaN rather than 0. Summarise drops NaN and the formatters print it as
// "n/a", so a figure a child did not report cannot pass for a real zero. Text that is not a number
// does become 0 through strtod.
double ToDouble(const std::map<std::string, std::string>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? std::nan("") : std::strtod(it->second.c_str(), nullptr);
}

// ---------------------------------------------------------------- statistics

struct Stat {
  // NaN defaults let an empty sample flow through ratios and formatters and come out as "n/a",
  // without special cases in the table code.
  double median = std::nan("");
  double min = std::nan("");
  double max = std::nan("");
  // The number of samples left after NaN values were dropped, so it can be lower than the number
  // of rounds.
  std::size_t n = 0;
};

// Takes its vector by value because it filters and sorts it; the caller's samples keep their round
// order. {3, NaN, 1, 2, 10} gives n = 4, min 1, max 10 and median (2 + 3) / 2 = 2.5.
Stat Summarise(std::vector<double> v) {
  Stat s;
  // This has to come before the sort: NaN compares false with everything, which breaks the
  // ordering std::sort relies on.
  v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// NaN is caught here once for tables, CSV and plot data alike. snprintf bounds the output to the
// buffer.
std::string Fixed(double v, int digits) {
  if (std::isnan(v)) return "n/a";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// An integer with thousands separators.
std::string Grouped(double v) {
  if (std::isnan(v)) return "n/a";
  // Rounds to the nearest integer first, so 1234567.6 comes out as "1,234,568".
  const long long n = std::llround(v);
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of a digit when the number of digits still to come, this one included,
    // is a multiple of three. For the seven digits of 1234567 that is at i = 1 (six left) and i =
    // 4 (three left); i > 0 prevents a leading comma for six digits.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Takes a plain function pointer with one argument, so a formatter with a digits parameter needs a
// wrapper such as F1.
std::string Range(const Stat& s, std::string (*format)(double)) {
  if (s.n == 0) return "n/a";
  return format(s.min) + " – " + format(s.max);
}

std::string G(double v) { return Grouped(v); }
std::string F1(double v) { return Fixed(v, 1); }

// ---------------------------------------------------------------- the runner

struct Config {
  std::string binDir;
  // Scratch space for logs, result files and archives. main deletes it whole after the run, so it
  // must be a directory that holds nothing else.
  std::string workDir;
  std::string outDir;
  // Path of the image named in the gnuplot script; when empty the script writes threads.png into
  // outDir.
  std::string plot;
  // A set, so a letter given twice runs once. Run looks for "a" to "e" and ignores other entries.
  std::set<std::string> workloads;
  // The order here is the order of table rows and plot curves and the starting point for Rotated.
  // Run drops the names whose program is absent.
  std::vector<std::string> contenders;
  int rounds = 5;
  std::int64_t messages = 1000000;
  // Kept in ascending order by main, since WritePlot takes the first and last entries as the ends
  // of the x axis.
  std::vector<std::int64_t> threads;
  std::int64_t bytes = 60;
  std::int64_t latencyMessages = 2000000;
  std::vector<std::int64_t> latencyThreads;
  // A filter on `contenders`, not a second list to run: a name has to be in both to take part in
  // the latency workload.
  std::vector<std::string> latencyContenders;
  std::vector<std::int64_t> archiveMiB;
  std::int64_t allocMessages = 100000;
  std::int64_t apiStatements = 50000000;
};

// Drives the workloads. Each one clears a scratch directory, starts the child with Spawn, reads
// the figures the child left in its result file, keeps them per contender, and at the end reduces
// them with Summarise to table rows. Report text goes through Out into doc_, single samples
// through Raw into raw_, and failed runs through Fail into failures_. A failed run is left out of
// the samples and does not stop the rest.
class Runner {
 public:
  explicit Runner(Config config) : c_(std::move(config)) {}

  // Returns 0 only if the directories could be made and no run failed. A program that was not
  // built is only noted and does not change the result.
  int Run() {
    const std::int64_t start = NowNanos();
    if (!MakeDirs(c_.workDir) || !MakeDirs(c_.outDir)) {
      std::fprintf(stderr, "cannot create %s or %s\n", c_.workDir.c_str(), c_.outDir.c_str());
      return 1;
    }
    // Has to be open before the first workload, because Raw appends to it as the runs finish;
    // tables.md, in contrast, is written in one go at the end.
    raw_.open(c_.outDir + "/raw.csv", std::ios::trunc);
    raw_ << "workload,round,contender,threads,key,value\n";
    // Contenders whose program was not built are left out.
    std::vector<std::string> present;
    for (const std::string& name : c_.contenders) {
      if (FileExists(Program(name))) {
        present.push_back(name);
      } else {
        Note("contender " + name + " not built (" + Program(name) + " missing): left out");
      }
    }
    // From here on every loop, table and plot sees the reduced list. If "floor" or "spdlog" was
    // dropped, its median is NaN and the ratios against it print as "n/a".
    c_.contenders = present;

    // The workloads run in this fixed order whatever order the option gave.
    if (c_.workloads.count("a") != 0) Throughput();
    if (c_.workloads.count("b") != 0) Latency();
    if (c_.workloads.count("c") != 0) Archive();
    if (c_.workloads.count("d") != 0) Allocations();
    if (c_.workloads.count("e") != 0) FilteredStatements();

    const double minutes = static_cast<double>(NowNanos() - start) / 60e9;
    Out("\n_Runner wall time: " + Fixed(minutes, 1) + " min._\n");
    std::ofstream tables(c_.outDir + "/tables.md", std::ios::trunc);
    tables << doc_.str();
    return failures_ == 0 ? 0 : 1;
  }

 private:
  std::string Program(const std::string& contender) const { return c_.binDir + "/velmora_bench_" + contender; }

  // Every piece of the report goes both to stdout and into doc_, so tables.md ends up with the
  // text that was shown. The flush makes each part visible while later workloads are still
  // running.
  void Out(const std::string& text) {
    std::cout << text << std::flush;
    doc_ << text;
  }
  // Progress goes to stderr, which keeps stdout pure Markdown when it is redirected to a file.
  void Note(const std::string& text) { std::cerr << "-- " << text << std::endl; }
  // Writes one CSV row. Rounds count from 0 here but from 1 in the progress notes. The archive
  // workload puts the file size in MiB into the threads column, and a missing value appears as
  // "n/a".
  void Raw(const std::string& workload, int round, const std::string& contender, std::int64_t threads,
           const std::string& key, double value) {
    raw_ << workload << ',' << round << ',' << contender << ',' << threads << ',' << key << ',' << Fixed(value, 6)
         << '\n';
  }
  // Counting the failure is what turns the runner's exit code into 1. The child's output is quoted
  // here because its log disappears with the work directory.
  void Fail(const std::string& what, const ChildRun& run, const std::string& logPath) {
    ++failures_;
    std::cerr << "!! " << what << " failed (status " << run.status << "); its output:\n"
              << ReadTail(logPath, 2000) << std::endl;
  }

  // Contenders in this round's order: the list rotated by the round number.
  template <typename T>
  static std::vector<T> Rotated(const std::vector<T>& v, int round) {
    std::vector<T> out;
    // For {A, B, C} round 0 gives A B C, round 1 gives B C A and round 3 starts over with A B C.
    // Positions are therefore evenly shared only when the number of rounds is a multiple of the
    // list's length. An empty list never reaches the modulo.
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(v[(i + static_cast<std::size_t>(round)) % v.size()]);
    return out;
  }

  // ------------------------------------------------------------ (a)
  void Throughput() {
    Out("\n### (a) Throughput: " + Grouped(static_cast<double>(c_.messages)) + " messages of about " +
        std::to_string(c_.bytes) + " bytes, " + std::to_string(c_.rounds) + " rounds\n");
    // results[threads][contender] -> per-round values
    std::map<std::int64_t, std::map<std::string, std::vector<double>>> rate;
    std::map<std::int64_t, std::map<std::string, std::vector<double>>> rss;
    std::map<std::int64_t, std::map<std::string, std::vector<double>>> perLine;
    // One example line per contender, taken from its first successful run.
    std::map<std::string, std::string> sample;
    for (int round = 0; round < c_.rounds; ++round) {
      // Thread counts sit inside the round loop, so slow drift of the machine is spread over all
      // of them instead of hitting one.
      for (std::int64_t threads : c_.threads) {
        for (const std::string& name : Rotated(c_.contenders, round)) {
          const std::string dir = c_.workDir + "/a-" + name;
          // CountDir must see this run's lines only; leftovers from an earlier run would let one
          // that lost messages pass the check below.
          RemoveTree(dir);
          MakeDirs(dir);
          // This file is reused from run to run and deleted before each start, so a child that
          // dies early leaves no values at all rather than those of the run before.
          const std::string result = c_.workDir + "/a-" + name + ".result";
          const std::string log = c_.workDir + "/a-" + name + ".out";
          ::unlink(result.c_str());
          const ChildRun run =
              Spawn({Program(name), "throughput", "--dir", dir, "--threads", std::to_string(threads), "--messages",
                     std::to_string(c_.messages), "--bytes", std::to_string(c_.bytes), "--result", result},
                    log);
          const auto values = ReadResults(result);
          const DirCount count = CountDir(dir);
          // The logs can go once they are counted. The sync that follows writes out pending data
          // now, so the next contender does not share the disk with this one's write-back.
          RemoveTree(dir);
          ::sync();
          // Fewer lines than messages means output was lost, and the run's speed is then not
          // comparable. More lines are accepted, as a logger may write header lines of its own.
          // Since main keeps messages at 1 or more, passing this test also makes the division by
          // count.lines below valid.
          if (!run.ok || values.empty() || count.lines < static_cast<std::uint64_t>(c_.messages)) {
            Fail("throughput " + name + " x" + std::to_string(threads) + " (lines " + std::to_string(count.lines) + ")",
                 run, log);
            continue;
          }
          const double r = ToDouble(values, "msgs_per_s");
          const double bpl = static_cast<double>(count.bytes) / static_cast<double>(count.lines);
          rate[threads][name].push_back(r);
          rss[threads][name].push_back(static_cast<double>(run.maxRssKiB) / 1024.0);
          perLine[threads][name].push_back(bpl);
          if (sample.count(name) == 0) sample[name] = count.lastLine;
          Raw("a", round, name, threads, "msgs_per_s", r);
          Raw("a", round, name, threads, "max_rss_kib", static_cast<double>(run.maxRssKiB));
          Raw("a", round, name, threads, "bytes_per_line", bpl);
          Raw("a", round, name, threads, "lines", static_cast<double>(count.lines));
          Note("a round " + std::to_string(round + 1) + " " + name + " x" + std::to_string(threads) + ": " +
               Grouped(r) + " msg/s, " + Fixed(static_cast<double>(run.maxRssKiB) / 1024.0, 1) + " MiB");
        }
      }
    }
    for (std::int64_t threads : c_.threads) {
      // operator[] adds an empty entry when a contender has no samples, and Summarise turns that
      // into a NaN median.
      const double floor = Summarise(rate[threads]["floor"]).median;
      const double spd = Summarise(rate[threads]["spdlog"]).median;
      Out("\n#### " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") + "\n\n");
      Out("| contender | msgs/s (median) | min – max | × floor | × spdlog | bytes/line | peak RSS MiB (median) | min – "
          "max |\n");
      Out("|---|---:|---:|---:|---:|---:|---:|---:|\n");
      for (const std::string& name : c_.contenders) {
        const Stat s = Summarise(rate[threads][name]);
        const Stat m = Summarise(rss[threads][name]);
        const Stat b = Summarise(perLine[threads][name]);
        // Ratios are of medians, with higher meaning faster: 3,000,000 against a floor of
        // 6,000,000 messages per second prints as 0.50.
        Out("| " + name + " | " + Grouped(s.median) + " | " + Range(s, G) + " | " + Fixed(s.median / floor, 2) + " | " +
            Fixed(s.median / spd, 2) + " | " + Fixed(b.median, 1) + " | " + Fixed(m.median, 1) + " | " + Range(m, F1) +
            " |\n");
      }
    }
    if (std::find(c_.contenders.begin(), c_.contenders.end(), "velmora_stream") != c_.contenders.end()) {
      Out("\nA written stream statement against the same message through VELMORA_LOG (time per message, "
          "velmora_stream / velmora):");
      for (std::int64_t threads : c_.threads) {
        const double log = Summarise(rate[threads]["velmora"]).median;
        const double stream = Summarise(rate[threads]["velmora_stream"]).median;
        // Time per message is the inverse of the rate, so stream time over log time equals log
        // rate over stream rate. With 4,000,000 and 2,000,000 messages per second this prints
        // 2.00, the stream form taking twice as long.
        Out(" " + std::to_string(threads) + (threads == 1 ? " thread " : " threads ") + Fixed(log / stream, 2) + "×;");
      }
      Out("\n");
    }
    Out("\nA line of each contender (the last line of its file):\n\n```\n");
    for (const std::string& name : c_.contenders) {
      // A contender whose runs all failed has no sample and is skipped.
      if (sample.count(name) != 0) Out(name + ": " + sample[name] + "\n");
    }
    Out("```\n");
    WritePlot(rate);
  }

  // Writes the data file and the gnuplot script that reads it; gnuplot itself is not started. The
  // map is const, so lookups go through find instead of operator[].
  void WritePlot(const std::map<std::int64_t, std::map<std::string, std::vector<double>>>& rate) {
    std::ofstream dat(c_.outDir + "/threads.dat", std::ios::trunc);
    std::vector<std::string> plotted;
    for (const std::string& name : c_.contenders) {
      dat << "# " << name << "\n";
      for (std::int64_t threads : c_.threads) {
        const auto byThreads = rate.find(threads);
        if (byThreads == rate.end()) continue;
        const auto it = byThreads->second.find(name);
        if (it == byThreads->second.end()) continue;
        const Stat s = Summarise(it->second);
        // The four columns are x, y, low and high, the order that `using 1:2:3:4 with yerrorlines`
        // expects in the script below.
        dat << threads << ' ' << Fixed(s.median, 0) << ' ' << Fixed(s.min, 0) << ' ' << Fixed(s.max, 0) << '\n';
      }
      // Two blank lines end a data set in gnuplot, and `index i` picks the i-th set. `plotted`
      // grows in step with these blocks, which keeps titles and curves matched; skipping one
      // without the other would shift the labels.
      dat << "\n\n";
      plotted.push_back(name);
    }
    std::ofstream gp(c_.outDir + "/threads.gp", std::ios::trunc);
    // `noenhanced` keeps gnuplot from setting the letter after an underscore as a subscript in
    // names like velmora_stream. The x axis is logarithmic, so the factors 0.8 and 1.25 = 1 / 0.8
    // give equal margins on both sides: threads 1 to 8 yield the range 0.80 to 10.00.
    gp << "set terminal pngcairo size 900,560 noenhanced font ',10'\n"
       << "set output '" << (c_.plot.empty() ? c_.outDir + "/threads.png" : c_.plot) << "'\n"
       << "set title 'Messages per second by thread count (" << Grouped(static_cast<double>(c_.messages))
       << " messages, median of " << c_.rounds << " rounds, bars: min-max)'\n"
       << "set xlabel 'threads'\nset ylabel 'messages / s'\nset grid\nset key outside right\n"
       << "set logscale x 2\nset xrange [" << Fixed(0.8 * static_cast<double>(c_.threads.front()), 2) << ":"
       << Fixed(1.25 * static_cast<double>(c_.threads.back()), 2) << "]\nset xtics (";
    // Puts tick marks at the measured thread counts only.
    for (std::size_t i = 0; i < c_.threads.size(); ++i) gp << (i ? ", " : "") << c_.threads[i];
    // This format prints a scaled number with its SI prefix, so 2000000 is labelled 2M.
    gp << ")\nset yrange [0:*]\nset format y '%.0s%c'\n"
       << "plot ";
    for (std::size_t i = 0; i < plotted.size(); ++i) {
      // The backslash at the end of a line continues the plot command in the script, giving each
      // curve a line of its own.
      gp << (i ? ", \\\n     " : "") << "'" << c_.outDir << "/threads.dat' index " << i
         << " using 1:2:3:4 with yerrorlines lw 2 title '" << plotted[i] << "'";
    }
    gp << "\n";
  }

  // ------------------------------------------------------------ (b)
  void Latency() {
    // Picks from c_.contenders, so the result keeps that list's order and holds only programs that
    // are present.
    std::vector<std::string> who;
    for (const std::string& name : c_.contenders) {
      if (std::find(c_.latencyContenders.begin(), c_.latencyContenders.end(), name) != c_.latencyContenders.end()) {
        who.push_back(name);
      }
    }
    Out("\n### (b) Latency per call: " + Grouped(static_cast<double>(c_.latencyMessages)) +
        " messages, rotation at 5 MiB, 5 archives (velmora) / 5 files (spdlog), " + std::to_string(c_.rounds) +
        " rounds\n");
    // These names must match the keys the children write, and their order must match the columns
    // of the table header below. All are nanoseconds except over_1ms, which is a number of calls.
    const std::vector<std::string> keys = {"p50_ns", "p99_ns", "p999_ns", "p9999_ns", "max_ns", "mean_ns", "over_1ms"};
    // threads -> contender -> key -> rounds
    std::map<std::int64_t, std::map<std::string, std::map<std::string, std::vector<double>>>> v;
    for (int round = 0; round < c_.rounds; ++round) {
      for (std::int64_t threads : c_.latencyThreads) {
        for (const std::string& name : Rotated(who, round)) {
          const std::string dir = c_.workDir + "/b-" + name;
          RemoveTree(dir);
          MakeDirs(dir);
          const std::string result = c_.workDir + "/b-" + name + ".result";
          const std::string log = c_.workDir + "/b-" + name + ".out";
          ::unlink(result.c_str());
          const ChildRun run =
              Spawn({Program(name), "latency", "--dir", dir, "--messages", std::to_string(c_.latencyMessages),
                     "--threads", std::to_string(threads), "--bytes", std::to_string(c_.bytes), "--result", result},
                    log);
          const auto values = ReadResults(result);
          RemoveTree(dir);
          ::sync();
          // Lines are not counted here as they are for throughput: with rotation keeping only five
          // older files, the directory need not hold every message.
          if (!run.ok || values.empty()) {
            Fail("latency " + name + " x" + std::to_string(threads), run, log);
            continue;
          }
          for (const std::string& k : keys) {
            v[threads][name][k].push_back(ToDouble(values, k));
            Raw("b", round, name, threads, k, ToDouble(values, k));
          }
          Note("b round " + std::to_string(round + 1) + " " + name + " x" + std::to_string(threads) + ": p99.9 " +
               Fixed(ToDouble(values, "p999_ns") / 1000, 1) + " us, max " +
               Fixed(ToDouble(values, "max_ns") / 1000, 1) + " us");
        }
      }
    }
    auto us = [](double ns) { return Fixed(ns / 1000.0, 2); };
    for (std::int64_t threads : c_.latencyThreads) {
      Out("\n#### " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
          "\n\nMicroseconds; each cell: median of the rounds [min – max].\n\n");
      Out("| contender | p50 | p99 | p99.9 | p99.99 | max | mean | calls > 1 ms |\n");
      Out("|---|---:|---:|---:|---:|---:|---:|---:|\n");
      for (const std::string& name : who) {
        std::string row = "| " + name + " |";
        for (const std::string& k : keys) {
          const Stat s = Summarise(v[threads][name][k]);
          // A count of calls, so it is printed as it is, while the other keys are converted from
          // nanoseconds to microseconds.
          if (k == "over_1ms") {
            row += " " + Fixed(s.median, 0) + " [" + Fixed(s.min, 0) + " – " + Fixed(s.max, 0) + "] |";
          } else {
            row += " " + us(s.median) + " [" + us(s.min) + " – " + us(s.max) + "] |";
          }
        }
        Out(row + "\n");
      }
    }
  }

  // ------------------------------------------------------------ (c)
  void Archive() {
    Out("\n### (c) Archive of a rotated file: velmora's archive routine against `zip -9`, " +
        std::to_string(c_.rounds) + " rounds\n\n");
    const std::string archiver = c_.binDir + "/velmora_bench_archive";
    if (!FileExists(archiver)) {
      Note("velmora_bench_archive not built: (c) left out");
      return;
    }
    const std::string dir = c_.workDir + "/c";
    RemoveTree(dir);
    MakeDirs(dir);
    // A one-line file for zip's own baseline.
    {
      std::ofstream tiny(dir + "/tiny.log");
      tiny << "[2024-03-14 13:05:09.042008:00][INFO][conn.cpp:57 Connect][P=4120, T=7764][link up]\r\n";
    }
    Out("Times in ms, memory in KiB; each cell: median [min – max]. velmora's time is the routine alone (it "
        "compresses, reads the archive back to verify it, removes the file) and the whole process; zip's is its "
        "process. \"above baseline\" is the peak RSS above that of the same program doing no archive work "
        "(velmora: the same process with --baseline; zip: zip -9 of a one-line file); \"peak growth\" is read "
        "inside velmora's process: the peak (VmHWM, or VmRSS where higher) after the call less the one before.\n\n");
    Out("| file | archiver | time | × zip -9 | peak RSS | above baseline | peak growth | archive bytes |\n");
    Out("|---|---|---:|---:|---:|---:|---:|---:|\n");
    for (std::int64_t mib : c_.archiveMiB) {
      const std::string source = dir + "/source-" + std::to_string(mib) + "MiB.log";
      // Generated once per size, so both archivers work on the same bytes in every round.
      Generate(source, static_cast<std::uint64_t>(mib) * 1024 * 1024);
      // Keyed by program and figure, and new for each size so that samples of different sizes do
      // not mix.
      std::map<std::string, std::vector<double>> v;
      for (int round = 0; round < c_.rounds; ++round) {
        // Baselines first, then the two archivers in turn.
        {
          const std::string result = dir + "/base.result";
          const ChildRun run = Spawn(
              {archiver, "--log", dir + "/none_old.log", "--zip", dir + "/none.zip", "--result", result, "--baseline"},
              dir + "/base.out");
          // A failed baseline only leaves out a sample and is not counted as a failure. If none
          // succeeds, the median is NaN and the "above baseline" cell shows "n/a".
          if (run.ok) v["velmora.base_rss"].push_back(static_cast<double>(run.maxRssKiB));
          // `zip` is found through PATH. Its output is deleted after each run because zip updates
          // an existing archive instead of starting a new one.
          const ChildRun zrun =
              Spawn({"zip", "-9", "-q", "-j", dir + "/tiny.zip", dir + "/tiny.log"}, dir + "/ztiny.out");
          ::unlink((dir + "/tiny.zip").c_str());
          if (zrun.ok) v["zip.base_rss"].push_back(static_cast<double>(zrun.maxRssKiB));
        }
        // With two entries the order simply alternates: velmora goes first in even rounds and zip
        // in odd ones.
        for (const std::string& who : Rotated(std::vector<std::string>{"velmora", "zip"}, round)) {
          if (who == "velmora") {
            const std::string rotated = dir + "/velmora_sdk_20240314130509_old.log";
            const std::string zip = dir + "/velmora_sdk_20240314130509.zip";
            ::unlink(zip.c_str());
            // The routine removes the file it has archived, so each round gets a fresh copy of the
            // source. The copy is made before Spawn starts its clock.
            CopyFile(source, rotated);
            const std::string result = dir + "/v.result";
            const ChildRun run = Spawn({archiver, "--log", rotated, "--zip", zip, "--result", result}, dir + "/v.out");
            const auto values = ReadResults(result);
            if (!run.ok || values.empty()) {
              Fail("archive velmora " + std::to_string(mib) + " MiB", run, dir + "/v.out");
              ::unlink(rotated.c_str());
              continue;
            }
            // Two different clocks: routine_ms is the child's own timing of the archive call,
            // process_ms the runner's wall time, which adds process start and exit.
            v["velmora.routine_ms"].push_back(ToDouble(values, "elapsed_ns") / 1e6);
            v["velmora.process_ms"].push_back(run.wallNs / 1e6);
            v["velmora.rss"].push_back(static_cast<double>(run.maxRssKiB));
            v["velmora.hwm_growth"].push_back(ToDouble(values, "peak_growth_kib"));
            v["velmora.bytes"].push_back(ToDouble(values, "zip_bytes"));
            Raw("c", round, "velmora", mib, "routine_ms", ToDouble(values, "elapsed_ns") / 1e6);
            Raw("c", round, "velmora", mib, "process_ms", run.wallNs / 1e6);
            Raw("c", round, "velmora", mib, "max_rss_kib", static_cast<double>(run.maxRssKiB));
            Raw("c", round, "velmora", mib, "peak_growth_kib", ToDouble(values, "peak_growth_kib"));
            ::unlink(zip.c_str());
          } else {
            const std::string zip = dir + "/zip9.zip";
            ::unlink(zip.c_str());
            // zip leaves its input in place, so it reads the source directly and needs no copy.
            const ChildRun run = Spawn({"zip", "-9", "-q", "-j", zip, source}, dir + "/z.out");
            // zip writes no result file, so its exit state is the only check. If it is not
            // installed, the child exits with 127 and each round counts as a failure.
            if (!run.ok) {
              Fail("zip -9 " + std::to_string(mib) + " MiB", run, dir + "/z.out");
              continue;
            }
            v["zip.process_ms"].push_back(run.wallNs / 1e6);
            v["zip.rss"].push_back(static_cast<double>(run.maxRssKiB));
            // The size has to be read before the archive is deleted below.
            v["zip.bytes"].push_back(FileSize(zip));
            Raw("c", round, "zip-9", mib, "process_ms", run.wallNs / 1e6);
            Raw("c", round, "zip-9", mib, "max_rss_kib", static_cast<double>(run.maxRssKiB));
            ::unlink(zip.c_str());
          }
          ::sync();
        }
        Note("c round " + std::to_string(round + 1) + " " + std::to_string(mib) + " MiB done");
      }
      const double zipMs = Summarise(v["zip.process_ms"]).median;
      const double vBase = Summarise(v["velmora.base_rss"]).median;
      const double zBase = Summarise(v["zip.base_rss"]).median;
      auto cell = [](const Stat& s, int digits) {
        return Fixed(s.median, digits) + " [" + Fixed(s.min, digits) + " – " + Fixed(s.max, digits) + "]";
      };
      // Works on a copy, so the samples in `v` stay unshifted. The baseline median is taken from
      // every sample: {5000, 5200} with a baseline of 3000 becomes {2000, 2200}, and median, min
      // and max all move by the same amount.
      auto shifted = [](std::vector<double> x, double by) {
        for (double& e : x) e -= by;
        return x;
      };
      const std::string file = std::to_string(mib) + " MiB";
      const Stat vr = Summarise(v["velmora.routine_ms"]);
      const Stat vp = Summarise(v["velmora.process_ms"]);
      // The routine's time is set against zip's whole process time, the only time there is for
      // zip. Cells that do not apply to a row are left blank to keep the columns aligned.
      Out("| " + file + " | velmora (routine) | " + cell(vr, 1) + " | " + Fixed(vr.median / zipMs, 2) + " | | | " +
          cell(Summarise(v["velmora.hwm_growth"]), 0) + " | " + Grouped(Summarise(v["velmora.bytes"]).median) + " |\n");
      Out("| " + file + " | velmora (process) | " + cell(vp, 1) + " | " + Fixed(vp.median / zipMs, 2) + " | " +
          cell(Summarise(v["velmora.rss"]), 0) + " | " + cell(Summarise(shifted(v["velmora.rss"], vBase)), 0) +
          " | | |\n");
      Out("| " + file + " | zip -9 | " + cell(Summarise(v["zip.process_ms"]), 1) + " | 1.00 | " +
          cell(Summarise(v["zip.rss"]), 0) + " | " + cell(Summarise(shifted(v["zip.rss"], zBase)), 0) + " | | " +
          Grouped(Summarise(v["zip.bytes"]).median) + " |\n");
      ::unlink(source.c_str());
    }
    RemoveTree(dir);
  }

  // Writes realistic log text (varying lines in velmora's format) of `size`
  // bytes.
  static void Generate(const std::string& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    LogLineGenerator gen(size);
    std::string line;
    std::string block;
    std::uint64_t written = 0;
    while (written < size) {
      gen.Next(line);
      // The last line is cut so that the file has exactly `size` bytes: with 80 of 100 bytes
      // written, a line of 30 is shortened to 20. The file may therefore end without a line end.
      if (written + line.size() > size) line.resize(static_cast<std::size_t>(size - written));
      block += line;
      written += line.size();
      // Lines are gathered into blocks of about 1 MiB, which saves a stream write per line and
      // keeps memory use independent of the file size.
      if (block.size() >= (1u << 20)) {
        out << block;
        block.clear();
      }
    }
    // Writes what is left since the last full block.
    out << block;
  }

  // ------------------------------------------------------------ (d)
  void Allocations() {
    // Runs the child once instead of in rounds, since it reports counts of allocations and not
    // times; its CSV rows all carry round 0.
    Out("\n### (d) Heap allocations per call (" + Grouped(static_cast<double>(c_.allocMessages)) +
        " calls per row after a warm-up)\n\n");
    const std::string program = c_.binDir + "/velmora_bench_alloc";
    if (!FileExists(program)) {
      Note("velmora_bench_alloc not built: (d) left out");
      return;
    }
    const std::string dir = c_.workDir + "/d";
    RemoveTree(dir);
    MakeDirs(dir);
    const std::string result = c_.workDir + "/d.result";
    const ChildRun run =
        Spawn({program, "--dir", dir, "--result", result, "--messages", std::to_string(c_.allocMessages)},
              c_.workDir + "/d.out");
    const auto values = ReadResults(result);
    RemoveTree(dir);
    if (!run.ok || values.empty()) {
      Fail("allocations", run, c_.workDir + "/d.out");
      return;
    }
    Out("| call, message size | operator new per call | malloc family per call | bytes requested per call | operator "
        "new, "
        "all calls | malloc family, all calls | of these on the calling thread | rotations |\n");
    Out("|---|---:|---:|---:|---:|---:|---:|---:|\n");
    // The child decides which forms it measures: it reports their number here and each one's
    // figures under keys such as "row0.name" and "row0.new_per_msg". A new form needs no change in
    // the runner.
    const int rows = static_cast<int>(ToDouble(values, "rows"));
    for (int i = 0; i < rows; ++i) {
      const std::string k = "row" + std::to_string(i);
      const auto name = values.find(k + ".name");
      // A row without a name is still shown, under its key such as "row3".
      Out("| " + (name == values.end() ? k : name->second) + " | " + Fixed(ToDouble(values, k + ".new_per_msg"), 4) +
          " | " + Fixed(ToDouble(values, k + ".malloc_per_msg"), 4) + " | " +
          Fixed(ToDouble(values, k + ".bytes_per_msg"), 1) + " | " + Grouped(ToDouble(values, k + ".new_calls")) +
          " | " + Grouped(ToDouble(values, k + ".malloc_calls")) + " | " +
          Grouped(ToDouble(values, k + ".caller_calls")) + " | " + Grouped(ToDouble(values, k + ".rotations")) +
          " |\n");
      // Only the two per-call figures go into raw.csv, with the row number as part of the key.
      Raw("d", 0, "velmora", 1, k + ".new_per_msg", ToDouble(values, k + ".new_per_msg"));
      Raw("d", 0, "velmora", 1, k + ".malloc_per_msg", ToDouble(values, k + ".malloc_per_msg"));
    }
  }

  // ------------------------------------------------------------ (e)
  void FilteredStatements() {
    Out("\n### (e) Statements that are not written: nanoseconds per statement, " + std::to_string(c_.rounds) +
        " rounds\n\n");
    const std::string program = c_.binDir + "/velmora_bench_api";
    if (!FileExists(program)) {
      Note("velmora_bench_api not built: (e) left out");
      return;
    }
    // The one place that defines the rows: `key` must match the name in the child's result file,
    // `what` is the Markdown shown, and the order is that of the table. A key the child does not
    // report shows up as "n/a".
    const struct {
      const char* key;
      const char* what;
    } rows[] = {
        {"filtered_stream_ns", "`VELMORA_DEBUG << Expensive()` at threshold ERROR"},
        {"filtered_log_ns", "`VELMORA_LOG(PRIORITY_DEBUG, Expensive())` at threshold ERROR"},
        {"is_enabled_ns", "`if (log.IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK)) Expensive();`"},
        {"every_n_filtered_ns", "`VELMORA_EVERY_N(PRIORITY_DEBUG, 100) << Expensive()` at threshold ERROR"},
        {"first_n_filtered_ns", "`VELMORA_FIRST_N(PRIORITY_DEBUG, 100) << Expensive()` at threshold ERROR"},
        {"every_ms_filtered_ns", "`VELMORA_EVERY_MS(PRIORITY_DEBUG, 1000) << Expensive()` at threshold ERROR"},
        {"every_n_skipped_ns", "`VELMORA_EVERY_N(PRIORITY_ERROR, INT64_MAX) << ...`, left out by its limit"},
        {"first_n_skipped_ns", "`VELMORA_FIRST_N(PRIORITY_ERROR, 1) << ...`, left out by its limit"},
        {"every_ms_skipped_ns", "`VELMORA_EVERY_MS(PRIORITY_ERROR, 3600000) << ...`, left out by its limit"},
        {"removed_ns", "`VELMORA_DEBUG << Expensive()` above `VELMORA_ACTIVE_LEVEL` 0"},
        {"loop_ns", "the loop alone"},
        {"filtered_logprint_ns", "`log.LogPrint(PRIORITY_DEBUG, \"...\", __func__, __FILE__, __LINE__)` by hand"},
    };
    std::map<std::string, std::vector<double>> v;
    for (int round = 0; round < c_.rounds; ++round) {
      const std::string dir = c_.workDir + "/e";
      RemoveTree(dir);
      MakeDirs(dir);
      const std::string result = c_.workDir + "/e.result";
      ::unlink(result.c_str());
      const ChildRun run =
          Spawn({program, "--dir", dir, "--result", result, "--statements", std::to_string(c_.apiStatements)},
                c_.workDir + "/e.out");
      const auto values = ReadResults(result);
      RemoveTree(dir);
      if (!run.ok || values.empty()) {
        Fail("filtered statements", run, c_.workDir + "/e.out");
        continue;
      }
      for (const auto& row : rows) {
        // A missing key is stored as NaN, which Summarise leaves out.
        v[row.key].push_back(ToDouble(values, row.key));
        Raw("e", round, "velmora", 1, row.key, ToDouble(values, row.key));
      }
    }
    Out("One thread; `Expensive()` builds a 200-byte string and counts its calls (none were made); " +
        Grouped(static_cast<double>(c_.apiStatements)) + " statements per row (the LogPrint row: a fiftieth).\n\n");
    Out("| statement | ns (median) | min – max |\n|---|---:|---:|\n");
    for (const auto& row : rows) {
      const Stat s = Summarise(v[row.key]);
      Out(std::string("| ") + row.what + " | " + Fixed(s.median, 2) + " | " + Fixed(s.min, 2) + " – " +
          Fixed(s.max, 2) + " |\n");
    }
  }

  // A copy of main's settings, whose contender list Run shortens.
  Config c_;
  std::ofstream raw_;
  std::ostringstream doc_;
  // Incremented only by Fail; anything above 0 makes Run return 1.
  int failures_ = 0;
};

// Splits at commas and drops empty items, so "a,,b," gives {a, b}. Spaces are kept as part of an
// item, and an empty text gives an empty list.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace
}  // namespace velmora_bench

// Exits with 2 for missing required options, 1 if the directories could not be made or a run
// failed, and 0 otherwise.
int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  Config c;
  c.binDir = args.Get("bin-dir");
  c.outDir = args.Get("out-dir");
  if (c.binDir.empty() || c.outDir.empty()) {
    std::fprintf(stderr, "usage: velmora_bench_run --bin-dir DIR --out-dir DIR [options]; see runner.cpp\n");
    return 2;
  }
  // A directory of its own below --work-dir, removed at the end.
  c.workDir = args.Get("work-dir", "/tmp") + "/velmora-bench-" + std::to_string(::getpid());
  c.plot = args.Get("plot");
  for (const std::string& w : SplitWords(args.Get("workloads", "a,b,c,d,e"))) c.workloads.insert(w);
  c.contenders =
      SplitWords(args.Get("contenders", "velmora,velmora_strings,velmora_stream,floor,spdlog,log4cplus,glog,boostlog"));
  // Values below 1 are raised to 1, so each selected workload makes at least one pass.
  c.rounds = static_cast<int>(std::max<std::int64_t>(1, args.GetInt("rounds", 5)));
  c.messages = std::max<std::int64_t>(1, args.GetInt("messages", 1000000));
  c.threads = args.GetIntList("threads", {1, 4, 8});
  // Also puts the throughput tables in ascending order; latencyThreads, by contrast, stays in the
  // order given.
  std::sort(c.threads.begin(), c.threads.end());
  c.bytes = args.GetInt("bytes", 60);
  c.latencyMessages = std::max<std::int64_t>(1, args.GetInt("latency-messages", 2000000));
  c.latencyThreads = args.GetIntList("latency-threads", {1});
  c.latencyContenders = SplitWords(args.Get("latency-contenders", "velmora,spdlog"));
  c.archiveMiB = args.GetIntList("archive-mib", {5, 200});
  c.allocMessages = std::max<std::int64_t>(1, args.GetInt("alloc-messages", 100000));
  c.apiStatements = std::max<std::int64_t>(1000, args.GetInt("api-statements", 50000000));
  Runner runner(c);
  const int rc = runner.Run();
  // Done even after failed runs, so children's logs do not outlive the process. The result is
  // already stored in rc, and the reports stay only because they were written to the output
  // directory.
  RemoveTree(c.workDir);
  return rc;
}
