// SPDX-License-Identifier: MIT
// Opening a shared live file, and telling whether a writer's open file is
// still the one under the log's name.

#include "archive/live_file.h"

#include <cerrno>
#include <cstdint>

namespace velmora::archive {

namespace {

using adapter::FileInfo;
using adapter::KovaFile;

// Opens lose a race only with another writer's rotation or creation at the
// same moment, so a few tries always settle it.
constexpr int kOpenAttempts = 4;
constexpr unsigned kNewFileMode = 0666;

// A new live file with its header, owner, mode and shared lock, linked in
// under the name only then. Null when the name is taken by now (errno
// EEXIST) or the file could not be made.
KovaFile* CreateWithHeader(adapter::KovaDirFd* dir, const char* name, const FileInfo* previous, const char* header,
                           std::size_t headerLength) {
  const unsigned mode = previous != nullptr ? (previous->mode & 0777) : kNewFileMode;
  KovaFile* made = adapter::KOVA_OpenAt(dir, name, adapter::OpenHow::kUnnamed, mode);
  if (made == nullptr) return nullptr;
  const auto fail = [made] {
    const int error = errno;
    adapter::KOVA_Fclose(made);
    errno = error;
    return nullptr;
  };
  if (previous != nullptr) adapter::KOVA_CopyOwnerAndMode(made, previous);
  if (headerLength > 0 && adapter::KOVA_Fwrite(made, header, headerLength) != static_cast<long>(headerLength)) {
    return fail();
  }
  // Nobody else can have this file open yet; the lock is only there for
  // the archive threads that see it once it has its name.
  adapter::KOVA_LockFile(made, adapter::FileLock::kShared);
  // Linked under a name nobody holds: an existing name — a file that
  // appeared meanwhile, a symlink, a dangling symlink — is never written
  // through.
  if (adapter::KOVA_LinkAt(made, dir, name) != 0) return fail();
  return made;
}

}  // namespace

bool IsSharedDirectory(adapter::KovaDirFd* dir) {
  FileInfo info{};
  constexpr std::uint32_t kOtherWrite = 0002;
  constexpr std::uint32_t kSticky = 01000;
  return adapter::KOVA_StatDirectory(dir, &info) == 0 && (info.mode & (kOtherWrite | kSticky)) != 0;
}

bool IsOwnFile(const FileInfo& file, bool sharedDirectory) {
  if (file.kind != FileInfo::kRegular || file.links != 1) return false;
  return !sharedDirectory || file.owner == adapter::EffectiveUserId();
}

LiveOpen OpenLiveFile(adapter::KovaDirFd* dir, const char* name, const FileInfo* previous, const char* header,
                      std::size_t headerLength, KovaFile** file) {
  *file = nullptr;
  if (header == nullptr) headerLength = 0;
  const bool shared = IsSharedDirectory(dir);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    bool created = false;
    KovaFile* open = adapter::KOVA_OpenAt(dir, name, adapter::OpenHow::kAppend);
    if (open == nullptr) {
      if (errno != ENOENT) return LiveOpen::kFailed;
      open = CreateWithHeader(dir, name, previous, header, headerLength);
      if (open == nullptr) {
        if (errno == EEXIST) continue;
        return LiveOpen::kFailed;
      }
      created = true;
    } else if (FileInfo found{}; adapter::KOVA_Fstat(open, &found) != 0 || !IsOwnFile(found, shared)) {
      // Someone else's file, in a directory anyone can write: the name is
      // taken, and the file is not written to.
      adapter::KOVA_Fclose(open);
      errno = EEXIST;
      return LiveOpen::kFailed;
    } else if (adapter::KOVA_LockFile(open, adapter::FileLock::kShared) != 0 && errno == EAGAIN) {
      // An exclusive lock is an archive thread's on a file that was rotated
      // between the open and now. A file system without such locks still
      // takes lines; its writers are only not seen by archive threads.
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
