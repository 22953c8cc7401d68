// SPDX-License-Identifier: MIT
// The crash report on Windows (crash.h): an unhandled-exception filter for
// the faults, a C runtime handler of SIGABRT for abort(), the frames from
// RtlCaptureStackBackTrace, and the modules from the images in memory. The
// report takes no lock: no heap, no loader call, no C runtime output.
//
// The exceptions are named by the C runtime's signal for them, so that the
// report's lines read as on the other platforms: an access violation, an
// in-page error, a misaligned access and a stack overflow are SIGSEGV; an
// illegal or privileged instruction SIGILL; a divide by zero or overflow,
// integer or floating, SIGFPE. The numbers are the C runtime's (SIGABRT is
// 22 there).

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstring>

#include "adapter/crash.h"

namespace velmora::adapter {

namespace {

struct CrashException {
  DWORD code;
  int signal;
  const char* name;
  bool dataAddress;  // ExceptionInformation[1] holds the address the access was made to
};

constexpr CrashException kCrashExceptions[] = {
    {EXCEPTION_ACCESS_VIOLATION, SIGSEGV, "SIGSEGV", true},
    {EXCEPTION_IN_PAGE_ERROR, SIGSEGV, "SIGSEGV", true},
    {EXCEPTION_DATATYPE_MISALIGNMENT, SIGSEGV, "SIGSEGV", false},
    {EXCEPTION_STACK_OVERFLOW, SIGSEGV, "SIGSEGV", false},
    {EXCEPTION_ILLEGAL_INSTRUCTION, SIGILL, "SIGILL", false},
    {EXCEPTION_PRIV_INSTRUCTION, SIGILL, "SIGILL", false},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, SIGFPE, "SIGFPE", false},
    {EXCEPTION_INT_OVERFLOW, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_INVALID_OPERATION, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_OVERFLOW, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_UNDERFLOW, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_INEXACT_RESULT, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_DENORMAL_OPERAND, SIGFPE, "SIGFPE", false},
    {EXCEPTION_FLT_STACK_CHECK, SIGFPE, "SIGFPE", false},
};

// Stack kept back for the report when a thread overflows its stack: its
// frames and lines need about 20 KiB.
constexpr ULONG kStackGuarantee = 64 * 1024;

// The filter and the SIGABRT handler in place before the first install,
// saved then and read only by the report.
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
void (*g_previousAbort)(int) = SIG_DFL;
std::atomic<bool> g_installed{false};
std::atomic<CrashReporter> g_reporter{nullptr};
// Set by the first crash: a crash in another thread meanwhile, or inside the
// report itself, goes straight on to what was there before.
std::atomic<bool> g_reporting{false};
// The program's own image and its path, taken at install: the frames of the
// executable name it without a loader call in the report.
std::uintptr_t g_programBase = 0;
char g_programPath[FrameModule::kPathSize] = {};
// The registers of the faulting thread at the fault, set by the one report
// that is made (for a fault; null for abort()) and read by it alone.
const CONTEXT* g_faultContext = nullptr;

#if defined(__i386__)
bool InImage(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION region{};
  return VirtualQuery(reinterpret_cast<const void*>(address), &region, sizeof region) != 0 && region.Type == MEM_IMAGE;
}
#endif

void Report(int signal, const char* name, bool hasAddress, std::uintptr_t address, const CONTEXT* context) {
  if (g_reporting.exchange(true, std::memory_order_acq_rel)) return;
  const CrashReporter report = g_reporter.load(std::memory_order_acquire);
  if (report == nullptr) return;
  g_faultContext = context;
  CrashInfo crash{};
  crash.signal = signal;
  crash.name = name;
  crash.hasAddress = hasAddress;
  crash.address = address;
  crash.processId = GetCurrentProcessId();
  crash.threadId = GetCurrentThreadId();
  report(crash);
}

LONG WINAPI OnException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
  if (record != nullptr) {
    for (const CrashException& e : kCrashExceptions) {
      if (e.code != record->ExceptionCode) continue;
      const bool data = e.dataAddress && record->NumberParameters >= 2;
      const std::uintptr_t address = data ? static_cast<std::uintptr_t>(record->ExceptionInformation[1])
                                          : reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
      Report(e.signal, e.name, true, address, pointers->ContextRecord);
      break;
    }
  }
  // What was there before decides how the process ends; with nothing, the
  // system's own course (the exit status is the exception's code).
  return g_previousFilter != nullptr ? g_previousFilter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void OnAbort(int signal) {
  Report(signal, "SIGABRT", false, 0, nullptr);
  // The C runtime has reset the handler to the default before calling this
  // one; the handler before gets the signal again, and with the default the
  // runtime ends the process with status 3, as abort() does.
  std::signal(SIGABRT, g_previousAbort);
  std::raise(SIGABRT);
}

// The file name a DLL's image gives itself in its export directory, read
// from memory; null when it has none.
const char* ExportedName(std::uintptr_t base) {
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + static_cast<std::uintptr_t>(dos->e_lfanew));
  if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
  const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  if (exports.VirtualAddress == 0 || exports.Size < sizeof(IMAGE_EXPORT_DIRECTORY)) return nullptr;
  const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress);
  return directory->Name != 0 ? reinterpret_cast<const char*>(base + directory->Name) : nullptr;
}

void CopyPath(char* to, const char* from) {
  std::size_t n = 0;
  for (; from[n] != '\0' && n + 1 < FrameModule::kPathSize; ++n) to[n] = from[n];
  to[n] = '\0';
}

}  // namespace

bool InstallCrashReporter(CrashReporter report) {
  g_reporter.store(report, std::memory_order_release);
  if (g_installed.exchange(true, std::memory_order_acq_rel)) {
    PrepareThreadForCrash();
    return true;
  }
  HMODULE program = GetModuleHandleA(nullptr);
  g_programBase = reinterpret_cast<std::uintptr_t>(program);
  const DWORD length = GetModuleFileNameA(program, g_programPath, sizeof g_programPath);
  g_programPath[length < sizeof g_programPath ? length : sizeof g_programPath - 1] = '\0';
  // The frame walk's first call may look up unwind tables: made here.
  void* warmUp[4];
  RtlCaptureStackBackTrace(0, 4, warmUp, nullptr);
  PrepareThreadForCrash();
  g_previousAbort = std::signal(SIGABRT, &OnAbort);
  if (g_previousAbort == SIG_ERR) g_previousAbort = SIG_DFL;
  g_previousFilter = SetUnhandledExceptionFilter(&OnException);
  return true;
}

void PrepareThreadForCrash() {
  thread_local bool t_done = false;
  if (t_done || !g_installed.load(std::memory_order_relaxed)) return;
  t_done = true;
  // A stack overflow leaves the filter only what the thread's guarantee
  // keeps back; a larger guarantee the program asked for stays.
  ULONG size = 0;
  if (SetThreadStackGuarantee(&size) && size < kStackGuarantee) {
    size = kStackGuarantee;
    SetThreadStackGuarantee(&size);
  }
}

int CaptureFrames(std::uintptr_t* addresses, int capacity) {
#if defined(__i386__)
  // 32-bit code has no unwind tables to walk by: the frames are the chain of
  // frame pointers from the fault's registers, which code built without
  // them (as optimised code is by default) ends. The fault's own address
  // comes first; every further frame lies on the thread's stack, above the
  // one before, and returns into an image.
  if (g_faultContext != nullptr && capacity > 0) {
    // The thread's stack as its information block gives it: the base (its
    // high end) at fs:4, the limit at fs:8.
    std::uintptr_t high = 0;
    std::uintptr_t low = 0;
    asm("movl %%fs:4, %0" : "=r"(high));
    asm("movl %%fs:8, %0" : "=r"(low));
    int count = 0;
    addresses[count++] = g_faultContext->Eip;
    std::uintptr_t frame = g_faultContext->Ebp;
    while (count < capacity && frame >= low && frame + 2 * sizeof(std::uintptr_t) <= high &&
           frame % sizeof(std::uintptr_t) == 0) {
      const auto* words = reinterpret_cast<const std::uintptr_t*>(frame);
      if (words[1] == 0 || !InImage(words[1])) break;
      addresses[count++] = words[1];
      if (words[0] <= frame) break;
      frame = words[0];
    }
    return count;
  }
#endif
  constexpr int kMost = 62;  // what the call walks at most on older systems
  void* frames[kMost];
  const USHORT n = RtlCaptureStackBackTrace(0, capacity < kMost ? capacity : kMost, frames, nullptr);
  // The walk may go on past the thread's first frame: it ends at a null one.
  int count = 0;
  while (count < n && frames[count] != nullptr) {
    addresses[count] = reinterpret_cast<std::uintptr_t>(frames[count]);
    ++count;
  }
  return count;
}

void FindFrameModules(const std::uintptr_t* addresses, int count, FrameModule* modules) {
  // A frame lies in the image whose allocation holds it. The executable is
  // named by its path, a DLL by the name its image exports under (the file
  // name it was built as): GetModuleFileName would take the loader's lock,
  // which a thread crashing inside the loader holds.
  for (int i = 0; i < count; ++i) {
    FrameModule& module = modules[i];
    module = FrameModule{};
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(addresses[i]), &region, sizeof region) == 0 ||
        region.Type != MEM_IMAGE || region.AllocationBase == nullptr) {
      continue;
    }
    const auto base = reinterpret_cast<std::uintptr_t>(region.AllocationBase);
    const char* name = base == g_programBase ? g_programPath : ExportedName(base);
    if (name == nullptr || name[0] == '\0') continue;
    module.known = true;
    module.offset = addresses[i] - base;
    CopyPath(module.path, name);
  }
}

void CrashClock(std::int64_t* seconds, int* milliseconds) {
  // FILETIME: 100 ns units since 1601-01-01 UTC.
  constexpr std::uint64_t kUnitsTo1970 = 116444736000000000ULL;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t units = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const std::uint64_t since1970 = units > kUnitsTo1970 ? units - kUnitsTo1970 : 0;
  *seconds = static_cast<std::int64_t>(since1970 / 10000000);
  *milliseconds = static_cast<int>(since1970 % 10000000 / 10000);
}

void CrashWrite(std::intptr_t descriptor, const char* data, std::size_t size) {
  if (descriptor < 0) return;
  HANDLE file = reinterpret_cast<HANDLE>(descriptor);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return;
    data += written;
    size -= written;
  }
}

}  // namespace velmora::adapter
