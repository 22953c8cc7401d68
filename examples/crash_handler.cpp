// SPDX-License-Identifier: MIT
// The crash handler and the rate-limited statements.
//
//   velmora_crash_example [DIR [crash]]
//
// Logs a few lines into DIR (default "logs") through VELMORA_EVERY_N,
// VELMORA_FIRST_N, VELMORA_EVERY_MS and, where fmt was found, VELMORA_INFOF;
// installs the crash handler; and with "crash" ends with abort(): the sdk
// log then holds the SIGABRT line and one line per frame of the stack, and
// the program dies of SIGABRT as it would without the handler.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "velmora/logger.h"
#ifdef VELMORA_EXAMPLE_WITH_FMT
#include "velmora/format.h"
#endif

int main(int argc, char** argv) {
  using namespace Velmora::Logger;
  const std::string dir = argc > 1 ? argv[1] : "logs";
  const bool crash = argc > 2 && std::strcmp(argv[2], "crash") == 0;

  LogCategory& log = LogCategory::GetInstance();
  log.LogInit(dir, 1024, 2, PRIORITY_DEBUG);
  // Where the platform has none (Windows), this returns false and changes
  // nothing.
  const bool installed = log.InstallCrashHandler();
  VELMORA_INFO << "crash handler " << (installed ? "installed" : "not available here");

  for (int i = 0; i < 25; ++i) {
    VELMORA_EVERY_N(PRIORITY_INFO, 10) << "pass " << i << " (one in ten written)";
    VELMORA_FIRST_N(PRIORITY_INFO, 3) << "pass " << i << " (the first three written)";
    VELMORA_EVERY_MS(PRIORITY_INFO, 60000) << "pass " << i << " (at most one a minute)";
  }
#ifdef VELMORA_EXAMPLE_WITH_FMT
  VELMORA_INFOF("{} passes, {:.1f}% of them written by EVERY_N", 25, 12.0);
#endif

  if (crash) {
    VELMORA_WARN << "about to abort";
    std::abort();
  }
  std::cout << "logged to " << dir << "/velmora_sdk.log\n";
  return 0;
}
