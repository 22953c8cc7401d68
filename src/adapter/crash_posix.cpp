// SPDX-License-Identifier: MIT
// The crash report on Linux (crash.h): a SA_SIGINFO handler on an alternate
// signal stack, the frames from backtrace(), the modules from
// /proc/self/maps, and only calls that are safe in a signal handler while it
// runs.

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "adapter/crash.h"

namespace velmora::adapter {

namespace {

struct CrashSignal {
  int number;
  const char* name;
  bool faults;  // si_addr holds the faulting address
};

constexpr CrashSignal kCrashSignals[] = {
    {SIGSEGV, "SIGSEGV", true}, {SIGBUS, "SIGBUS", true},    {SIGFPE, "SIGFPE", true},
    {SIGILL, "SIGILL", true},   {SIGABRT, "SIGABRT", false},
};
constexpr int kCrashSignalCount = sizeof kCrashSignals / sizeof kCrashSignals[0];

// Room for the report: its frames and lines live on this stack.
constexpr std::size_t kAltStackSize = 128 * 1024;

// The handlers installed before, one per signal; written once, at the first
// install, before the handler is installed, and read only by it.
struct sigaction g_previous[kCrashSignalCount];
std::atomic<bool> g_installed{false};
std::atomic<CrashReporter> g_reporter{nullptr};
// Set by the first crash: a crash in another thread meanwhile, or a fault
// inside the report itself, goes straight to the handler before, so that
// nothing loops.
std::atomic<bool> g_reporting{false};

// The calling thread's alternate stack, made by PrepareThreadForCrash; at
// the thread's end it is switched off before its memory goes.
struct ThreadAltStack {
  bool done = false;
  void* memory = nullptr;
  ~ThreadAltStack() {
    if (memory == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(memory);
  }
};

void RestoreAndResend(int index, const siginfo_t* info) {
  ::sigaction(kCrashSignals[index].number, &g_previous[index], nullptr);
  // A fault (si_code > 0, sent by the kernel) comes again when the handler
  // returns to the faulting instruction, now to the handler before, with its
  // true siginfo. A signal sent by a call (abort, kill) is sent again; it
  // waits, blocked, until this handler returns.
  if (info == nullptr || info->si_code <= 0) ::raise(kCrashSignals[index].number);
}

void OnCrash(int signal, siginfo_t* info, void* /*context*/) {
  const int savedErrno = errno;
  int index = 0;
  while (index < kCrashSignalCount - 1 && kCrashSignals[index].number != signal) ++index;
  if (!g_reporting.exchange(true, std::memory_order_acq_rel)) {
    const CrashReporter report = g_reporter.load(std::memory_order_acquire);
    if (report != nullptr) {
      CrashInfo crash{};
      crash.signal = signal;
      crash.name = kCrashSignals[index].name;
      crash.hasAddress = kCrashSignals[index].faults && info != nullptr && info->si_code > 0;
      crash.address = crash.hasAddress ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
      crash.processId = static_cast<std::uint64_t>(::getpid());
      crash.threadId = static_cast<std::uint64_t>(::syscall(SYS_gettid));
      report(crash);
    }
  }
  RestoreAndResend(index, info);
  errno = savedErrno;
}

bool ParseHex(const char*& p, const char* end, std::uintptr_t* value) {
  std::uintptr_t v = 0;
  const char* start = p;
  for (; p < end; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<std::uintptr_t>(digit);
  }
  *value = v;
  return p != start;
}

void SkipField(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
  while (p < end && *p != ' ') ++p;
}

// One line of /proc/self/maps, "lo-hi perms offset dev inode   path": the
// frames inside [lo, hi) get the path and their offset in the file.
void MatchMapLine(const char* line, const char* end, const std::uintptr_t* addresses, int count, FrameModule* modules) {
  const char* p = line;
  std::uintptr_t lo = 0, hi = 0, fileOffset = 0;
  if (!ParseHex(p, end, &lo) || p == end || *p++ != '-' || !ParseHex(p, end, &hi)) return;
  SkipField(p, end);  // perms
  while (p < end && *p == ' ') ++p;
  if (!ParseHex(p, end, &fileOffset)) return;
  SkipField(p, end);  // dev
  SkipField(p, end);  // inode
  while (p < end && *p == ' ') ++p;
  if (p == end) return;  // anonymous memory
  for (int i = 0; i < count; ++i) {
    if (modules[i].known || addresses[i] < lo || addresses[i] >= hi) continue;
    modules[i].known = true;
    modules[i].offset = addresses[i] - lo + fileOffset;
    std::size_t n = static_cast<std::size_t>(end - p);
    if (n >= FrameModule::kPathSize) n = FrameModule::kPathSize - 1;
    std::memcpy(modules[i].path, p, n);
    modules[i].path[n] = '\0';
  }
}

}  // namespace

bool InstallCrashReporter(CrashReporter report) {
  g_reporter.store(report, std::memory_order_release);
  if (g_installed.exchange(true, std::memory_order_acq_rel)) {
    PrepareThreadForCrash();
    return true;
  }
  // backtrace() loads the unwinder at its first call (dlopen, malloc): that
  // happens here, not in the handler.
  void* warmUp[4];
  ::backtrace(warmUp, 4);
  PrepareThreadForCrash();
  struct sigaction action {};
  action.sa_sigaction = &OnCrash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int i = 0; i < kCrashSignalCount; ++i) ::sigaction(kCrashSignals[i].number, &action, &g_previous[i]);
  return true;
}

void PrepareThreadForCrash() {
  // Without the report nothing is to be done, and the thread's own state is
  // not even looked at: this runs before every line.
  if (!g_installed.load(std::memory_order_relaxed)) return;
  thread_local ThreadAltStack t_stack;
  if (t_stack.done) return;
  t_stack.done = true;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = std::malloc(kAltStackSize);
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  t_stack.memory = memory;
}

int CaptureFrames(std::uintptr_t* addresses, int capacity) {
  // backtrace() once loaded (see InstallCrashReporter) walks the stack with
  // the unwinder and takes no heap block; with the C libraries of recent
  // years it finds the unwind tables without the loader's lock. dladdr and
  // backtrace_symbols_fd are not used: both take the loader's lock, which a
  // thread crashing inside dlopen holds. Symbols come from the module and
  // offset of each frame, read afterwards by a tool such as addr2line.
  constexpr int kMost = 64;
  void* frames[kMost];
  const int n = ::backtrace(frames, capacity < kMost ? capacity : kMost);
  for (int i = 0; i < n; ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(frames[i]);
  return n < 0 ? 0 : n;
}

void FindFrameModules(const std::uintptr_t* addresses, int count, FrameModule* modules) {
  for (int i = 0; i < count; ++i) {
    modules[i].known = false;
    modules[i].offset = 0;
    modules[i].path[0] = '\0';
  }
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[4096];
  char line[512];
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (chunk[i] == '\n') {
        MatchMapLine(line, line + used, addresses, count, modules);
        used = 0;
      } else if (used < sizeof line) {
        line[used++] = chunk[i];
      }
    }
  }
  ::close(fd);
}

void CrashClock(std::int64_t* seconds, int* milliseconds) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  *seconds = static_cast<std::int64_t>(now.tv_sec);
  *milliseconds = static_cast<int>(now.tv_nsec / 1000000);
}

void CrashWrite(std::intptr_t descriptor, const char* data, std::size_t size) {
  if (descriptor < 0) return;
  while (size > 0) {
    const ssize_t n = ::write(static_cast<int>(descriptor), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace velmora::adapter
