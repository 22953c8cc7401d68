// SPDX-License-Identifier: MIT
// Heap allocations per message inside velmora's calls: LogPrint with
// ready-made std::strings, VELMORA_LOG with literals, a VELMORA_INFO stream
// statement, and a VELMORA_DEBUG statement that is filtered. This program
// replaces the global operator new/delete and the malloc family with
// counting versions over glibc's allocator; being defined in the executable,
// they also serve every call made from libvelmora_common.so. Counting is on
// only around the measured calls, whose arguments are all built beforehand,
// so every allocation counted is the library's own (including any made by
// its archive threads while counting is on).
//
//   velmora_bench_alloc --dir D --result F [--messages N] [--warmup W]

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "common/bench_common.h"
#include "velmora/logger.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_newCalls{0};
std::atomic<std::uint64_t> g_mallocCalls{0};
std::atomic<std::uint64_t> g_bytes{0};
// Calls made on the thread that calls LogPrint (the rest come from threads
// the library starts, such as the archive threads).
std::atomic<std::uint64_t> g_callerCalls{0};
thread_local bool t_caller = false;

inline void CountNew(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_newCalls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    if (t_caller) g_callerCalls.fetch_add(1, std::memory_order_relaxed);
  }
}

inline void CountMalloc(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_mallocCalls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
    if (t_caller) g_callerCalls.fetch_add(1, std::memory_order_relaxed);
  }
}

void* NewOrThrow(std::size_t size) {
  CountNew(size);
  void* p = __libc_malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AlignedNewOrThrow(std::size_t size, std::align_val_t alignment) {
  CountNew(size);
  void* p = __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// The malloc family.
extern "C" void* malloc(std::size_t size) noexcept {
  CountMalloc(size);
  return __libc_malloc(size);
}
extern "C" void* calloc(std::size_t count, std::size_t size) noexcept {
  CountMalloc(count * size);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* p, std::size_t size) noexcept {
  CountMalloc(size);
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) noexcept { __libc_free(p); }
extern "C" void* memalign(std::size_t alignment, std::size_t size) noexcept {
  CountMalloc(size);
  return __libc_memalign(alignment, size);
}
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  CountMalloc(size);
  return __libc_memalign(alignment, size);
}
extern "C" int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  CountMalloc(size);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

// operator new and delete in all their forms.
void* operator new(std::size_t size) { return NewOrThrow(size); }
void* operator new[](std::size_t size) { return NewOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  CountNew(size);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  CountNew(size);
  return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AlignedNewOrThrow(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  CountNew(size);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  CountNew(size);
  return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { __libc_free(p); }
void operator delete[](void* p) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t) noexcept { __libc_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { __libc_free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { __libc_free(p); }

namespace {

using Velmora::Logger::LogCategory;
using velmora_bench::CallSite;

// How a row logs its message.
enum class Form { kStrings, kLiterals, kStream, kFiltered };

struct Row {
  std::string name;
  std::vector<std::string> messages;
  bool rotating;
  Form form;
};

// Messages of exactly `size` bytes of log-like text.
std::vector<std::string> Sized(std::size_t size, std::size_t count, std::uint64_t seed) {
  std::vector<std::string> out = velmora_bench::MakeMessages(count, size + 8, seed);
  for (std::string& m : out) {
    while (m.size() < size) m += m;
    m.resize(size);
  }
  return out;
}

// Messages of random sizes from 1 to `max` bytes.
std::vector<std::string> Mixed(std::size_t max, std::size_t count, std::uint64_t seed) {
  std::vector<std::string> out;
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t size = 1 + velmora_bench::NextRandom(state) % max;
    out.push_back(Sized(size, 1, seed + i)[0]);
  }
  return out;
}

// The rotations seen in `dir`: distinct time stamps among the rotated files
// and archives (at most the number kept, as older ones are pruned).
int CountRotations(const std::string& dir) {
  std::set<std::string> stamps;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.find(".zip") == std::string::npos && name.find("_old.log") == std::string::npos) continue;
      const std::size_t digits = name.find_first_of("0123456789");
      if (digits != std::string::npos) stamps.insert(name.substr(digits, 14));
    }
    ::closedir(d);
  }
  return static_cast<int>(stamps.size());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_bench;
  const Args args(argc, argv);
  if (!args.Has("dir") || !args.Has("result")) {
    std::fprintf(stderr, "usage: velmora_bench_alloc --dir D --result F [--messages N] [--warmup W]\n");
    return 2;
  }
  const std::string dir = args.Get("dir");
  const std::int64_t messages = std::max<std::int64_t>(1, args.GetInt("messages", 100000));
  const std::int64_t warmup = std::max<std::int64_t>(1, args.GetInt("warmup", 1000));

  std::vector<Row> rows;
  const struct {
    const char* name;
    Form form;
  } forms[] = {
      {"LogPrint, std::string", Form::kStrings},
      {"VELMORA_LOG, literals", Form::kLiterals},
      {"VELMORA_INFO <<", Form::kStream},
      {"VELMORA_DEBUG <<, filtered", Form::kFiltered},
  };
  for (const auto& f : forms) {
    for (std::size_t size : {60, 300, 1000, 3000}) {
      rows.push_back({std::string(f.name) + ", " + std::to_string(size) + " B", Sized(size, 256, size), false, f.form});
    }
  }
  rows.push_back({"LogPrint, std::string, mixed 1-3000 B", Mixed(3000, 256, 7), false, Form::kStrings});
  rows.push_back({"VELMORA_LOG, literals, mixed 1-3000 B", Mixed(3000, 256, 7), false, Form::kLiterals});
  // The rotating row comes last: it moves the channels to a directory of
  // their own.
  rows.push_back(
      {"LogPrint, std::string, mixed 1-3000 B, rotation at 5 MiB", Mixed(3000, 256, 9), true, Form::kStrings});

  ResultFile r;
  bool replaced = false;
  // The counters must see an allocation made while counting, or the
  // replacement is not in effect and the rows would read 0 for nothing.
  {
    g_counting.store(true);
    std::string* probe = new std::string(200, 'x');
    void* raw = std::malloc(64);
    g_counting.store(false);
    replaced = g_newCalls.load() >= 1 && g_mallocCalls.load() >= 1;
    r.Set("selfcheck_new", static_cast<double>(g_newCalls.load()));
    r.Set("selfcheck_malloc", static_cast<double>(g_mallocCalls.load()));
    std::free(raw);
    delete probe;
  }

  t_caller = true;
  LogCategory& log = LogCategory::GetInstance();
  const std::vector<CallSite>& sites = CallSites();
  int index = 0;
  for (const Row& row : rows) {
    // The rotating row gets a directory of its own.
    if (row.rotating) {
      ::mkdir((dir + "/rotating").c_str(), 0755);
      log.LogInit(dir + "/rotating", 5120, 5, Velmora::Logger::PRIORITY_INFO);
    } else if (index == 0) {
      log.LogInit(dir, 2097151, 1, Velmora::Logger::PRIORITY_INFO);
    }
    std::size_t m = 0;
    std::size_t s = 0;
    auto one = [&] {
      const std::string& message = row.messages[m];
      switch (row.form) {
        case Form::kStrings:
          log.LogPrint(Velmora::Logger::PRIORITY_INFO, message, sites[s].function, sites[s].file, sites[s].line);
          break;
        case Form::kLiterals:
          VELMORA_LOG(Velmora::Logger::PRIORITY_INFO, message.c_str());
          break;
        case Form::kStream:
          VELMORA_INFO << message;
          break;
        case Form::kFiltered:
          VELMORA_DEBUG << message;
          break;
      }
      if (++m == row.messages.size()) m = 0;
      if (++s == sites.size()) s = 0;
    };
    for (std::int64_t i = 0; i < warmup; ++i) one();
    g_newCalls = 0;
    g_mallocCalls = 0;
    g_bytes = 0;
    g_callerCalls = 0;
    g_counting.store(true);
    for (std::int64_t i = 0; i < messages; ++i) one();
    g_counting.store(false);
    const double n = static_cast<double>(messages);
    const std::string key = "row" + std::to_string(index);
    r.Set(key + ".name", row.name);
    r.Set(key + ".new_per_msg", static_cast<double>(g_newCalls.load()) / n);
    r.Set(key + ".malloc_per_msg", static_cast<double>(g_mallocCalls.load()) / n);
    r.Set(key + ".bytes_per_msg", static_cast<double>(g_bytes.load()) / n);
    r.Set(key + ".new_calls", static_cast<double>(g_newCalls.load()));
    r.Set(key + ".malloc_calls", static_cast<double>(g_mallocCalls.load()));
    r.Set(key + ".caller_calls", static_cast<double>(g_callerCalls.load()));
    r.Set(key + ".rotations", row.rotating ? CountRotations(dir + "/rotating") : 0);
    ++index;
  }
  r.Set("rows", index);
  r.Set("messages", static_cast<double>(messages));
  r.Set("warmup", static_cast<double>(warmup));
  log.LogUnit();
  if (!r.Write(args.Get("result"))) return 1;
  if (!replaced) std::fprintf(stderr, "velmora_bench_alloc: the counting allocator is not in effect\n");
  return replaced ? 0 : 1;
}
