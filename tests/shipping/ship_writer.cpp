// SPDX-License-Identifier: MIT
// velmora_ship_writer: a program that logs for the shipping test, through the
// library as any program would. Its threads log numbered lines (ship_line.h)
// on both channels, alternately, at a paced total rate for a given time; at
// the end it prints what it logged.
//
//   velmora_ship_writer DIR WRITER RATE SECONDS THREADS MAX_KB KEEP
//
// RATE is the number of lines a second of all threads and both channels
// together; every thread logs RATE * SECONDS / THREADS lines, half on each
// channel, whatever the time it takes when the machine cannot keep the
// pace. The log is opened with LogInit(DIR, MAX_KB, KEEP, debug).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ship_line.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using velmora::shipping::ShipId;
using velmora::shipping::ShipText;

// Logs `lines` lines at `perSecond` lines a second, both channels in turn.
void Write(int writer, int thread, long lines, double perSecond) {
  auto& log = LogCategory::GetInstance();
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long due = std::min(lines, static_cast<long>(elapsed * perSecond) + 1);
    for (; i < due; ++i) {
      ShipId id;
      id.channel = static_cast<int>(i % 2);
      id.writer = writer;
      id.thread = thread;
      id.sequence = i / 2;
      const std::string text = ShipText(id);
      if (id.channel == 0) {
        log.LogPrint(Velmora::Logger::PRIORITY_INFO, text, "Write", "ship_writer.cpp", __LINE__);
      } else {
        log.LogPrintApi(Velmora::Logger::PRIORITY_INFO, text, "Write", "ship_writer.cpp", __LINE__);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s DIR WRITER RATE SECONDS THREADS MAX_KB KEEP\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int writer = std::atoi(argv[2]);
  const double rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int threads = std::max(1, std::atoi(argv[5]));
  const unsigned maxKB = static_cast<unsigned>(std::atoi(argv[6]));
  const unsigned keep = static_cast<unsigned>(std::atoi(argv[7]));
  // An even number of lines per thread: as many on each channel.
  const long perThread = static_cast<long>(rate * seconds / threads / 2) * 2;

  LogCategory::GetInstance().LogInit(dir, maxKB, keep, Velmora::Logger::PRIORITY_DEBUG);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) workers.emplace_back(Write, writer, t, perThread, rate / threads);
  for (std::thread& w : workers) w.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LogCategory::GetInstance().LogUnit();
  // Read by the test: the lines per thread and channel, and the time taken.
  std::printf("writer %d: %d threads, %ld lines per thread and channel, %.1f s\n", writer, threads, perThread / 2,
              took);
  return 0;
}
