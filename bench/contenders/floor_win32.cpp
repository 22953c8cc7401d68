// SPDX-License-Identifier: MIT
// The floor on Windows: the least a logger of this line format has to do
// there. The line is formatted into a stack buffer (local time with
// milliseconds and zone, level, file:line function, pid, tid, message) and
// written with one WriteFile on a handle opened to append; with several
// threads a std::mutex covers format and write, so lines stay whole and in
// time order.

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

class FloorBackend final : public Backend {
 public:
  ~FloorBackend() override {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool Init(const std::string& dir, bool /*rotating*/, int threads) override {
    locked_ = threads > 1;
    pid_ = static_cast<long>(GetCurrentProcessId());
    const std::string path = dir + "\\floor.log";
    file_ = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return file_ != INVALID_HANDLE_VALUE;
  }
  void Log(const CallSite& site, const std::string& message) override {
    if (locked_) {
      std::lock_guard<std::mutex> lock(mutex_);
      Write(site, message);
    } else {
      Write(site, message);
    }
  }

 private:
  void Write(const CallSite& site, const std::string& message) {
    thread_local const long tid = static_cast<long>(GetCurrentThreadId());
    char buf[4096 + 512];
    SYSTEMTIME t{};
    GetLocalTime(&t);
    TIME_ZONE_INFORMATION tz{};
    const DWORD which = GetTimeZoneInformation(&tz);
    long zone = -tz.Bias - (which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : 0);
    int n = std::snprintf(buf, sizeof buf,
                          "[%04d-%02d-%02d %02d:%02d:%02d.%03d%03ld:%02ld][INFO][%s:%d %s][P=%ld, T=%ld][%.*s]\r\n",
                          t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, zone / 60,
                          (zone < 0 ? -zone : zone) % 60, site.baseName.c_str(), site.line, site.function.c_str(), pid_,
                          tid, static_cast<int>(message.size() < 4096 ? message.size() : 4096), message.data());
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    DWORD written = 0;
    WriteFile(file_, buf, static_cast<DWORD>(n), &written, nullptr);
  }

  HANDLE file_ = INVALID_HANDLE_VALUE;
  long pid_ = 0;
  bool locked_ = false;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<FloorBackend>(); }
const char* ContenderName() { return "floor"; }

}  // namespace velmora_bench
