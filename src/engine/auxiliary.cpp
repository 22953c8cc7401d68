// SPDX-License-Identifier: MIT
// The engine operations that nothing the library exports calls (auxiliary.h).

#include "engine/auxiliary.h"

#include <cstring>
#include <memory>

#include "engine/lock.h"
#include "engine/registry.h"
#include "util/fixed_text.h"

namespace velmora::engine {

namespace {

// Removes rotated files beside a given log path, passes a few calls straight to the adapter, and
// acts on registered log instances. Operations by handle run under ApiLock through WithInstance,
// while those by name or reference take EngineLock. The directory scan holds its handle in a
// unique_ptr with this deleter, so every way out of the scan closes it.
struct DirCloser {
  void operator()(adapter::KovaDir* dir) const { adapter::KOVA_CloseDir(dir); }
};

}  // namespace

// Splits the path into directory, name and stem: "logs/app.log" gives "logs", "app.log" and "app".
// An entry is removed when its name contains both the stem and "_old.log", wherever they stand in
// it.
void RemoveStaleRotatedFiles(const char* path) {
  if (path == nullptr) return;
  const char* separator = std::strrchr(path, '/');
  if (separator == nullptr) separator = std::strrchr(path, '\\');
  // A path with no separator, or with its only one at the very start, names no directory to scan,
  // so nothing is removed.
  if (separator == nullptr || separator == path) return;

  text::PathText directory;
  text::PathText name;
  if (!directory.Format("%.*s", static_cast<int>(separator - path), path) || !name.Assign(separator + 1)) return;
  const char* firstDot = std::strchr(name.c_str(), '.');
  // The stem ends at the first dot, so "app.1.log" gives "app". A name that begins with a dot
  // would give an empty stem, which every entry contains, so it ends here.
  if (firstDot == nullptr || firstDot == name.c_str()) return;
  text::PathText stem;
  if (!stem.Format("%.*s", static_cast<int>(firstDot - name.c_str()), name.c_str())) return;

  std::unique_ptr<adapter::KovaDir, DirCloser> dir(adapter::KOVA_OpenDir(directory.c_str()));
  if (dir == nullptr) return;
  adapter::KovaDirEntry entry{};
  adapter::KovaDirEntry* found = nullptr;
  while (adapter::KOVA_ReadDir_S(dir.get(), &entry, &found) == 0 && found != nullptr) {
    const char* entryName = found->name;
    if (entryName == nullptr || adapter::KOVA_StrStr(entryName, stem.c_str()) == nullptr ||
        adapter::KOVA_StrStr(entryName, "_old.log") == nullptr || adapter::KOVA_StrCmp(entryName, name.c_str()) == 0) {
      continue;
    }
    text::PathText stale;
    // An entry whose full path does not fit is skipped, and the result of a removal is not looked
    // at, so the scan goes on either way.
    if (stale.Format("%s/%s", directory.c_str(), entryName)) adapter::KOVA_Remove(stale.c_str());
  }
}

std::uint32_t CurrentLogSize(const archive::RotatingFile& log) {
  text::PathText path;
  if (!path.Format("%s%s", log.Directory(), log.FileName())) return 0;
  std::uint32_t size = 0;
  // Asks by path, so it measures the file now under the name; 0 means an empty file or a failed
  // query.
  return adapter::KOVA_GetFileSize(path.c_str(), &size) == 0 ? size : 0;
}

// Lower numbers pass: with a threshold of 3, levels up to 3 are enabled and 4 is not.
bool LevelEnabled(const LogOneImpl& log, std::int32_t level) { return level <= log.LevelThreshold(); }

adapter::KovaFile* OpenLogFile(const char* path, const char* mode) { return adapter::KOVA_Fopen(path, mode); }
int CloseLogFile(adapter::KovaFile* file) { return adapter::KOVA_Fclose(file); }
std::uint64_t ProcessId() { return adapter::CurrentProcessId(); }
std::uint64_t ThreadId() { return adapter::CurrentThreadId(); }

namespace {

// Runs `action` on the instance of the handle, under ApiLock.
template <typename Action>
void WithInstance(std::int32_t handle, Action action) {
  // Held across both the lookup and the action; a handle without an instance does nothing.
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
  // Built before EngineLock is taken, so the constructor runs outside it.
  auto created = std::make_unique<LogOneImpl>(name);
  ScopedLock lock(EngineLock());
  LogOneRegistry& registry = LogOneRegistry::Get();
  // The move gives up the local pointer, so the instance is fetched again through the handle that
  // Add returns.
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
  // The caller's pointer is read only once the lock is held, and a null at either level does
  // nothing.
  if (reference != nullptr && *reference != nullptr && EngineAlive()) (*reference)->Disable();
}

}  // namespace velmora::engine
