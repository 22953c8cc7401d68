// SPDX-License-Identifier: MIT
// A program that logs once more after the library's static objects are gone.
//
// The library is opened with dlopen after an exit handler was registered, so
// at exit its static destructors (registered later) run first, and the
// handler then calls into the still-mapped library. It must write nothing and
// must not crash.
//
//   velmora_late_print_child LIBRARY DIR

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PriorityLevel;

// The members used here, called through the library's exported symbols
// (Itanium C++ ABI: the object is the first argument).
using GetInstanceFn = LogCategory& (*)();
using LogInitFn = void (*)(LogCategory*, const std::string&, unsigned, unsigned, unsigned);
using LogPrintFn = void (*)(LogCategory*, PriorityLevel, const std::string&, const std::string&, const std::string&,
                            int);
using LogUnitFn = void (*)(LogCategory*);

GetInstanceFn g_getInstance;
LogInitFn g_logInit;
LogPrintFn g_logPrint;
LogPrintFn g_logPrintApi;
LogUnitFn g_logUnit;

template <typename Fn>
Fn Symbol(void* library, const char* name) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "missing symbol %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<Fn>(address);
}

void PrintAfterTearDown() {
  LogCategory& log = g_getInstance();
  g_logPrint(&log, Velmora::Logger::PRIORITY_ERROR, "after tear-down", "Late", "late.cpp", 1);
  g_logPrintApi(&log, Velmora::Logger::PRIORITY_ERROR, "after tear-down", "Late", "late.cpp", 2);
  g_logUnit(&log);
  std::fputs("late print done\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::atexit(&PrintAfterTearDown);
  void* library = ::dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 3;
  }
  g_getInstance = Symbol<GetInstanceFn>(library, "_ZN7Velmora6Logger11LogCategory11GetInstanceEv");
  g_logInit = Symbol<LogInitFn>(
      library, "_ZN7Velmora6Logger11LogCategory7LogInitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjjj");
  g_logPrint = Symbol<LogPrintFn>(library,
                                  "_ZN7Velmora6Logger11LogCategory8LogPrintENS0_13PriorityLevelERKNSt7__cxx1112basic_"
                                  "stringIcSt11char_traitsIcESaIcEEESA_SA_i");
  g_logPrintApi = Symbol<LogPrintFn>(library,
                                     "_ZN7Velmora6Logger11LogCategory11LogPrintApiENS0_13PriorityLevelERKNSt7__"
                                     "cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_SA_i");
  g_logUnit = Symbol<LogUnitFn>(library, "_ZN7Velmora6Logger11LogCategory7LogUnitEv");

  LogCategory& log = g_getInstance();
  g_logInit(&log, argv[2], 0, 0, 3);
  g_logPrint(&log, Velmora::Logger::PRIORITY_ERROR, "before exit", "Main", "main.cpp", 1);
  return 0;
}
