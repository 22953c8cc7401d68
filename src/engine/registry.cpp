// SPDX-License-Identifier: MIT
// The registry (registry.h), the process-wide locks that are never
// destroyed, the tear-down at unload, and the fork handlers.

#include "engine/registry.h"

#include <atomic>
#include <cstring>
#include <new>

#include "adapter/adapter.h"
#include "adapter/path_map.h"
#include "archive/archive.h"
#include "engine/commit_queue.h"
#include "engine/line_board.h"
#include "engine/lock.h"
#include "engine/log_one_impl.h"
#include "util/fixed_text.h"
#include "util/no_destructor.h"

namespace velmora::engine {

namespace {
// The stack area in which LogOneWrite forms a line before it takes
// EngineLock: room for a 3000-byte piece of a message and its prefix.
constexpr std::size_t kBodyArea = 4096;
}  // namespace

// The engine's process-wide objects, defined here in the order they come
// into being at load: ApiLock, the registry (which sets EngineAlive), then
// EngineLock. None of them is ever destroyed: a print racing with the
// library's unload, or coming from a later static destructor, finds its
// locks and an empty registry. What unload does is the registry's
// tear-down under ApiLock (the entries unlinked under EngineLock and
// destroyed after it), and then the wait for the archive threads.
namespace {
std::atomic<bool> g_engineAlive{false};
std::atomic<unsigned> g_forkGeneration{0};
NoDestructor<LockHolder> g_apiLock;
NoDestructor<LogOneRegistry> g_registry;
NoDestructor<LockHolder> g_engineLock;
// The lines of threads that found EngineLock taken (line_board.h).
// Constant-initialized, and left as it is at exit: it is there for every
// print.
LineBoard g_board;

class Unload {
 public:
  Unload() = default;
  ~Unload() {
    // The process is ending and its other threads are gone (a DLL detached
    // at exit on Windows): a lock they held would never be released, and no
    // archive thread is left to wait for. The system closes the files; every
    // line written is in them, and a rotated file whose archive was cut
    // short stays beside its unfinished zip for the next start to finish.
    if (adapter::OtherThreadsAreGone()) return;
    {
      ScopedLock api(ApiLock());
      g_registry->TearDown();
    }
    // The files are closed now, so no archive thread waits for a writer of
    // this process.
    archive::FinishArchiveThreads();
  }
  Unload(const Unload&) = delete;
  Unload& operator=(const Unload&) = delete;
};
Unload g_unload;

// Fork handlers. Before a fork the forking thread takes the process-wide
// locks in their order, then the archive threads' bookkeeping and the books
// of the logs' archives, the adapter's and the commit queue's; so no other thread holds any of them
// while it forks, and both sides let them go again. The child has no
// archive threads of its own, and no batch of lines in flight: the parent
// writes those.
void PrepareFork() {
  ApiLock().Enter();
  EngineLock().Enter();
  archive::PrepareFork();
  adapter::PrepareFork();
  CommitQueue::Get().PrepareFork();
}
void ParentAfterFork() {
  CommitQueue::Get().ParentAfterFork();
  adapter::ParentAfterFork();
  archive::ParentAfterFork();
  EngineLock().Leave();
  ApiLock().Leave();
}
void ChildAfterFork() {
  CommitQueue::Get().ChildAfterFork();
  g_board.ClearAfterFork();
  adapter::ChildAfterFork();
  archive::ChildAfterFork();
  g_forkGeneration.fetch_add(1, std::memory_order_acq_rel);
  EngineLock().ResetAfterFork();
  ApiLock().ResetAfterFork();
}
}  // namespace

LockHolder& ApiLock() { return g_apiLock.get(); }
LockHolder& EngineLock() { return g_engineLock.get(); }
bool EngineAlive() { return g_engineAlive.load(std::memory_order_acquire); }
unsigned ForkGeneration() { return g_forkGeneration.load(std::memory_order_acquire); }

void WatchForks() {
  static const bool registered = adapter::RegisterForkHandlers(&PrepareFork, &ParentAfterFork, &ChildAfterFork) == 0;
  (void)registered;
}

namespace {
// The handlers are registered when the library is loaded, after the locks
// they take exist, rather than at the first writer: a fork in another
// thread during that first registration would leave the child a static's
// guard taken by a thread it does not have (see the adapter's ids).
[[maybe_unused]] const bool g_forksWatched = (WatchForks(), true);
}  // namespace

LogOneRegistry::LogOneRegistry() { g_engineAlive.store(true, std::memory_order_release); }

void LogOneRegistry::TearDown() {
  LogOneEntry* entries = nullptr;
  {
    ScopedLock lock(EngineLock());
    g_engineAlive.store(false, std::memory_order_release);
    entries = head_;
    head_ = nullptr;
  }
  // Destroyed after EngineLock is left, as in every removal: a writer waits
  // for the lines still on their way to it, whose threads may need
  // EngineLock to finish.
  while (LogOneEntry* entry = entries) {
    entries = entry->next;
    entry->next = nullptr;
    Destroy(entry);
  }
}

LogOneRegistry& LogOneRegistry::Get() {
  ScopedLock lock(EngineLock());
  return g_registry.get();
}

void LogOneRegistry::Destroy(LogOneEntry* entry) { delete entry; }

std::int32_t LogOneRegistry::Add(const char* name, std::unique_ptr<LogOne> instance) {
  ScopedLock lock(EngineLock());
  // After the tear-down nothing is registered again: nothing would close it.
  if (!EngineAlive()) {
    instance.reset();
    return 0;
  }
  std::int32_t existing = -1;
  if (FindByName(name, &existing) != nullptr) {
    instance.reset();
    return existing;
  }
  const std::size_t length = adapter::KOVA_StrLen(name);
  auto entry = std::make_unique<LogOneEntry>();
  entry->name = std::make_unique<char[]>(length + 1);
  if (name != nullptr) std::memcpy(entry->name.get(), name, length);
  entry->name[length] = '\0';
  entry->handle = lastHandle_ + 1;
  entry->next = nullptr;
  entry->instance = std::move(instance);

  LogOneEntry** tail = &head_;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = entry.release();
  ++lastHandle_;
  return lastHandle_;
}

LogOne* LogOneRegistry::FindByHandle(std::int32_t handle) {
  ScopedLock lock(EngineLock());
  return FindByHandleLocked(handle);
}

LogOne* LogOneRegistry::FindByHandleLocked(std::int32_t handle) const {
  for (LogOneEntry* e = head_; e != nullptr; e = e->next) {
    if (e->handle == handle) return e->instance.get();
  }
  return nullptr;
}

LogOne* LogOneRegistry::FindByName(const char* name, std::int32_t* handle) {
  ScopedLock lock(EngineLock());
  for (LogOneEntry* e = head_; e != nullptr; e = e->next) {
    if (name != nullptr && adapter::KOVA_StrCmp(e->name.get(), name) == 0) {
      if (handle != nullptr) *handle = e->handle;
      return e->instance.get();
    }
  }
  if (handle != nullptr) *handle = -1;
  return nullptr;
}

template <typename Match>
LogOneEntry* LogOneRegistry::Unlink(Match matches) {
  for (LogOneEntry** link = &head_; *link != nullptr; link = &(*link)->next) {
    LogOneEntry* entry = *link;
    if (matches(*entry)) {
      *link = entry->next;
      entry->next = nullptr;
      return entry;
    }
  }
  return nullptr;
}

void LogOneRegistry::RemoveByHandle(std::int32_t handle) {
  LogOne* instance = FindByHandle(handle);
  if (instance != nullptr) RemoveInstance(instance);
}

// An entry is unlinked under EngineLock and destroyed after it is left: the
// instance first waits for the calls still inside it (threads whose lines
// are queued or being written), which may need EngineLock to finish.
void LogOneRegistry::RemoveInstance(LogOne* instance) {
  if (instance == nullptr) return;
  LogOneEntry* entry = nullptr;
  {
    ScopedLock lock(EngineLock());
    entry = Unlink([instance](const LogOneEntry& e) { return e.instance.get() == instance; });
  }
  Destroy(entry);
}

void LogOneRegistry::RemoveByName(const char* name) {
  if (name == nullptr) return;
  LogOneEntry* entry = nullptr;
  {
    ScopedLock lock(EngineLock());
    entry = Unlink([name](const LogOneEntry& e) { return adapter::KOVA_StrCmp(e.name.get(), name) == 0; });
  }
  Destroy(entry);
}

namespace {

std::atomic<void (*)()> g_periodicCheck{nullptr};
// Raised by a writer's once-a-second check of its file (PeriodicCheckDue),
// taken by the next line's end; the monotonic second it was last raised in;
// whether a check runs now.
std::atomic<bool> g_periodicDue{false};
std::atomic<std::int64_t> g_periodicSecond{0};
std::atomic<bool> g_periodicRunning{false};

// After a line: the periodic check, when a writer's check has found a new
// second since it last ran. A line reads one flag; the clock is read by the
// writers' own once-a-second check, which every writer makes anyway. A check
// that is still running when the next second comes is not started again.
inline void RunPeriodicCheck() {
  if (!g_periodicDue.load(std::memory_order_relaxed)) return;
  if (!g_periodicDue.exchange(false, std::memory_order_acquire)) return;
  void (*check)() = g_periodicCheck.load(std::memory_order_acquire);
  if (check == nullptr) return;
  if (g_periodicRunning.exchange(true, std::memory_order_acquire)) return;
  check();
  g_periodicRunning.store(false, std::memory_order_release);
}

}  // namespace

std::int32_t LogOneCreate(const LogOneConfig* config) {
  if (config == nullptr || config->path == nullptr) return 0;
  ScopedLock api(ApiLock());
  // The instance is built before the registry is consulted, so location
  // resolution runs (and creates directories) also for a known path.
  LogOneRegistry& registry = LogOneRegistry::Get();
  auto created = std::make_unique<LogOneImpl>(config->path);
  // A path that resolves to no place (a relative directory too long once
  // joined to the current one, say) gives no instance, unless one is
  // registered under it already: there is nowhere to write.
  std::int32_t existing = -1;
  if (created->Directory()[0] == '\0' && registry.FindByName(config->path, &existing) == nullptr) return 0;
  const std::int32_t handle = registry.Add(config->path, std::move(created));
  if (LogOne* instance = registry.FindByHandle(handle)) {
    if (config->maxSize > 0) instance->SetMaxFileSizeKB(config->maxSize);
    if (config->backupCount > 0) instance->SetBackupCount(config->backupCount);
    instance->SetLevel(config->level);
  }
  return handle;
}

void LogOneDestroy(std::int32_t handle) {
  ScopedLock api(ApiLock());
  LogOneRegistry::Get().RemoveByHandle(handle);
}

bool LogOnePrint(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* format, std::va_list args) {
  bool fitted = true;
  {
    ScopedLock api(ApiLock());
    if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) {
      fitted = instance->VPrintf(tag, function, file, line, level, format, args);
    }
  }
  RunPeriodicCheck();
  return fitted;
}

void SetPeriodicCheck(void (*check)()) { g_periodicCheck.store(check, std::memory_order_release); }

void PeriodicCheckDue(std::int64_t monotonicSecond) {
  if (g_periodicCheck.load(std::memory_order_relaxed) == nullptr) return;
  if (g_periodicSecond.exchange(monotonicSecond, std::memory_order_relaxed) != monotonicSecond) {
    g_periodicDue.store(true, std::memory_order_release);
  }
}

void LogOneApplySettings(std::int32_t handle, const LogOneSettings& settings) {
  ScopedLock api(ApiLock());
  if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) {
    instance->SetLevel(settings.level);
    if (settings.maxSizeKb > 0) instance->SetMaxFileSizeKB(settings.maxSizeKb);
    if (settings.backupCount > 0) instance->SetBackupCount(settings.backupCount);
    instance->SetRotation(settings.rotateIntervalMinutes, settings.rotateAtMinute);
    instance->SetMaxAge(settings.maxAgeMinutes);
  }
}

void LogOneNote(std::int32_t handle, int level, const char* text, std::size_t length) {
  ScopedLock api(ApiLock());
  if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) instance->PrintNote(level, text, length);
}

namespace {

// How often a thread whose line is pinned looks at it and at the lock, some
// 50 microseconds, before it waits for the lock as any other thread would.
constexpr int kPinnedLooks = 2000;

// With EngineLock entered: `mine`, taken, and after it every line pinned
// now (all of them pinned after it was formed).
PublishedLine* TakeBoardAfter(PublishedLine& mine) {
  mine.state.store(PublishedLine::kTaken, std::memory_order_relaxed);
  mine.next = g_board.TakeAll();
  return &mine;
}

// Waits until the caller's line `mine` is written, or it is the caller's to
// write: then returns with EngineLock entered and the lines to write, its
// own among them; null once it is written.
PublishedLine* AwaitTurn(PublishedLine& mine, LockHolder& lock) {
  for (int looks = 0;;) {
    const int state = mine.state.load(std::memory_order_acquire);
    if (state == PublishedLine::kDone) return nullptr;
    if (state == PublishedLine::kTaken) {
      CommitQueue::Get().AwaitRelease(mine.state, PublishedLine::kTaken);
      continue;
    }
    if (state == PublishedLine::kRefused) {
      lock.Enter();
      return TakeBoardAfter(mine);
    }
    // Pinned: the line waits for whoever holds the lock next, which may be
    // this thread. A lock held for long (file work) is waited for as every
    // thread waits for it.
    bool entered = false;
    if (lock.LooksFree()) {
      entered = lock.TryEnter();
    } else if (++looks == kPinnedLooks) {
      entered = lock.Enter();
      looks = 0;
    } else {
      CpuPause();
    }
    if (entered) {
      if (mine.state.load(std::memory_order_relaxed) == PublishedLine::kPinned) return g_board.TakeAll();
      lock.Leave();
    }
  }
}

// Writes lines taken off the board, under `engine`: the first line's writer
// takes its lines that can go with it in one commit; the lines of other
// writers are given back at once, and those of no writer (removed
// meanwhile) are dropped, as a line of a handle that is not registered is.
// A line is not touched once its state is set: its thread may go on then.
void WriteTaken(PublishedLine* lines, ScopedLock& engine) {
  LogOne* writer = nullptr;
  PublishedLine* own = nullptr;
  PublishedLine** tail = &own;
  bool changed = false;
  for (PublishedLine *line = lines, *next = nullptr; line != nullptr; line = next) {
    next = line->next;
    LogOne* const lineWriter = g_registry->FindByHandleLocked(line->handle);
    if (writer == nullptr) writer = lineWriter;
    if (lineWriter != nullptr && lineWriter == writer) {
      *tail = line;
      tail = &line->next;
    } else {
      line->state.store(lineWriter == nullptr ? PublishedLine::kDone : PublishedLine::kRefused);
      changed = true;
    }
  }
  *tail = nullptr;
  if (changed) CommitQueue::Get().Released();
  if (own != nullptr) writer->PrintBodies(own, &engine);
}

}  // namespace

void LogOneWrite(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* text, std::size_t length) {
  // When another thread holds EngineLock, which every thread's line needs,
  // all of this line but its time stamp is formed before waiting for it and
  // pinned to the line board: whichever thread holds the lock next writes
  // it with its own and the others pinned by then, one commit for all
  // (line_board.h). A thread that finds the lock free and the board empty
  // forms its line under the lock, with no copy; one that finds lines on
  // the board takes them with its own. So does a line that does not fit the
  // area here, and every line of the other operations.
  LockHolder& lock = EngineLock();
  const bool entered = lock.TryEnter();
  if (!entered || !g_board.Empty()) {
    const char* levelName = level <= LogOneImpl::HighestLevelThreshold() ? LogOneImpl::LevelName(level) : nullptr;
    char body[kBodyArea];
    const int bodyLength = levelName != nullptr ? LogOneImpl::FormBody(tag, levelName, function, file, line, text,
                                                                       length, body, sizeof body)
                                                : -1;
    if (bodyLength > 0) {
      PublishedLine mine(handle, level, body, static_cast<std::size_t>(bodyLength));
      PublishedLine* lines = nullptr;
      if (entered) {
        lines = TakeBoardAfter(mine);
      } else {
        g_board.Pin(&mine);
        lines = AwaitTurn(mine, lock);
      }
      // EngineLock alone keeps the writers: a removal takes it and then
      // waits for every line of its writer that is queued or being written.
      while (lines != nullptr) {
        {
          ScopedLock engine(lock, std::adopt_lock);
          WriteTaken(lines, engine);
        }
        lines = AwaitTurn(mine, lock);
      }
      RunPeriodicCheck();
      return;
    }
    if (!entered) lock.Enter();
  }
  // The writer leaves EngineLock once the line has joined the writes to
  // come, before the write, so that the lines of other threads can join the
  // same write.
  {
    ScopedLock engine(lock, std::adopt_lock);
    if (LogOne* instance = g_registry->FindByHandleLocked(handle)) {
      instance->PrintText(tag, function, file, line, level, text, length, &engine);
    }
  }
  RunPeriodicCheck();
}

bool LogOneFilePath(std::int32_t handle, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  ScopedLock api(ApiLock());
  // A writer changes its directory and file name (a fallback at an open)
  // only under EngineLock.
  ScopedLock engine(EngineLock());
  // The writer's place is what rotation reads of it too.
  const auto* writer = dynamic_cast<const archive::RotatingFile*>(LogOneRegistry::Get().FindByHandleLocked(handle));
  if (writer == nullptr || writer->Directory()[0] == '\0') return false;
  // The path the writer opens, formed as it forms it: one that does not fit
  // is never opened.
  text::PathText path;
  if (!path.Format("%s%s", writer->Directory(), writer->FileName())) return false;
  return adapter::ToNativePath(path.c_str(), out, size);
}

}  // namespace velmora::engine
