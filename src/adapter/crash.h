// SPDX-License-Identifier: MIT
// The operating system's side of the crash report: the handler of the
// signals of a crash, the alternate signal stack it runs on, the frames of
// the crashing thread, the modules they lie in, and the clock and write that
// the report uses. Everything the handler calls from here is safe in a
// signal handler: no lock, no heap, no locale.

#ifndef VELMORA_ADAPTER_CRASH_H
#define VELMORA_ADAPTER_CRASH_H

#include <cstddef>
#include <cstdint>

namespace velmora::adapter {

// What the handler knows of the crash.
struct CrashInfo {
  int signal;              // its number
  const char* name;        // "SIGSEGV", ...
  bool hasAddress;         // a fault with a faulting address
  std::uintptr_t address;  // that address
  std::uint64_t processId;
  std::uint64_t threadId;  // the kernel's id of the crashing thread
};

// Called in the crashing thread, inside the signal handler, once per
// process (a second crash meanwhile goes straight to the handler before).
using CrashReporter = void (*)(const CrashInfo& crash);

// Installs the handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT, which
// calls `report` and then gives the signal to the handler installed before
// (saved now), so that the exit status and core dumps stay as they were.
// Gives the calling thread an alternate signal stack (PrepareThreadForCrash)
// and makes the first call of the frame walk, which may load a library and
// allocate. Calling it again only replaces `report`. False where the
// platform has no such handler (Windows).
bool InstallCrashReporter(CrashReporter report);

// Gives the calling thread an alternate signal stack, so that a crash by
// stack overflow is reported too, when the handler is installed and the
// thread has none yet (one the program set itself is kept). The stack goes
// when the thread ends. Costs a flag test once done.
void PrepareThreadForCrash();

// Up to `capacity` return addresses of the calling thread, innermost first;
// their count.
int CaptureFrames(std::uintptr_t* addresses, int capacity);

// Where a frame's address lies: the module's path and the offset in its
// file, as a tool that reads the module's symbols takes it.
struct FrameModule {
  static constexpr std::size_t kPathSize = 160;
  bool known;
  std::uintptr_t offset;
  char path[kPathSize];  // terminated; cut when longer
};
// Fills modules[i] for addresses[i] from the process's memory map.
void FindFrameModules(const std::uintptr_t* addresses, int count, FrameModule* modules);

// The wall clock: seconds since the epoch (UTC) and milliseconds.
void CrashClock(std::int64_t* seconds, int* milliseconds);

// Writes all `size` bytes to the raw descriptor `descriptor` (RawDescriptor);
// gives up at the first failure.
void CrashWrite(std::intptr_t descriptor, const char* data, std::size_t size);

}  // namespace velmora::adapter

#endif
