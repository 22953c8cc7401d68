// SPDX-License-Identifier: MIT
// The common main of every contender program. Each contender supplies one
// Backend; the driver runs the workloads against it in its own process and
// writes the figures to the result file the runner names.
//
//   <contender> throughput --dir D --threads N --messages M [--bytes 60] --result F
//   <contender> latency    --dir D --messages M [--threads N] [--bytes 60] --result F
//
// throughput: M messages split over N threads that start together; the clock
// runs from the start signal until the last thread is done.
// latency: M messages (split over N threads that start together, 1 by
// default) into a file rotated at 5 MiB with 5 archives or backups; every
// call is timed on its own, and the percentiles are those of all calls.

#ifndef VELMORA_BENCH_DRIVER_H
#define VELMORA_BENCH_DRIVER_H

#include <memory>
#include <string>

#include "common/bench_common.h"

namespace velmora_bench {

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the log in `dir`: a plain file, or one rotated at 5 MiB keeping 5
  // archives (rotating). `threads` is the number of threads that will log.
  virtual bool Init(const std::string& dir, bool rotating, int threads) = 0;
  // Writes one INFO message attributed to `site`.
  virtual void Log(const CallSite& site, const std::string& message) = 0;
  // Closes the log; not timed.
  virtual void Finish() {}
  // False for contenders without the rotating workload.
  virtual bool SupportsRotation() const { return false; }
};

// Defined by each contender program.
std::unique_ptr<Backend> MakeBackend();
const char* ContenderName();

inline constexpr unsigned kRotateBytes = 5u * 1024u * 1024u;
inline constexpr unsigned kRotateKeep = 5;

}  // namespace velmora_bench

#endif
