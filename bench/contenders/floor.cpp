// SPDX-License-Identifier: MIT
// The floor: the least a logger of this line format has to do. The line is
// formatted into a stack buffer (local time with milliseconds and zone,
// level, file:line function, pid, tid, message) and written with one write(2)
// on an O_APPEND descriptor; with several threads a std::mutex covers format
// and write, so lines stay whole and in time order.
// Built with VELMORA_BENCH_SYNC (floor-sync), it is the floor of a log whose
// every returned call has its line on the disk: each write is followed by
// fdatasync(2) of the file, under the same mutex, so that each call's sync
// follows its own write.

#ifdef VELMORA_BENCH_SYNC
#define VELMORA_BENCH_FLOOR_NAME "floor-sync"
#else
#define VELMORA_BENCH_FLOOR_NAME "floor"
#endif

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

class FloorBackend final : public Backend {
 public:
  ~FloorBackend() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Init(const std::string& dir, bool /*rotating*/, int threads) override {
    locked_ = threads > 1;
    pid_ = static_cast<long>(::getpid());
    const std::string path = dir + "/" VELMORA_BENCH_FLOOR_NAME ".log";
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return fd_ >= 0;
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
    thread_local const long tid = static_cast<long>(::syscall(SYS_gettid));
    char buf[4096 + 512];
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm t {};
    ::localtime_r(&ts.tv_sec, &t);
    const long zone = t.tm_gmtoff / 60;
    int n = std::snprintf(
        buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d.%03ld%03ld:%02ld][INFO][%s:%d %s][P=%ld, T=%ld][%.*s]\r\n",
        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, zone / 60,
        (zone < 0 ? -zone : zone) % 60, site.baseName.c_str(), site.line, site.function.c_str(), pid_, tid,
        static_cast<int>(message.size() < 4096 ? message.size() : 4096), message.data());
    if (n < 0) return;
    if (static_cast<std::size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    while (::write(fd_, buf, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
    }
#ifdef VELMORA_BENCH_SYNC
    while (::fdatasync(fd_) != 0 && errno == EINTR) {
    }
#endif
  }

  int fd_ = -1;
  long pid_ = 0;
  bool locked_ = false;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<FloorBackend>(); }
const char* ContenderName() { return VELMORA_BENCH_FLOOR_NAME; }

}  // namespace velmora_bench
