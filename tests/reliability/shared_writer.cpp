// SPDX-License-Identifier: MIT
// One of several processes that log into one directory: numbered messages on
// both channels, at a given pace.
//
//   velmora_shared_writer DIR ID COUNT MAXKB KEEP PAUSE_US [REPORT]
//
// Message n is CrashMessage(ID, n); even n go to the sdk channel, odd n to
// the api channel, and PAUSE_US microseconds pass after each. When REPORT is
// given, each message's id goes there with one appending write after its
// LogPrint has returned, so the report holds only messages whose line was
// complete. Linked against the shared library, as a program using it is.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "crash_message.h"
#include "velmora/logger.h"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s DIR ID COUNT MAXKB KEEP PAUSE_US [REPORT]\n", argv[0]);
    return 2;
  }
  const int id = std::atoi(argv[2]);
  const long count = std::atol(argv[3]);
  const long pause = std::atol(argv[6]);
  const int report = argc == 8 ? ::open(argv[7], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  if (argc == 8 && report < 0) return 3;

  using Velmora::Logger::LogCategory;
  LogCategory& log = LogCategory::GetInstance();
  log.LogInit(argv[1], static_cast<unsigned>(std::atoi(argv[4])), static_cast<unsigned>(std::atol(argv[5])), 3);
  const timespec rest{pause / 1000000, pause % 1000000 * 1000};
  for (long n = 0; n < count; ++n) {
    const std::string text = velmora::reliability::CrashMessage(id, n);
    if (n % 2 == 0) {
      log.LogPrint(Velmora::Logger::PRIORITY_INFO, text, "Run", "shared_writer.cpp", id);
    } else {
      log.LogPrintApi(Velmora::Logger::PRIORITY_INFO, text, "Run", "shared_writer.cpp", id);
    }
    if (report >= 0) {
      char line[32];
      const int length = std::snprintf(line, sizeof line, "%d %ld\n", id, n);
      if (::write(report, line, static_cast<std::size_t>(length)) != length) return 4;
    }
    if (pause > 0) ::nanosleep(&rest, nullptr);
  }
  log.LogUnit();
  return 0;
}
