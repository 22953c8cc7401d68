// SPDX-License-Identifier: MIT
// The registry of writer instances and the four handle functions over it
// that the facade calls (the others are in auxiliary.h). A handle names one
// instance; handles are issued 1, 2, 3, ... and never reused, and one file
// name always maps to one instance.

#ifndef VELMORA_ENGINE_REGISTRY_H
#define VELMORA_ENGINE_REGISTRY_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/log_one.h"

namespace velmora::engine {

// The creation record of a writer instance.
struct LogOneConfig {
  const char* path;          // the log file, also the registry key
  std::int32_t maxSize;      // KiB; applied when greater than 0
  std::int32_t backupCount;  // applied when greater than 0
  std::int32_t level;        // always applied
  std::int32_t reserved;     // 0; not read
};

// One registered instance; the registry owns it and what it points to.
struct LogOneEntry {
  std::int32_t handle;
  LogOneEntry* next;
  std::unique_ptr<LogOne> instance;
  std::unique_ptr<char[]> name;
};

// A singly linked list of entries in creation order. Each operation holds
// EngineLock for its own duration.
class LogOneRegistry {
 public:
  LogOneRegistry();
  LogOneRegistry(const LogOneRegistry&) = delete;
  LogOneRegistry& operator=(const LogOneRegistry&) = delete;

  // The one registry; waits while another thread holds EngineLock.
  static LogOneRegistry& Get();

  // Registers the instance under the name and returns its handle. When the
  // name is registered already, the given instance is deleted and the
  // existing handle returned.
  std::int32_t Add(const char* name, std::unique_ptr<LogOne> instance);
  LogOne* FindByHandle(std::int32_t handle);
  // The same for a caller that holds EngineLock already: it takes the lock
  // no further time, which on the line path would change the lock's cache
  // line twice more while other threads wait on it.
  LogOne* FindByHandleLocked(std::int32_t handle) const;
  // The instance registered under the name, its handle in `handle`; or null
  // with -1 stored.
  LogOne* FindByName(const char* name, std::int32_t* handle);
  void RemoveByHandle(std::int32_t handle);
  void RemoveInstance(LogOne* instance);
  void RemoveByName(const char* name);
  // At unload: clears EngineAlive and destroys every entry, closing the
  // files. The registry itself is never destroyed. The caller holds no
  // EngineLock (see RemoveInstance).
  void TearDown();

 private:
  // Unlinks the first entry that `matches` accepts; returns it, or null.
  template <typename Match>
  LogOneEntry* Unlink(Match matches);
  static void Destroy(LogOneEntry* entry);

  LogOneEntry* head_ = nullptr;
  std::int32_t lastHandle_ = 0;
};

// Creates or finds the instance for the record's path, applies its limits and
// returns the handle; 0 for a null record or path.
std::int32_t LogOneCreate(const LogOneConfig* config);
// Deletes the instance of the handle, if there is one.
void LogOneDestroy(std::int32_t handle);
// One message through the instance of the handle. False when it was not
// written for its length alone (its level is written, but the formatted
// message does not fit one line); true otherwise, written or not.
bool LogOnePrint(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* format, std::va_list args) __attribute__((format(printf, 7, 0)));
// One message whose text is given with its length: `length` bytes of `text`
// become the message part of the line as they stand.
void LogOneWrite(std::int32_t handle, const char* tag, int level, const char* function, const char* file, int line,
                 const char* text, std::size_t length);
// The path of the file the instance of the handle writes to now (or opens at
// its next line), as the operating system names it: the writer's directory
// and file name, each fallback of location resolution and of the open
// included, through adapter::ToNativePath. Empty, with false returned, when
// the handle names no instance, the instance has no place to write, or the
// path does not fit `size` (adapter::kNativePathSize always fits).
bool LogOneFilePath(std::int32_t handle, char* out, std::size_t size);

// What the run-time settings give one writer, every field applied: the
// threshold as SetLevel takes it, the size limit in KiB (greater than 0), the
// backup count (greater than 0), the time trigger of rotation (interval 0:
// by size only) and the age limit of archives (0: none).
struct LogOneSettings {
  std::int32_t level;
  std::int32_t maxSizeKb;
  std::int32_t backupCount;
  std::int32_t rotateIntervalMinutes;
  std::int32_t rotateAtMinute;
  std::int64_t maxAgeMinutes;
};

// Applies the settings to the instance of the handle, if there is one.
void LogOneApplySettings(std::int32_t handle, const LogOneSettings& settings);
// A line of the library's own through the instance of the handle (see
// LogOne::PrintNote): written at `level` whatever the threshold, unless the
// log is off.
void LogOneNote(std::int32_t handle, int level, const char* text, std::size_t length);

// A check to run about once a second while lines are written: after a line
// of LogOneWrite or LogOnePrint, in the thread that wrote it, holding none of
// the engine's locks; one thread at a time, and never from inside itself.
// Null removes it. A line costs one relaxed load more, with or without one.
void SetPeriodicCheck(void (*check)());
// Called by a writer's once-a-second look at its file, with the monotonic
// second it looked in: the periodic check runs after the next line.
void PeriodicCheckDue(std::int64_t monotonicSecond);

}  // namespace velmora::engine

#endif
