// SPDX-License-Identifier: MIT
// The common main of the contender programs (driver.h): the throughput and
// latency workloads run against one backend.

#include "contenders/driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace velmora_bench {
namespace {

// Turns the command line into one timed run against the linked backend and a result file. Both
// workloads build their message pool first, open the backend, log one untimed line, pass their
// calls to TimeCalls, and close the backend before writing figures. The exit status is 0 on
// success, 1 if opening the log or writing the results fails, 2 for bad usage and 3 if the backend
// has no rotating workload.
constexpr std::size_t kPoolSize = 4096;

int Usage() {
  std::fprintf(stderr,
               "usage: %s throughput|latency --dir DIR --result FILE [--threads N] [--messages M] [--bytes B]\n",
               ContenderName());
  return 2;
}

// Runs `messages` calls on `threads` threads, each thread its share, all
// started together: call(index, site, message) with the call's index among
// all of them and the site and message it is to log, each thread cycling
// from its own place in both. Returns the nanoseconds from the start until
// the last thread has finished.
template <typename Call>
std::int64_t TimeCalls(int threads, std::int64_t messages, std::size_t siteCount, Call call) {
  // These two flags form a start gate: workers count themselves in and spin on `go`, so thread
  // creation stays outside the measured time.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  std::int64_t first = 0;
  for (int t = 0; t < threads; ++t) {
    // The first `messages % threads` threads take one extra call. With 10 messages on 4 threads
    // the shares are 3, 3, 2, 2 and the first indexes 0, 3, 6, 8. A share may be 0; that thread
    // still reports ready.
    const std::int64_t share = messages / threads + (t < messages % threads ? 1 : 0);
    // `t`, `share` and `first` are copied because the loop changes or ends them while workers run.
    // The rest is captured by reference, which holds because every worker is joined before the
    // return.
    workers.emplace_back([&, t, share, first] {
      // Spreads the starting places so threads don't log the same text in step: thread 1 starts at
      // 997, thread 5 at 4985 % 4096 = 889.
      std::size_t m = static_cast<std::size_t>(t) * 997 % kPoolSize;
      std::size_t s = static_cast<std::size_t>(t) % siteCount;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (std::int64_t i = 0; i < share; ++i) {
        call(first + i, s, m);
        if (++m == kPoolSize) m = 0;
        if (++s == siteCount) s = 0;
      }
    });
    first += share;
  }
  while (ready.load() < threads) std::this_thread::yield();
  // Read before the gate opens, so no call can begin ahead of the clock; the time workers need to
  // notice the signal is therefore included.
  const std::int64_t start = NowNanos();
  go.store(true, std::memory_order_release);
  for (std::thread& w : workers) w.join();
  return NowNanos() - start;
}

int RunThroughput(Backend& backend, const Args& args) {
  const int threads = static_cast<int>(std::max<std::int64_t>(1, args.GetInt("threads", 1)));
  const std::int64_t messages = std::max<std::int64_t>(1, args.GetInt("messages", 1000000));
  const std::size_t bytes = static_cast<std::size_t>(std::max<std::int64_t>(16, args.GetInt("bytes", 60)));
  // The fixed seed gives every contender the same texts for a given size.
  const std::vector<std::string> pool = MakeMessages(kPoolSize, bytes, 42);
  const std::vector<CallSite>& sites = CallSites();
  if (!backend.Init(args.Get("dir"), false, threads)) {
    std::fprintf(stderr, "%s: init failed\n", ContenderName());
    return 1;
  }
  // One line before the clock starts: files are open, first-use set-up done.
  backend.Log(sites[0], pool[0]);

  const std::int64_t elapsed =
      TimeCalls(threads, messages, sites.size(),
                [&](std::int64_t, std::size_t s, std::size_t m) { backend.Log(sites[s], pool[m]); });
  // Runs after the elapsed time is taken, so closing costs are not in the figures.
  backend.Finish();

  ResultFile r;
  r.Set("contender", ContenderName());
  r.Set("threads", threads);
  r.Set("messages", static_cast<double>(messages));
  r.Set("elapsed_ns", static_cast<double>(elapsed));
  r.Set("msgs_per_s", static_cast<double>(messages) * 1e9 / static_cast<double>(elapsed));
  return r.Write(args.Get("result")) ? 0 : 1;
}

int RunLatency(Backend& backend, const Args& args) {
  // Checked before anything is allocated or opened, so a refused run leaves no log and no result
  // file.
  if (!backend.SupportsRotation()) {
    std::fprintf(stderr, "%s: no rotating workload\n", ContenderName());
    return 3;
  }
  const std::int64_t messages = std::max<std::int64_t>(1, args.GetInt("messages", 2000000));
  const int threads = static_cast<int>(std::max<std::int64_t>(1, args.GetInt("threads", 1)));
  const std::size_t bytes = static_cast<std::size_t>(std::max<std::int64_t>(16, args.GetInt("bytes", 60)));
  const std::vector<std::string> pool = MakeMessages(kPoolSize, bytes, 43);
  const std::vector<CallSite>& sites = CallSites();
  // Allocated and touched before the first timed call; each thread has its
  // own part.
  std::vector<std::int64_t> latency(static_cast<std::size_t>(messages), 0);
  if (!backend.Init(args.Get("dir"), true, threads)) {
    std::fprintf(stderr, "%s: init failed\n", ContenderName());
    return 1;
  }
  backend.Log(sites[0], pool[0]);

  const std::int64_t elapsed =
      TimeCalls(threads, messages, sites.size(), [&](std::int64_t i, std::size_t s, std::size_t m) {
        const auto t0 = std::chrono::steady_clock::now();
        backend.Log(sites[s], pool[m]);
        const auto t1 = std::chrono::steady_clock::now();
        // Threads write without a lock because TimeCalls hands each index to exactly one call, so
        // no two touch the same element.
        latency[static_cast<std::size_t>(i)] = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
      });
  backend.Finish();

  std::int64_t over1ms = 0;
  double sum = 0;
  for (std::int64_t v : latency) {
    sum += static_cast<double>(v);
    if (v > 1000000) ++over1ms;
  }
  // The percentile lookup and the `back()` used for the maximum both depend on this order.
  std::sort(latency.begin(), latency.end());
  // Takes the element at the truncated position q * size, without interpolation. With 10 values,
  // 0.50 picks index 5, the sixth smallest, and 0.99 gives 9.9 and so index 9, the largest. The
  // message count is clamped to at least 1, so `size() - 1` cannot wrap.
  auto at = [&](double q) {
    const std::size_t i =
        std::min(latency.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latency.size())));
    return static_cast<double>(latency[i]);
  };
  ResultFile r;
  r.Set("contender", ContenderName());
  r.Set("threads", threads);
  r.Set("messages", static_cast<double>(messages));
  r.Set("elapsed_ns", static_cast<double>(elapsed));
  r.Set("mean_ns", sum / static_cast<double>(latency.size()));
  r.Set("p50_ns", at(0.50));
  r.Set("p99_ns", at(0.99));
  r.Set("p999_ns", at(0.999));
  r.Set("p9999_ns", at(0.9999));
  r.Set("max_ns", static_cast<double>(latency.back()));
  r.Set("over_1ms", static_cast<double>(over1ms));
  return r.Write(args.Get("result")) ? 0 : 1;
}

}  // namespace
}  // namespace velmora_bench

int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  if (!args.Has("dir") || !args.Has("result")) return Usage();
  // Constructed before the mode is checked, so an unknown mode creates and destroys a backend
  // without ever calling Init.
  std::unique_ptr<Backend> backend = MakeBackend();
  if (args.Mode() == "throughput") return RunThroughput(*backend, args);
  if (args.Mode() == "latency") return RunLatency(*backend, args);
  return Usage();
}
