// SPDX-License-Identifier: MIT
// Built against the shared library as an application is (not against the
// library's objects): an exception thrown inside the library, LogInit's
// "bad conversion", reaches the program and is caught there. On Windows
// this crosses the DLL boundary, which on i686 takes the C++ runtime as a
// DLL shared by both. Exits 0 when caught as std::range_error.

#include <cstdio>
#include <stdexcept>
#include <string>

#include "velmora/logger.h"

int main() {
  try {
    Velmora::Logger::LogCategory::GetInstance().LogInit(std::string("bad \xFF utf-8"), 0, 0, 3);
  } catch (const std::range_error& e) {
    std::printf("caught: %s\n", e.what());
    return std::string(e.what()) == "bad conversion" ? 0 : 1;
  } catch (...) {
    std::printf("caught something else\n");
    return 2;
  }
  std::printf("nothing thrown\n");
  return 3;
}
