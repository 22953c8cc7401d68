// SPDX-License-Identifier: MIT
// Engine operations that nothing the library exports calls. The engine's
// interface holds them for other users of the engine inside a product: the
// facade reaches only LogOneCreate, LogOnePrint, LogOneWrite and LogOneDestroy
// (registry.h). They are kept working, and tested, like the rest; none of
// them takes a lock unless it says so.
//
// Operations of the same kind that stay beside the code they share:
// - registry.h: LogOneRegistry::RemoveByName (the registry's own walk);
// - log_one_impl.h: LogOneImpl::CompactTimeStamp, beside LocalTimeStamp;
// - trace.h: tracing and the wide-text conversion steps, whose lines the
//   writer's Trace, WPrintf and VWPrintf form (log_one_impl.h);
// - archive/archive.h: the stand-alone steps of an archive run (CreateZipFlow
//   to FileSizeOrMax); archive/rotation.h: OpenFileSize; archive/
//   log_archives.h: PruneArchives.

#ifndef VELMORA_ENGINE_AUXILIARY_H
#define VELMORA_ENGINE_AUXILIARY_H

#include <cstdint>

#include "adapter/adapter.h"
#include "archive/rotation.h"
#include "engine/log_one.h"
#include "engine/log_one_impl.h"

namespace velmora::engine {

// Removes every rotated file ("_old.log") in the log's directory whose name
// contains the log's name up to its first "."; the log file itself and zip
// archives stay. The path may use "\\" or "/"; a "/" anywhere wins. Unlike
// pruning, it counts nothing and keeps no rotation.
void RemoveStaleRotatedFiles(const char* path);

// The size of the writer's live file (directory + file name); 0 on failure.
std::uint32_t CurrentLogSize(const archive::RotatingFile& log);

// True when a message of `level` passes the writer's threshold, the test the
// line writer makes.
bool LevelEnabled(const LogOneImpl& log, std::int32_t level);

// Pass-throughs to the adapter; they add nothing to the calls they make.
adapter::KovaFile* OpenLogFile(const char* path, const char* mode);
int CloseLogFile(adapter::KovaFile* file);
std::uint64_t ProcessId();
std::uint64_t ThreadId();

// Handle functions beside the four the facade uses; each takes ApiLock and
// does nothing for a handle without instance.
void LogOneFlush(std::int32_t handle);
// Passes the size on unchanged, 0 and negative values included.
void LogOneSetMaxFileSize(std::int32_t handle, std::int32_t kib);
void LogOneSetLevel(std::int32_t handle, std::int32_t level);

// By name and by reference; these take EngineLock only.
// The instance for the name, created and registered if missing, enabled.
LogOne* LogOneOpenByName(const char* name);
// Pauses the instance registered under the name; it keeps its file and handle.
void LogOneDisableByName(const char* name);
// Pauses the instance the caller's variable holds; the registry is not consulted.
void LogOneDisableRef(LogOne* const* reference);

}  // namespace velmora::engine

#endif
