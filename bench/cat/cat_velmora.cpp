// SPDX-License-Identifier: MIT
// How fast velmora-cat prints a log from its zip archives, and in how much
// memory. The program makes a log directory of archives as the library
// leaves them (realistic lines in the library's format, a header per file,
// each rotated file archived by the library's own archive routine), then
// runs velmora-cat on it, reading its output through a pipe, and prints the
// lines per second, the bytes per second and velmora-cat's peak resident
// memory for each way of reading.
//
//   velmora_bench_cat [--cat PROGRAM] [--archives N] [--archive-mib M] [--rounds R] [--work-dir DIR]
//
// The directory is removed at the end.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/bench_common.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string EnginePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// `archives` archives of about `mib` MiB of lines each; returns the number
// of message lines.
std::int64_t MakeLog(const std::string& dir, int archives, std::int64_t mib) {
  velmora_bench::LogLineGenerator lines(42);
  std::int64_t count = 0;
  std::string line;
  for (int a = 0; a < archives; ++a) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "202403150%05d", a * 7);
    const std::string rotated = dir + "/velmora_sdk_" + stamp + "_old.log";
    {
      std::ofstream out(rotated, std::ios::binary);
      out << "Logone(v3.0) Begin Time:2024-03-15 09:30:05.000\r\n";
      std::int64_t bytes = 0;
      while (bytes < mib * 1024 * 1024) {
        lines.Next(line);
        out << line;
        bytes += static_cast<std::int64_t>(line.size());
        ++count;
      }
    }
    velmora::archive::ArchiveJob job{};
    std::snprintf(job.logPath, sizeof job.logPath, "%s", EnginePath(rotated).c_str());
    std::snprintf(job.zipPath, sizeof job.zipPath, "%s", EnginePath(dir + "/velmora_sdk_" + stamp + ".zip").c_str());
    std::snprintf(job.entryName, sizeof job.entryName, "velmora_sdk.log_%s.log", stamp);
    job.level = velmora::archive::kArchiveLevel;
    velmora::archive::ArchiveRotatedLog(job);
    if (fs::exists(rotated)) {
      std::fprintf(stderr, "velmora_bench_cat: %s was not archived\n", rotated.c_str());
      std::exit(1);
    }
  }
  return count;
}

struct Run {
  double seconds = 0;
  std::int64_t lines = 0;
  std::int64_t bytes = 0;
  long maxRssKiB = 0;
  int status = -1;
};

// Runs velmora-cat with `args`, counting what it writes to the pipe.
Run RunCat(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  Run run;
  const std::int64_t start = velmora_bench::NowNanos();
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, pointers.data(), environ) != 0) {
    std::fprintf(stderr, "velmora_bench_cat: cannot start %s\n", program.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  static char buffer[1 << 20];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.bytes += n;
    run.lines += std::count(buffer, buffer + n, '\n');
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = static_cast<double>(velmora_bench::NowNanos() - start) / 1e9;
  run.maxRssKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const velmora_bench::Args args(argc, argv);
  const std::string program = args.Get("cat", VELMORA_CAT_TOOL);
  const int archives = static_cast<int>(args.GetInt("archives", 40));
  const std::int64_t mib = args.GetInt("archive-mib", 5);
  const int rounds = static_cast<int>(args.GetInt("rounds", 3));
  std::string base = args.Get("work-dir", fs::temp_directory_path().string());
  std::string dir = base + "/velmora-bench-cat-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "velmora_bench_cat: cannot create a directory in %s\n", base.c_str());
    return 1;
  }

  const std::int64_t made = velmora_bench::NowNanos();
  const std::int64_t lines = MakeLog(dir, archives, mib);
  std::int64_t zipBytes = 0;
  for (const auto& entry : fs::directory_iterator(dir)) zipBytes += static_cast<std::int64_t>(entry.file_size());
  std::printf("velmora-cat benchmark: %d archives of %lld MiB, %lld lines, %.1f MiB of zip files (made in %.1f s)\n",
              archives, static_cast<long long>(mib), static_cast<long long>(lines),
              static_cast<double>(zipBytes) / (1024.0 * 1024.0),
              static_cast<double>(velmora_bench::NowNanos() - made) / 1e9);

  const struct {
    const char* name;
    std::vector<std::string> args;
  } ways[] = {
      {"all lines", {dir}},
      {"--since (every line parsed)", {"--since", "2000-01-01", dir}},
      {"--level warn", {"--level", "warn", dir}},
      {"--grep", {"--grep", "Connect|Flush", dir}},
  };
  std::printf("%-30s %14s %10s %12s %14s\n", "velmora-cat DIR", "lines/s", "MiB/s", "lines out", "peak RSS KiB");
  int status = 0;
  for (const auto& way : ways) {
    Run best;
    for (int r = 0; r < rounds; ++r) {
      const Run run = RunCat(program, way.args);
      if (run.status != 0) {
        std::fprintf(stderr, "velmora_bench_cat: velmora-cat exited with %d\n", run.status);
        status = 1;
      }
      if (r == 0 || run.seconds < best.seconds) best = run;
    }
    // The rate counts the lines read, whether or not a filter printed them.
    std::printf("%-30s %14.0f %10.1f %12lld %14ld\n", way.name, static_cast<double>(lines) / best.seconds,
                static_cast<double>(best.bytes) / (1024.0 * 1024.0) / best.seconds, static_cast<long long>(best.lines),
                best.maxRssKiB);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
