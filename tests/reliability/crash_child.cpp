// SPDX-License-Identifier: MIT
// A program that logs until it is killed: two threads (or THREADS), both
// channels, files of 1 KiB, so a file rotates in every second and its
// archive thread runs most of the time. After each LogPrint or LogPrintApi
// has returned, the message's id goes to the report with one write, so the
// report holds only messages whose call had returned. The report is a file
// opened for appending, or with "-" the standard output (a pipe that the
// test reads).
//
//   velmora_crash_child DIR REPORT [THREADS]
//
// It is linked against the shared library, as a program using it would be.
// Exits by itself after a minute, in case nobody kills it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "crash_message.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::reliability::CrashMessage;

constexpr int kDefaultThreads = 2;

void Run(int t, int report) {
  auto& log = LogCategory::GetInstance();
  const timespec pause{0, 100000};
  for (long n = 0;; ++n) {
    if (n % 2 == 0) {
      log.LogPrint(PRIORITY_INFO, CrashMessage(t, n), "Run", "crash_child.cpp", t);
    } else {
      log.LogPrintApi(PRIORITY_INFO, CrashMessage(t, n), "Run", "crash_child.cpp", t);
    }
    char id[32];
    const int length = std::snprintf(id, sizeof id, "%d %ld\n", t, n);
    if (::write(report, id, static_cast<std::size_t>(length)) != length) std::_Exit(4);
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s DIR REPORT [THREADS]\n", argv[0]);
    return 2;
  }
  const bool toPipe = std::string(argv[2]) == "-";
  const int report = toPipe ? STDOUT_FILENO : ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (report < 0) return 3;
  const int count = argc == 4 ? std::atoi(argv[3]) : kDefaultThreads;
  if (count < 1) return 2;
  LogCategory::GetInstance().LogInit(argv[1], 1, 1000000, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) threads.emplace_back(Run, t, report);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(5);
}
