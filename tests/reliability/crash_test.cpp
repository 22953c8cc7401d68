// SPDX-License-Identifier: MIT
// A program logging and rotating fast, killed with SIGKILL at a random moment,
// many times over, each time in a fresh directory: every message the program
// had finished (its call had returned) is found exactly once and whole; no
// line is torn except possibly the last one of a live file; and no archive
// that fails `unzip -t` exists without its rotated file beside it.
//
// VELMORA_CRASH_TRIALS sets the number of trials (200 by default; the test
// with eight threads runs a quarter of them),
// VELMORA_CRASH_SEED the seed of the kill times (printed), and
// VELMORA_CRASH_PARALLEL how many trials run at once.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_support.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::reliability {
namespace {

using velmora::test::FileExists;
using velmora::test::ListDir;
using velmora::test::ReadFile;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs a program with its output going nowhere; its exit code.
int RunQuietly(const std::vector<std::string>& args) {
  velmora::test::ChildOptions quiet;
  quiet.output = velmora::test::Stream::Null();
  quiet.error = velmora::test::Stream::Null();
  return velmora::test::RunChild(args, quiet);
}

struct Trial {
  int reported = 0;         // messages the child had finished
  int rotations = 0;        // rotated files and archives left
  int caughtArchiving = 0;  // rotations left with both the rotated file and a zip
  int brokenZips = 0;       // zips failing unzip -t (each with its rotated file)
  bool tornLast = false;    // a live file ends in a line cut off
  std::vector<std::string> problems;
};

// Runs the child with `threads` threads logging into `dir`, kills it after
// `delay`, and returns what it reported as finished: whole lines of the
// report. The report is the file `report`, or with "-" a pipe that is read
// while the child runs and, after its death, to its end.
std::string RunChild(const std::string& dir, const std::string& report, int threads, std::chrono::microseconds delay,
                     Trial* trial) {
  std::filesystem::create_directories(dir);
  velmora::test::ChildOptions options;
  const bool piped = report == "-";
  if (piped) options.output = velmora::test::Stream::Pipe();
  velmora::test::ChildProcess child({VELMORA_CRASH_CHILD, dir, report, std::to_string(threads)}, options);
  if (!child.running()) {
    trial->problems.push_back("the child could not be started");
    return {};
  }
  // The pipe is read all the time, so that a full pipe never holds the
  // child's threads up.
  std::string reported;
  std::thread reader;
  if (piped) reader = std::thread([&reported, &child] { reported = child.ReadOutput(); });
  std::this_thread::sleep_for(delay);
  child.Signal(SIGKILL);
  const int code = child.Wait();
  if (child.KilledBy() != SIGKILL)
    trial->problems.push_back("the child ended by itself, exit code " + std::to_string(code));
  if (!piped) return ReadFile(report);
  reader.join();
  return reported;
}

// Kills the child after `delay` and checks what it left in `dir`.
Trial RunTrial(const std::string& dir, const std::string& report, std::chrono::microseconds delay, int threads = 2) {
  Trial trial;
  const std::string ids = RunChild(dir, report, threads, delay, &trial);
  std::set<std::pair<int, long>> finished;
  for (std::size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos; at = end + 1) {
    int t = 0;
    long n = 0;
    if (std::sscanf(ids.c_str() + at, "%d %ld", &t, &n) == 2) finished.emplace(t, n);
  }
  trial.reported = static_cast<int>(finished.size());

  std::map<std::pair<int, long>, int> found;
  auto scan = [&](const std::string& name, const std::string& text, bool live) {
    const bool sdk = name.rfind("velmora_sdk", 0) == 0;
    const TextReport report = ScanText(text, [&](const LogLine& line) {
      int t = -1;
      long n = -1;
      if (std::sscanf(line.message.substr(0, 32).c_str(), "c %d %ld", &t, &n) != 2 ||
          line.message != CrashMessage(t, n) || (n % 2 == 0) != sdk) {
        trial.problems.push_back("foreign message in " + name + ": " + line.message.substr(0, 60));
        return;
      }
      ++found[{t, n}];
    });
    for (const auto& [offset, line] : report.brokenLines) {
      trial.problems.push_back("torn line at " + std::to_string(offset) + " of " + name + ": " + line.substr(0, 60));
    }
    if (report.tornAtEnd) {
      if (live) {
        trial.tornLast = true;
      } else {
        trial.problems.push_back(name + " ends in a torn line");
      }
    }
  };

  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    if (EndsWith(name, ".zip")) {
      ++trial.rotations;
      const bool rotatedThere = FileExists(dir + "/" + RotationOf(name) + "_old.log");
      if (rotatedThere) ++trial.caughtArchiving;
      if (RunQuietly({"unzip", "-tqq", path}) != 0) {
        ++trial.brokenZips;
        if (!rotatedThere) trial.problems.push_back(name + " fails unzip -t and its rotated file is gone");
        continue;
      }
      if (rotatedThere) continue;  // the same content, read from the rotated file
      const auto entries = archive::test::ReadZip(path);
      if (entries.size() != 1) trial.problems.push_back(name + " does not hold one readable entry");
      for (const auto& entry : entries) scan(name, entry.data, false);
    } else if (EndsWith(name, "_old.log")) {
      if (!FileExists(dir + "/" + RotationOf(name) + ".zip")) ++trial.rotations;
      scan(name, ReadFile(path), false);
    } else if (EndsWith(name, ".log")) {
      scan(name, ReadFile(path), true);
    }
  }

  int missing = 0, duplicated = 0;
  for (const auto& id : finished) {
    const auto it = found.find(id);
    if (it == found.end()) {
      if (++missing <= 3) {
        trial.problems.push_back("finished message " + std::to_string(id.first) + " " + std::to_string(id.second) +
                                 " is missing");
      }
    } else if (it->second > 1) {
      ++duplicated;
    }
  }
  for (const auto& [id, times] : found) {
    if (times > 1 && finished.count(id) == 0) ++duplicated;
  }
  if (missing > 3) trial.problems.push_back(std::to_string(missing) + " finished messages are missing");
  if (duplicated > 0) trial.problems.push_back(std::to_string(duplicated) + " messages found more than once");
  return trial;
}

// Runs `trials` trials of the child with `threads` threads, its report in a
// file or a pipe, `parallel` at a time, and checks each.
void RunTrials(long trials, int threads, bool piped) {
  ASSERT_EQ(RunQuietly({"unzip", "-v"}), 0) << "the unzip tool is needed";
  const long parallel = EnvCount("VELMORA_CRASH_PARALLEL", 8);
  const unsigned seed =
      static_cast<unsigned>(EnvCount("VELMORA_CRASH_SEED", static_cast<long>(std::random_device{}() >> 1)));
  std::printf("crash: seed %u (VELMORA_CRASH_SEED=%u repeats these kill times)\n", seed, seed);
  std::mt19937 random(seed);
  // Kill times spread over more than a second: each trial sees the first
  // rotations at start-up and one more at each change of the second.
  std::uniform_int_distribution<int> delayUs(5000, 1500000);
  std::vector<std::chrono::microseconds> delays;
  for (long i = 0; i < trials; ++i) delays.emplace_back(delayUs(random));

  velmora::test::TempDir root;
  std::mutex mutex;
  Trial total;
  int tornLast = 0, withProblems = 0;
  std::atomic<long> next{0};
  std::vector<std::thread> runners;
  for (long r = 0; r < std::min(parallel, trials); ++r) {
    runners.emplace_back([&] {
      for (long i; (i = next++) < trials;) {
        const std::string dir = root.File("trial-" + std::to_string(i));
        const Trial trial = RunTrial(dir, piped ? "-" : dir + ".ids", delays[static_cast<std::size_t>(i)], threads);
        std::error_code ec;
        if (trial.problems.empty()) std::filesystem::remove_all(dir, ec);
        std::lock_guard<std::mutex> lock(mutex);
        total.reported += trial.reported;
        total.rotations += trial.rotations;
        total.caughtArchiving += trial.caughtArchiving;
        total.brokenZips += trial.brokenZips;
        tornLast += trial.tornLast;
        if (!trial.problems.empty()) {
          ++withProblems;
          for (const auto& p : trial.problems) {
            ADD_FAILURE() << "trial " << i << " (killed after " << delays[static_cast<std::size_t>(i)].count()
                          << " us): " << p;
          }
        }
      }
    });
  }
  for (auto& t : runners) t.join();
  std::printf(
      "crash: %ld trials of %d threads, %d finished messages all checked, %d rotations, %d archives caught half "
      "made (%d failing unzip -t, each beside its rotated file), %d live files ending in a torn line; "
      "%d trials with problems\n",
      trials, threads, total.reported, total.rotations, total.caughtArchiving, total.brokenZips, tornLast,
      withProblems);
  EXPECT_EQ(withProblems, 0);
  EXPECT_GT(total.rotations, trials);
}

TEST(CrashTest, KilledLoggerLosesNothingItHadFinished) { RunTrials(EnvCount("VELMORA_CRASH_TRIALS", 200), 2, false); }

// Eight threads, so that their lines share writes: a call that has returned
// (and said so through the pipe) has its line in the file, whatever the
// moment of the kill.
TEST(CrashTest, KilledWhileThreadsShareWritesLosesNoReturnedCall) {
  RunTrials(EnvCount("VELMORA_CRASH_TRIALS", 200) / 4, 8, true);
}

}  // namespace
}  // namespace velmora::reliability
