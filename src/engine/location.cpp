// SPDX-License-Identifier: MIT
// Where a log file lives: a file argument resolved into directory and file
// name, missing directories made, the fallback location.

#include "engine/location.h"

#include <cerrno>
#include <cstring>

#include "adapter/adapter.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::engine {
namespace {

using text::kPathSize;
using text::PathText;

constexpr char kSeparator = '\\';
constexpr unsigned kDirectoryMode = 0755;
// One byte more than a path area, so a full-length path still takes a final
// separator.
constexpr std::size_t kWorkSize = kPathSize + 1;

bool EndsInSeparator(const char* text) {
  const std::size_t n = std::strlen(text);
  return n > 0 && text[n - 1] == kSeparator;
}

// Appends a separator and `component` to a directory. A directory that ends in
// a separator already (a root: "\\" here, "C:\\" on a drive) takes no second
// one, because the root "\\" followed by "\\logs" would read as the network
// path "\\\\logs".
bool AppendComponent(char* directory, std::size_t size, const char* component) {
  if (!EndsInSeparator(directory) && text::AppendBounded(directory, size, "\\") < 0) return false;
  return text::AppendBounded(directory, size, component) >= 0;
}

// `current` followed by a separator and `component`, written to `out` only when
// it fits.
void PlaceUnderCurrent(const char* current, const char* component, char* out) {
  PathText result;
  if (!result.Assign(current) || !AppendComponent(result.data(), kPathSize, component)) return;
  text::CopyBounded(out, kPathSize, result.c_str());
}

// The current directory, or the empty text when it cannot be read.
void ReadCurrentDirectory(PathText& current) {
  std::memset(current.data(), 0, kPathSize);
  if (adapter::KOVA_GetCwd(current.data(), kPathSize) != 0) current.Clear();
}

// A drive letter has no meaning on Linux, so a leading "/" marks an absolute
// path here and takes the same rule as an argument with a drive.
bool IsAbsolute(const char* argument) { return std::strchr(argument, ':') != nullptr || argument[0] == '/'; }

bool IsNetworkPath(const char* argument) { return argument[0] == kSeparator && argument[1] == kSeparator; }

// For making directories, one under a regular file (ENOTDIR) is as missing as
// one that is not there: making it fails. Read right after PathExists.
bool IsAbsent(PathState state) {
  return state == PathState::kMissing || (state == PathState::kUnknown && errno == ENOTDIR);
}

// True when `relative` is what SplitPath gives a bare file name: the
// executable's directory with a final separator. On a drive system that
// directory is recognised by its ":"; here it never has one, so it is compared
// with the executable's directory itself.
bool IsModuleDirectory(const char* relative) {
  PathText module;
  ModuleDirectory(module.data(), kPathSize);
  if (!module.Append("\\")) return false;
  return std::strcmp(relative, module.c_str()) == 0;
}

}  // namespace

// Whether the folder could be created is left to the open step, which falls
// back in its turn.
void UseFallbackLocation(const char* base, char* directory, char* name) {
  if (base == nullptr || directory == nullptr || name == nullptr) return;
  if (text::CopyBounded(directory, kPathSize, base) < 0) return;
  if (!AppendComponent(directory, kPathSize, "Log\\")) return;
  MakeDirectory(directory);
  text::CopyBounded(name, kPathSize, kFallbackFileName);
}

void ResolveLocation(const char* argument, char* logDirectory, char* fileName) {
  if (argument == nullptr || logDirectory == nullptr || fileName == nullptr) return;
  PathText current;
  ReadCurrentDirectory(current);
  PathText work;
  if (!work.Assign(argument)) return;

  if (IsAbsolute(argument)) {
    ToBackslashes(work.data());
    char* last = std::strrchr(work.data(), kSeparator);
    if (last == nullptr) return;
    if (text::CopyBounded(fileName, kPathSize, last + 1) < 0) return;
    *last = '\0';
    if (text::CopyBounded(logDirectory, kPathSize, work.c_str()) < 0) return;
  } else if (IsNetworkPath(argument)) {
    // "/" stays an ordinary character here.
    char* last = std::strrchr(work.data(), kSeparator);
    if (last == work.data() + 1 || last[1] == '\0') return;  // only a server, or nothing after the separator
    if (text::CopyBounded(fileName, kPathSize, last + 1) < 0) return;
    *last = '\0';
    if (text::CopyBounded(logDirectory, kPathSize, work.c_str()) < 0) return;
  } else {
    PathText part;
    std::memset(part.data(), 0, kPathSize);
    SplitPath(argument, part.data(), fileName);
    NormalizeRelativeDirectory(part.c_str(), current.c_str(), logDirectory);
    // Joined to the current directory it did not fit: no location, rather
    // than the empty directory, which would read as the root.
    if (logDirectory[0] == '\0') {
      fileName[0] = '\0';
      return;
    }
  }

  if (!MakeDirectories(logDirectory)) {
    UseFallbackLocation(current.c_str(), logDirectory, fileName);
    if (logDirectory[0] == '\0') {  // the fallback folder did not fit either
      fileName[0] = '\0';
      return;
    }
  }
  if (!EndsInSeparator(logDirectory)) text::AppendBounded(logDirectory, kPathSize, "\\");
}

void SplitPath(const char* path, char* directoryOut, char* nameOut) {
  if (path == nullptr) return;
  PathText copy;
  if (!copy.Assign(path)) return;

  if (directoryOut != nullptr && std::strpbrk(copy.c_str(), "\\/") == nullptr) {
    // A bare name: NormalizeRelativeDirectory turns this directory into the
    // current one.
    ModuleDirectory(directoryOut, kPathSize);
    if (text::AppendBounded(directoryOut, kPathSize, "\\") < 0) return;
    if (nameOut != nullptr) text::CopyBounded(nameOut, kPathSize, copy.c_str());
    return;
  }

  ToBackslashes(copy.data());
  char* last = std::strrchr(copy.data(), kSeparator);
  if (last == nullptr) {
    if (nameOut != nullptr) text::CopyBounded(nameOut, kPathSize, copy.c_str());
    return;
  }
  if (nameOut != nullptr && text::CopyBounded(nameOut, kPathSize, last + 1) < 0) return;
  *last = '\0';
  if (directoryOut != nullptr) text::CopyBounded(directoryOut, kPathSize, copy.c_str());
}

void NormalizeRelativeDirectory(const char* relative, const char* current, char* out) {
  if (relative == nullptr || current == nullptr || out == nullptr) return;
  PathText tokens;
  PathText base;
  if (!tokens.Assign(relative) || !base.Assign(current)) return;

  if (std::strchr(relative, ':') != nullptr || IsModuleDirectory(relative)) {
    PlaceUnderCurrent(current, "", out);
    return;
  }

  char* next = tokens.data();
  while (*next != '\0') {
    if (*next == kSeparator) {
      ++next;
      continue;
    }
    char* token = next;
    while (*next != '\0' && *next != kSeparator) ++next;
    if (*next != '\0') *next++ = '\0';

    if (std::strcmp(token, "..") == 0) {
      // A base without a separator has no parent left. That covers the empty
      // base and a bare drive such as "C:"; a two-character folder such as
      // "\\a" is an ordinary folder whose parent is the root.
      char* last = std::strrchr(base.data(), kSeparator);
      if (last == nullptr) {
        PlaceUnderCurrent(current, "Log\\", out);
        return;
      }
      *last = '\0';
    } else if (std::strcmp(token, ".") != 0) {
      if (!AppendComponent(base.data(), kPathSize, token)) return;
    }
  }

  if (!AppendComponent(base.data(), kPathSize, "")) return;
  text::CopyBounded(out, kPathSize, base.c_str());
}

PathState PathExists(const char* path) {
  errno = 0;
  if (adapter::KOVA_Access(path, 0) == 0) return PathState::kExists;
  return errno == ENOENT ? PathState::kMissing : PathState::kUnknown;
}

bool MakeDirectories(const char* path) {
  if (path == nullptr) return false;
  text::FixedText<kWorkSize> work;
  if (!work.Assign(path)) return false;
  ToBackslashes(work.data());

  const PathState whole = PathExists(work.c_str());
  if (whole == PathState::kExists) return true;
  bool missing = IsAbsent(whole);

  if (!EndsInSeparator(work.c_str()) && !work.Append("\\")) return false;

  char* text = work.data();
  char* scan = text + 1;
  if (IsNetworkPath(text)) {
    // The server part "\\\\server\\" is no directory: start after it.
    char* serverEnd = std::strchr(text + 2, kSeparator);
    if (serverEnd == nullptr) return false;
    scan = serverEnd + 1;
  }

  // Top down: each prefix that ends at a separator names one directory.
  for (char* sep = std::strchr(scan, kSeparator); sep != nullptr; sep = std::strchr(sep + 1, kSeparator)) {
    *sep = '\0';
    const PathState state = PathExists(text);
    if (state != PathState::kExists) {
      // A directory that cannot be tested (no search permission, say) is left
      // alone until one above it was found missing.
      const bool absent = IsAbsent(state);
      if (absent) missing = true;
      if ((absent || missing) && !MakeDirectory(text)) return false;
    }
    *sep = kSeparator;
  }
  return true;
}

bool MakeDirectory(const char* path) {
  if (path == nullptr) return false;
  if (adapter::KOVA_MkDir(path, kDirectoryMode) != -1) return true;
  // Made by someone else in the meantime (another process starting on the
  // same directory): what counts is that a directory is there now.
  adapter::FileInfo made{};
  return errno == EEXIST && adapter::KOVA_Stat(path, &made) == 0 && made.kind == adapter::FileInfo::kDirectory;
}

// The engine's own rule for configured paths; the mapping to native paths is
// the adapter's.
void ToBackslashes(char* path) {
  if (path == nullptr) return;
  for (char* p = path; *p != '\0'; ++p) {
    if (*p == '/') *p = kSeparator;
  }
}

void ModuleDirectory(char* output, std::size_t size) {
  if (output == nullptr || size == 0) return;
  if (adapter::ModuleFileName(output, size) != 0) {
    output[0] = '\0';
    return;
  }
  char* last = std::strrchr(output, kSeparator);
  if (last != nullptr) {
    *last = '\0';
  } else {
    output[0] = '\0';
  }
}

}  // namespace velmora::engine
