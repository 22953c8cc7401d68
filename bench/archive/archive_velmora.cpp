// SPDX-License-Identifier: MIT
// Archives one rotated log file with velmora's own archive routine, as the
// archive thread does after a rotation, in a process of its own so that the
// runner sees its peak memory. The routine compresses the file into a zip
// archive at level 9, reads the archive back to verify it, and removes the
// rotated file.
//
//   velmora_bench_archive --log FILE --zip ZIP --result F [--baseline]
//
// --baseline does everything but the archive work, for the process-level
// comparison. The result holds the routine's time, VmHWM and VmRSS before and
// after it, and the growth of the peak between the two readings.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/archive.h"
#include "common/bench_common.h"

namespace {

// Engine paths write "\\" where the system writes "/".
std::string EnginePath(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  const std::string log = args.Get("log");
  const std::string zip = args.Get("zip");
  if (log.empty() || zip.empty() || !args.Has("result")) {
    std::fprintf(stderr, "usage: velmora_bench_archive --log FILE --zip ZIP --result F [--baseline]\n");
    return 2;
  }
  velmora::archive::ArchiveJob job{};
  const std::string entry = log.substr(log.rfind('/') + 1);
  if (std::snprintf(job.logPath, sizeof job.logPath, "%s", EnginePath(log).c_str()) >=
          static_cast<int>(sizeof job.logPath) ||
      std::snprintf(job.zipPath, sizeof job.zipPath, "%s", EnginePath(zip).c_str()) >=
          static_cast<int>(sizeof job.zipPath) ||
      std::snprintf(job.entryName, sizeof job.entryName, "%s", entry.c_str()) >=
          static_cast<int>(sizeof job.entryName)) {
    std::fprintf(stderr, "velmora_bench_archive: path too long for the engine\n");
    return 2;
  }
  job.level = velmora::archive::kArchiveLevel;

  const long hwmBefore = ProcStatusKiB("VmHWM");
  const long rssBefore = ProcStatusKiB("VmRSS");
  std::int32_t rc = 0;
  std::int64_t elapsed = 0;
  if (!args.Has("baseline")) {
    const std::int64_t start = NowNanos();
    rc = velmora::archive::ArchiveRotatedLog(job);
    elapsed = NowNanos() - start;
  }
  const long hwmAfter = ProcStatusKiB("VmHWM");
  const long rssAfter = ProcStatusKiB("VmRSS");
  struct stat st {};
  const double zipBytes = ::stat(zip.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
  const bool logGone = ::stat(log.c_str(), &st) != 0;

  ResultFile r;
  r.Set("rc", rc);
  r.Set("elapsed_ns", static_cast<double>(elapsed));
  r.Set("hwm_before_kib", hwmBefore);
  r.Set("rss_before_kib", rssBefore);
  r.Set("hwm_after_kib", hwmAfter);
  r.Set("rss_after_kib", rssAfter);
  // The kernel updates VmHWM lazily, so it can trail VmRSS: the peak before
  // is the larger of the two.
  r.Set("peak_growth_kib", std::max(hwmAfter, rssAfter) - std::max(hwmBefore, rssBefore));
  r.Set("zip_bytes", zipBytes);
  r.Set("log_removed", logGone ? 1 : 0);
  if (!r.Write(args.Get("result"))) return 1;
  return args.Has("baseline") || (rc == 0 && logGone) ? 0 : 1;
}
