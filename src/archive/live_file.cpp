// SPDX-License-Identifier: MIT
// Opening a shared live file, and telling whether a writer's open file is
// still the one under the log's name.

#include "archive/live_file.h"

#include <cerrno>

namespace velmora::archive {

namespace {

using adapter::FileInfo;
using adapter::KovaFile;

// Opens lose a race only with another writer's rotation or creation at the
// same moment, so a few tries always settle it.
constexpr int kOpenAttempts = 4;
constexpr unsigned kNewFileMode = 0666;

}  // namespace

LiveOpen OpenLiveFile(adapter::KovaDirFd* dir, const char* name, const FileInfo* previous, KovaFile** file) {
  *file = nullptr;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool created = false;
    KovaFile* open = adapter::KOVA_OpenAt(dir, name, adapter::OpenHow::kAppend);
    if (open == nullptr) {
      if (errno != ENOENT) return LiveOpen::kFailed;
      // Created under a name nobody holds: an existing name — a file that
      // appeared meanwhile, a symlink, a dangling symlink — is never
      // written through.
      const unsigned mode = previous != nullptr ? (previous->mode & 0777) : kNewFileMode;
      open = adapter::KOVA_OpenAt(dir, name, adapter::OpenHow::kCreateAppend, mode);
      if (open == nullptr) {
        if (errno == EEXIST) continue;
        return LiveOpen::kFailed;
      }
      created = true;
      if (previous != nullptr) adapter::KOVA_CopyOwnerAndMode(open, previous);
    }
    // An exclusive lock is an archive thread's on a file that was rotated
    // between the open and now. A file system without such locks still
    // takes lines; its writers are only not seen by archive threads.
    if (adapter::KOVA_LockFile(open, adapter::FileLock::kShared) != 0 && errno == EAGAIN) {
      adapter::KOVA_Fclose(open);
      continue;
    }
    FileInfo opened{};
    FileInfo named{};
    if (adapter::KOVA_Fstat(open, &opened) == 0 && adapter::KOVA_StatAt(dir, name, &named) == 0 &&
        adapter::SameFile(opened, named)) {
      *file = open;
      return created ? LiveOpen::kCreated : LiveOpen::kJoined;
    }
    adapter::KOVA_Fclose(open);
  }
  errno = EAGAIN;
  return LiveOpen::kFailed;
}

bool DirectoryGone(adapter::KovaDirFd* dir, const char* directoryPath) {
  FileInfo held{};
  FileInfo atPath{};
  if (adapter::KOVA_StatDirectory(dir, &held) != 0) return false;  // nothing can be told
  if (held.links == 0) return true;
  if (adapter::KOVA_Stat(directoryPath, &atPath) != 0) return errno == ENOENT || errno == ENOTDIR;
  return !adapter::SameFile(held, atPath);
}

LiveState CheckLiveFile(adapter::KovaDirFd* dir, const char* directoryPath, const char* name, KovaFile* file,
                        FileInfo* info) {
  if (adapter::KOVA_Fstat(file, info) != 0) return LiveState::kCurrent;  // nothing can be told
  if (DirectoryGone(dir, directoryPath)) return LiveState::kDirectoryGone;
  FileInfo named{};
  if (adapter::KOVA_StatAt(dir, name, &named) != 0) {
    return errno == ENOENT ? LiveState::kMovedAway : LiveState::kCurrent;
  }
  return adapter::SameFile(named, *info) && info->links > 0 ? LiveState::kCurrent : LiveState::kMovedAway;
}

bool NameTaken(adapter::KovaDirFd* dir, const char* name) {
  FileInfo info{};
  return adapter::KOVA_StatAt(dir, name, &info) == 0 || errno != ENOENT;
}

bool RemoveIfStill(adapter::KovaDirFd* dir, const char* name, KovaFile* file) {
  FileInfo held{};
  FileInfo named{};
  if (adapter::KOVA_Fstat(file, &held) != 0 || adapter::KOVA_StatAt(dir, name, &named) != 0 ||
      !adapter::SameFile(held, named)) {
    return false;
  }
  return adapter::KOVA_UnlinkAt(dir, name) == 0;
}

}  // namespace velmora::archive
