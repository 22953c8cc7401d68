// SPDX-License-Identifier: MIT
// A program whose threads print while the library is unloaded: dlclose
// while they are inside its calls, then the end of the process, and with it
// the library's static tear-down, while they still print.
//
//   velmora_unload_child LIBRARY DIR
//
// Prints "unloaded" once dlclose has returned, and ends with exit(0) while
// its threads go on printing.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "crash_message.h"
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

template <typename Fn>
Fn Symbol(void* library, const char* name) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) {
    std::fprintf(stderr, "missing symbol %s\n", name);
    std::exit(3);
  }
  return reinterpret_cast<Fn>(address);
}

constexpr int kThreads = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* library = ::dlopen(argv[1], RTLD_NOW);
  if (library == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 3;
  }
  const auto getInstance = Symbol<GetInstanceFn>(library, "_ZN7Velmora6Logger11LogCategory11GetInstanceEv");
  const auto logInit = Symbol<LogInitFn>(
      library, "_ZN7Velmora6Logger11LogCategory7LogInitERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEjjj");
  const auto logPrint = Symbol<LogPrintFn>(library,
                                           "_ZN7Velmora6Logger11LogCategory8LogPrintENS0_13PriorityLevelERKNSt7__"
                                           "cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_SA_i");
  const auto logPrintApi =
      Symbol<LogPrintFn>(library,
                         "_ZN7Velmora6Logger11LogCategory11LogPrintApiENS0_13PriorityLevelERKNSt7__"
                         "cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_SA_i");

  LogCategory& log = getInstance();
  logInit(&log, argv[2], 16, 1000000, 3);
  std::atomic<long> printed{0};
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&, t] {
      for (long n = 0;; ++n) {
        (n % 2 == 0 ? logPrint : logPrintApi)(&log, Velmora::Logger::PRIORITY_INFO,
                                              velmora::reliability::CrashMessage(t, n), "Run", "unload.cpp", t);
        printed.fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  }
  while (printed.load() < 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (::dlclose(library) != 0) return 4;
  std::puts("unloaded");
  std::fflush(stdout);
  const long before = printed.load();
  while (printed.load() < before + 2000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::exit(0);
}
