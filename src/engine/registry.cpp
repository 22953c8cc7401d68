#include "engine/registry.h"

#include <atomic>
#include <cstring>
#include <new>

#include "adapter/adapter.h"
#include "engine/lock.h"
#include "engine/log_one_impl.h"

namespace velmora::engine {

// The engine's process-wide objects, defined here in the order they come
// into being at load: ApiLock, the registry (which sets EngineAlive), then
// EngineLock. Unload destroys them in reverse: EngineLock first, so the
// registry's tear-down runs without it, and ApiLock last.
namespace {
std::atomic<bool> g_engineAlive{false};
LockHolder g_apiLock;
LogOneRegistry g_registry;
LockHolder g_engineLock;
}  // namespace

LockHolder& ApiLock() { return g_apiLock; }
LockHolder& EngineLock() { return g_engineLock; }
bool EngineAlive() { return g_engineAlive.load(std::memory_order_acquire); }

LogOneRegistry::LogOneRegistry() { g_engineAlive.store(true, std::memory_order_release); }

LogOneRegistry::~LogOneRegistry() {
  ScopedLock lock(EngineLock());
  g_engineAlive.store(false, std::memory_order_release);
  while (LogOneEntry* entry = head_) {
    head_ = entry->next;
    entry->next = nullptr;
    Destroy(entry);
  }
}

LogOneRegistry& LogOneRegistry::Get() {
  ScopedLock lock(EngineLock());
  return g_registry;
}

void LogOneRegistry::Destroy(LogOneEntry* entry) { delete entry; }

std::int32_t LogOneRegistry::Add(const char* name, std::unique_ptr<LogOne> instance) {
  ScopedLock lock(EngineLock());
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

void LogOnePrint(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* format, std::va_list args) {
  ScopedLock api(ApiLock());
  if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) {
    instance->VPrintf(tag, function, file, line, level, format, args);
  }
}

void LogOneWrite(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* text, std::size_t length) {
  // ApiLock is held only until EngineLock is: from then on EngineLock keeps
  // the instance, since its removal takes EngineLock and then waits for
  // every line of it that is queued or being written. The instance leaves
  // EngineLock once the line has joined the writes to come, before the
  // write, so that the lines of other threads can join the same write.
  ScopedLock api(ApiLock());
  ScopedLock engine(EngineLock());
  api.Release();
  if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) {
    instance->PrintText(tag, function, file, line, level, text, length, &engine);
  }
}

namespace {

// Runs `action` on the instance of the handle, under ApiLock.
template <typename Action>
void WithInstance(std::int32_t handle, Action action) {
  ScopedLock api(ApiLock());
  if (LogOne* instance = LogOneRegistry::Get().FindByHandle(handle)) action(*instance);
}

}  // namespace

void LogOneFlush(std::int32_t handle) {
  WithInstance(handle, [](LogOne& instance) { instance.Flush(); });
}

void LogOneSetMaxFileSize(std::int32_t handle, std::int32_t kib) {
  WithInstance(handle, [kib](LogOne& instance) { instance.SetMaxFileSizeKB(kib); });
}

void LogOneSetLevel(std::int32_t handle, std::int32_t level) {
  WithInstance(handle, [level](LogOne& instance) { instance.SetLevel(level); });
}

LogOne* LogOneOpenByName(const char* name) {
  if (name == nullptr) return nullptr;
  auto created = std::make_unique<LogOneImpl>(name);
  ScopedLock lock(EngineLock());
  LogOneRegistry& registry = LogOneRegistry::Get();
  LogOne* instance = registry.FindByHandle(registry.Add(name, std::move(created)));
  if (instance != nullptr) instance->Enable();
  return instance;
}

void LogOneDisableByName(const char* name) {
  if (name == nullptr || name[0] == '\0' || !EngineAlive()) return;
  ScopedLock lock(EngineLock());
  std::int32_t handle = -1;
  if (LogOne* instance = LogOneRegistry::Get().FindByName(name, &handle)) instance->Disable();
}

void LogOneDisableRef(LogOne* const* reference) {
  ScopedLock lock(EngineLock());
  if (reference != nullptr && *reference != nullptr && EngineAlive()) (*reference)->Disable();
}

}  // namespace velmora::engine
