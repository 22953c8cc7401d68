// SPDX-License-Identifier: MIT
// A program that asks for the settings of its environment, as any program
// using the library would, and prints whether the variable was read and
// whether the sdk channel writes DEBUG now: "<read> <debug>".
//
//   velmora_settings_env_child DIR

#include <cstdio>
#include <cstdlib>

#include "velmora/logger.h"

int main(int argc, char** argv) {
  using Velmora::Logger::LogCategory;
  if (argc != 2) return 2;
  LogCategory& log = LogCategory::GetInstance();
  log.LogInit(argv[1], 0, 0, Velmora::Logger::PRIORITY_INFO);
  const bool read = log.UseEnvironment();
  std::printf("%d %d\n", read ? 1 : 0,
              log.IsEnabled(Velmora::Logger::PRIORITY_DEBUG, Velmora::Logger::LOG_TYPE_SDK) ? 1 : 0);
  log.LogUnit();
  // Ends without the exit handlers: a leak checker in a sanitizer build
  // cannot run in a set-user-id process, and would fail it at exit.
  std::fflush(stdout);
  std::_Exit(0);
}
