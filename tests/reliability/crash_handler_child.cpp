// SPDX-License-Identifier: MIT
// A program that crashes while four threads log, with the crash handler
// installed over a handler of its own: thread 0 crashes after a few hundred
// messages, by a write through a null pointer ("null"), abort() ("abort")
// or a stack overflow ("overflow"). After each LogPrint or LogPrintApi has
// returned, the message's id goes to the report (a file opened for
// appending) with one write; the handler installed before the crash
// handler writes "handler before <signal>" there, then lets the signal
// take its default course.
//
//   velmora_crash_handler_child DIR REPORT MODE
//
// Linked against the shared library, as a program using it would be.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr int kThreads = 4;
constexpr long kMessagesBeforeCrash = 300;

int g_report = -1;
std::string g_mode;

// The program's own handler: a marker, then the default course (the fault
// comes again, abort raises again, when it returns).
void HandlerBefore(int signal, siginfo_t*, void*) {
  char text[] = "handler before 00\n";
  std::size_t length = sizeof text - 1;
  if (signal < 10) {
    text[15] = static_cast<char>('0' + signal);
    text[16] = '\n';
    --length;
  } else {
    text[15] = static_cast<char>('0' + signal / 10 % 10);
    text[16] = static_cast<char>('0' + signal % 10);
  }
  if (::write(g_report, text, length) < 0) std::_Exit(6);
  ::signal(signal, SIG_DFL);
}

// Deep enough to overflow any thread's stack; the frame's array keeps the
// compiler from turning the recursion into a loop.
long Recurse(long depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == 0) return frame[0];
  return Recurse(depth - 1) + frame[0];
}

void Crash() {
  if (g_mode == "null") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (g_mode == "abort") {
    std::abort();
  } else {
    std::printf("%ld\n", Recurse(1L << 40));
  }
}

void Run(int t) {
  auto& log = LogCategory::GetInstance();
  const timespec pause{0, 100000};
  for (long n = 0;; ++n) {
    if (t == 0 && n == kMessagesBeforeCrash) Crash();
    if (n % 2 == 0) {
      log.LogPrint(PRIORITY_INFO, CrashMessage(t, n), "Run", "crash_handler_child.cpp", t);
    } else {
      log.LogPrintApi(PRIORITY_INFO, CrashMessage(t, n), "Run", "crash_handler_child.cpp", t);
    }
    char id[32];
    const int length = std::snprintf(id, sizeof id, "%d %ld\n", t, n);
    if (::write(g_report, id, static_cast<std::size_t>(length)) != length) std::_Exit(4);
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR REPORT null|abort|overflow\n", argv[0]);
    return 2;
  }
  g_mode = argv[3];
  // The crashes are meant: no core files from them.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  g_report = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_report < 0) return 3;
  struct sigaction before {};
  before.sa_sigaction = &HandlerBefore;
  before.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&before.sa_mask);
  for (const int signal : {SIGSEGV, SIGABRT}) ::sigaction(signal, &before, nullptr);

  auto& log = LogCategory::GetInstance();
  log.LogInit(argv[1], 100000, 1, 3);
  if (!log.InstallCrashHandler()) return 7;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Run, t);
  for (auto& thread : threads) thread.join();
  return 5;
}
