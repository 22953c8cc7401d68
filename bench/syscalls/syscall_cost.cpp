// SPDX-License-Identifier: MIT
// What the system calls around one appended line cost on the file system
// the logs go to: a 140-byte write(2) on an O_APPEND descriptor alone, and
// with an fstat(2) of the same descriptor and/or a getpid(2) before each
// write, as a line writer may do to check the file's size or to fill in the
// pid. On kernels with fine-grained ("multigrain") file time stamps, reading
// the time stamps with fstat makes the next write update the inode, so the
// pair can cost much more than the two calls alone.
//
//
// Then the write of a batch of such lines (1, 4 or 8 of them in one call),
// made by one thread, and by 2, 4 or 8 threads taking turns, one write
// each, as the threads of a group commit do: from another core each write
// finds the file's kernel state and the page it appends to in another
// core's cache.
//
//   velmora_bench_syscalls --dir D [--lines 300000]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/bench_common.h"

int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  if (!args.Has("dir")) {
    std::fprintf(stderr, "usage: velmora_bench_syscalls --dir D [--lines N]\n");
    return 2;
  }
  const std::int64_t lines = std::max<std::int64_t>(1000, args.GetInt("lines", 300000));
  char line[140];
  std::memset(line, 'x', sizeof line);
  line[sizeof line - 2] = '\r';
  line[sizeof line - 1] = '\n';
  struct Variant {
    const char* name;
    bool stat;
    bool pid;
    bool write;
  };
  // "fstat alone" shows the price of the call itself, against which the
  // price of the pair can be read.
  const Variant variants[] = {{"write", false, false, true},
                              {"fstat alone (no write)", true, false, false},
                              {"getpid + write", false, true, true},
                              {"fstat + write", true, false, true},
                              {"fstat + getpid + write", true, true, true}};
  std::printf("| per line (%lld lines of %zu bytes, fresh file each) | us/line | lines/s |\n|---|---:|---:|\n",
              static_cast<long long>(lines), sizeof line);
  for (const Variant& v : variants) {
    const std::string path = args.Get("dir") + "/syscalls.log";
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      return 1;
    }
    const std::int64_t start = NowNanos();
    for (std::int64_t i = 0; i < lines; ++i) {
      if (v.stat) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 1;
      }
      if (v.pid && ::getpid() <= 0) return 1;
      if (v.write && ::write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) return 1;
    }
    const double seconds = static_cast<double>(NowNanos() - start) / 1e9;
    ::close(fd);
    ::unlink(path.c_str());
    std::printf("| %s | %.2f | %.0f |\n", v.name, seconds * 1e6 / static_cast<double>(lines),
                static_cast<double>(lines) / seconds);
  }

  std::printf("\n| batch of lines, writing threads taking turns | us/write | us/line |\n|---|---:|---:|\n");
  static char batch[8 * sizeof line];
  for (std::size_t i = 0; i < 8; ++i) std::memcpy(batch + i * sizeof line, line, sizeof line);
  for (const int perWrite : {1, 4, 8}) {
    for (const int threads : {1, 2, 4, 8}) {
      const std::string path = args.Get("dir") + "/batches.log";
      ::unlink(path.c_str());
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::perror("open");
        return 1;
      }
      const std::int64_t writes = lines / perWrite;
      const std::size_t size = static_cast<std::size_t>(perWrite) * sizeof line;
      // Write n is made by thread n % threads, once write n - 1 has returned.
      std::atomic<std::int64_t> turn{0};
      std::atomic<bool> failed{false};
      const std::int64_t start = NowNanos();
      std::vector<std::thread> team;
      for (int t = 0; t < threads; ++t) {
        team.emplace_back([&, t] {
          for (std::int64_t n = t; n < writes && !failed.load(); n += threads) {
            while (turn.load(std::memory_order_acquire) != n && !failed.load()) {
            }
            if (::write(fd, batch, size) != static_cast<ssize_t>(size)) failed.store(true);
            turn.store(n + 1, std::memory_order_release);
          }
        });
      }
      for (std::thread& member : team) member.join();
      const double micros = static_cast<double>(NowNanos() - start) / 1e3;
      ::close(fd);
      ::unlink(path.c_str());
      if (failed.load()) return 1;
      std::printf("| %d line%s, %d thread%s | %.2f | %.3f |\n", perWrite, perWrite == 1 ? "" : "s", threads,
                  threads == 1 ? "" : "s", micros / static_cast<double>(writes),
                  micros / static_cast<double>(writes * perWrite));
    }
  }
  return 0;
}
