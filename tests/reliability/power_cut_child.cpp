// SPDX-License-Identifier: MIT
// A program that logs until it is killed, for the power-cut test: THREADS
// threads on the sdk channel, files of 1 KiB (a rotation, and an archive
// run, in every second), with the durability given. After each LogPrint has
// returned, the message's id goes to the standard output (a pipe the test
// reads, outside the file system whose power is cut) with one write. With
// kernel, where nothing waits for the disk, each thread pauses 200
// microseconds after a call, so that the test has tens of thousands of
// lines to read rather than millions.
//
//   velmora_power_cut_child DIR kernel|disk THREADS
//
// Linked against the shared library, as a program using it would be. Exits
// by itself after a minute, in case nobody kills it.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "crash_message.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::reliability::CrashMessage;

void Run(int t, bool pause) {
  auto& log = LogCategory::GetInstance();
  const timespec rest{0, 200000};
  for (long n = 0;; ++n) {
    log.LogPrint(PRIORITY_INFO, CrashMessage(t, n), "Run", "power_cut_child.cpp", t);
    char id[32];
    const int length = std::snprintf(id, sizeof id, "%d %ld\n", t, n);
    if (::write(STDOUT_FILENO, id, static_cast<std::size_t>(length)) != length) std::_Exit(4);
    if (pause) ::nanosleep(&rest, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "kernel") != 0 && std::strcmp(argv[2], "disk") != 0)) {
    std::fprintf(stderr, "usage: %s DIR kernel|disk THREADS\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  if (count < 1) return 2;
  const bool disk = std::strcmp(argv[2], "disk") == 0;
  if (disk) LogCategory::GetInstance().SetDurability(Velmora::Logger::Durability::disk);
  LogCategory::GetInstance().LogInit(argv[1], 1, 1000000, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(Run, t, !disk);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(5);
}
