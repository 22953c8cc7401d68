// SPDX-License-Identifier: MIT
// A Windows program that crashes with four threads that log, with the crash
// handler installed over handlers of its own: thread 0 crashes after a few
// hundred messages, by a write through a null pointer ("null") or abort()
// ("abort"), once the other three have written theirs and wait. (Wine, which
// the suite runs on, does not append atomically: a write racing another
// append may land over it, which would tear lines here and prove nothing of
// the handler.) After each LogPrint or LogPrintApi has returned, the
// message's id goes to the report (a file opened for appending) with one
// write. The
// program's own unhandled-exception filter writes "filter before" there and
// ends the process with the exception's code; its own SIGABRT handler
// writes "handler before 22" and returns, so that abort() goes on.
//
//   velmora_crash_windows_child DIR REPORT MODE
//
// Linked against the DLL, as a program using it would be.

#include <windows.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velmora/logger.h"

namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

constexpr int kThreads = 4;
constexpr long kMessagesBeforeCrash = 300;

HANDLE g_report = INVALID_HANDLE_VALUE;
std::string g_mode;

// The report's writes are made one at a time, for the same reason: wine
// would let two threads' appends land over each other.
std::mutex g_reportLock;

void Report(const char* text, std::size_t length) {
  std::lock_guard<std::mutex> hold(g_reportLock);
  DWORD written = 0;
  if (!WriteFile(g_report, text, static_cast<DWORD>(length), &written, nullptr) || written != length) {
    TerminateProcess(GetCurrentProcess(), 4);
  }
}

LONG WINAPI FilterBefore(EXCEPTION_POINTERS* pointers) {
  static const char kMarker[] = "filter before\n";
  Report(kMarker, sizeof kMarker - 1);
  TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
  return EXCEPTION_CONTINUE_SEARCH;
}

void AbortBefore(int) {
  static const char kMarker[] = "handler before 22\n";
  Report(kMarker, sizeof kMarker - 1);
}

void Crash() {
  if (g_mode == "null") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else {
    std::abort();
  }
}

std::atomic<int> g_done{0};

void Run(int t) {
  auto& log = LogCategory::GetInstance();
  for (long n = 0;; ++n) {
    if (n == kMessagesBeforeCrash) {
      if (t != 0) {
        g_done.fetch_add(1);
        Sleep(INFINITE);
      }
      while (g_done.load() < kThreads - 1) Sleep(1);
      Crash();
    }
    const std::string message = "c " + std::to_string(t) + " " + std::to_string(n);
    if (n % 2 == 0) {
      log.LogPrint(PRIORITY_INFO, message, "Run", "crash_windows_child.cpp", t);
    } else {
      log.LogPrintApi(PRIORITY_INFO, message, "Run", "crash_windows_child.cpp", t);
    }
    char id[32];
    const int length = std::snprintf(id, sizeof id, "%d %ld\n", t, n);
    Report(id, static_cast<std::size_t>(length));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR REPORT null|abort\n", argv[0]);
    return 2;
  }
  g_mode = argv[3];
  g_report = CreateFileA(argv[2], FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_report == INVALID_HANDLE_VALUE) return 3;
  // No message box: the crashes are meant.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(&FilterBefore);
  std::signal(SIGABRT, &AbortBefore);

  auto& log = LogCategory::GetInstance();
  log.LogInit(argv[1], 100000, 1, 3);
  if (!log.InstallCrashHandler()) return 7;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(Run, t);
  for (auto& thread : threads) thread.join();
  return 5;
}
