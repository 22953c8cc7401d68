// SPDX-License-Identifier: MIT
// Pieces shared by the benchmark programs: flag parsing, the message pool,
// the call sites the messages claim to come from, clocks, memory readings and
// the result file each child process hands back to the runner.

#ifndef VELMORA_BENCH_COMMON_H
#define VELMORA_BENCH_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace velmora_bench {

// "--name value" and "--flag" arguments; the first word without "--" is the
// mode. Unknown names are kept, so each program reads only what it knows.
class Args {
 public:
  Args(int argc, char** argv);
  const std::string& Mode() const { return mode_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  std::int64_t GetInt(const std::string& name, std::int64_t fallback) const;
  // A comma-separated list of integers, e.g. "1,4,8".
  std::vector<std::int64_t> GetIntList(const std::string& name, const std::vector<std::int64_t>& fallback) const;

 private:
  std::string mode_;
  std::map<std::string, std::string> values_;
};

// A place in the caller's code, in the forms the loggers take: std::string
// for velmora's public API, plain pointers for the others.
struct CallSite {
  std::string file;      // a source path as __FILE__ gives it
  std::string baseName;  // its last component
  std::string function;
  int line;
};

// The call sites the messages rotate through.
const std::vector<CallSite>& CallSites();

// `count` distinct messages of about `approxBytes` bytes (+-8), looking like
// real log text: varying ids, addresses, durations and states. The same seed
// gives the same messages.
std::vector<std::string> MakeMessages(std::size_t count, std::size_t approxBytes, std::uint64_t seed);

// One realistic log line in velmora's own line format (with "\r\n"); the
// generator behind the archive workload's input files.
class LogLineGenerator {
 public:
  explicit LogLineGenerator(std::uint64_t seed);
  void Next(std::string& out);

 private:
  std::uint64_t state_;
  std::int64_t micros_;  // the line's time stamp, moving forward
};

// A small fast PRNG (splitmix64).
std::uint64_t NextRandom(std::uint64_t& state);

// The median of the figures of several rounds; 0 for none.
double Median(std::vector<double> values);

inline std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A "Vm...:" field of /proc/self/status in KiB (VmHWM, VmRSS), -1 if absent.
long ProcStatusKiB(const char* field);

// Key/value results written by a child process for the runner.
class ResultFile {
 public:
  void Set(const std::string& key, double value);
  void Set(const std::string& key, const std::string& value);
  // Writes "key value" lines to `path`; false on failure.
  bool Write(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads a file written by ResultFile.
std::map<std::string, std::string> ReadResults(const std::string& path);

}  // namespace velmora_bench

#endif
