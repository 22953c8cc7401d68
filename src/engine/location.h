// SPDX-License-Identifier: MIT
// Where a log file lives: turns a configured file argument into the writer's
// directory (ending in "\\") and file name, creating missing directories on
// the way, with the "<cwd>\\Log\\MyLog.log" fallback. All areas are 260 bytes.

#ifndef VELMORA_ENGINE_LOCATION_H
#define VELMORA_ENGINE_LOCATION_H

#include <cstddef>

namespace velmora::engine {

inline constexpr const char* kFallbackFileName = "MyLog.log";

// Fills logDirectory and fileName (260 bytes each) from the argument. Both
// stay empty when the argument gives no place that fits: a relative
// directory too long once joined to the current one, or a fallback folder
// that does not fit.
void ResolveLocation(const char* argument, char* logDirectory, char* fileName);

// Splits a path into its directory and its last component; either output may
// be null. A path without any separator takes the executable's directory.
void SplitPath(const char* path, char* directoryOut, char* nameOut);

// Joins a relative directory to the current one, handling "." and "..". The
// executable's directory, which SplitPath gives a bare name, stands for the
// current directory itself.
void NormalizeRelativeDirectory(const char* relative, const char* current, char* out);

// The fallback location under `base` (the current directory, in resolution):
// directory = base + "\\Log\\" (created), name = "MyLog.log". Stops when a
// text does not fit.
void UseFallbackLocation(const char* base, char* directory, char* name);

// What KOVA_Access(path, 0) tells about a path.
enum class PathState {
  kExists,
  kMissing,  // not there (ENOENT)
  kUnknown,  // the test failed otherwise (no search permission above it, say); errno tells why
};
PathState PathExists(const char* path);

// True when every directory on the path exists or was created, top down.
bool MakeDirectories(const char* path);

// True when KOVA_MkDir made the directory, or failed because a directory is
// there already (made by another process in the same moment, say).
bool MakeDirectory(const char* path);

// Every "/" becomes "\\", in place.
void ToBackslashes(char* path);

// The executable's directory, without a final separator.
void ModuleDirectory(char* output, std::size_t size);

}  // namespace velmora::engine

#endif
