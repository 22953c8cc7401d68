// SPDX-License-Identifier: MIT
// Size-based rotation of a writer's live file: the names of one rotation, the
// directory's rotation lock, the move aside and the start of the archive thread.

#include "archive/rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "archive/live_file.h"
#include "archive/log_archives.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::archive {

namespace {

using adapter::KovaFile;
using text::PathText;

constexpr std::size_t kStampSize = 64;

// Every name of one rotation, formed from one reading of the clock.
struct RotationNames {
  PathText prefix;       // base + "_"
  PathText rotated;      // directory + base + "_" + stamp + "_old.log"
  PathText zip;          // directory + prefix + stamp + ".zip"
  PathText entry;        // fileName + "_" + stamp + ".log"
  PathText rotatedName;  // the rotated file's name in the directory
  PathText zipName;      // the archive's name in the directory
  PathText rotation;     // base + "_" + stamp: what both names share
};

bool FormNames(const char* directory, const char* fileName, const char* lastDot, const adapter::LocalTime& now,
               RotationNames* names) {
  PathText base;
  if (!base.Format("%.*s", static_cast<int>(lastDot - fileName), fileName)) return false;
  char stamp[kStampSize];
  if (text::FormatBounded(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", now.year, now.month, now.day, now.hour,
                          now.minute, now.second) < 0) {
    return false;
  }
  return names->prefix.Format("%s_", base.c_str()) &&
         names->rotated.Format("%s%s_%s_%s", directory, base.c_str(), stamp, "old.log") &&
         names->zip.Format("%s%s%s%s", directory, names->prefix.c_str(), stamp, ".zip") &&
         names->entry.Format("%s_%s%s", fileName, stamp, ".log") &&
         names->rotatedName.Format("%s_%s_%s", base.c_str(), stamp, "old.log") &&
         names->zipName.Format("%s%s%s", names->prefix.c_str(), stamp, ".zip") &&
         names->rotation.Format("%s%s", names->prefix.c_str(), stamp);
}

// The directory's rotation lock for one rotation, taken without waiting. It
// is held through a descriptor of its own: the writer may close its
// directory meanwhile (when it finds it gone while it reopens its file).
class RotationLock {
 public:
  RotationLock(adapter::KovaDirFd* dir, RotationState& state) : dir_(adapter::KOVA_DupDirectory(dir)) {
    if (dir_ == nullptr) return;  // no descriptor left: put off, as any rotation that cannot be done
    held_ = adapter::KOVA_LockDirectory(dir_, true) == 0;
    if (held_ || errno != EWOULDBLOCK) {
      // Taken, or a file system without such locks: rotations there are
      // only as safe as an unguarded rename.
      state.lockBusySince = 0;
      mayRotate_ = true;
      return;
    }
    // Another writer rotates right now; it has moved the file aside by the
    // time this writer looks again. A writer stopped while it held the lock
    // (SIGSTOP) holds it for as long as it stays stopped, so after a few
    // seconds the others rotate without it. Nothing is lost when two writers
    // then rotate one file: each moves a whole file aside under a name of
    // its own, and an archive thread waits for every writer of its file.
    const std::int64_t now = adapter::MonotonicSeconds();
    if (state.lockBusySince == 0) state.lockBusySince = now;
    mayRotate_ = now - state.lockBusySince >= kStalledLockSeconds;
  }
  ~RotationLock() { Release(); }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;

  bool MayRotate() const { return mayRotate_; }
  void Release() {
    if (held_) adapter::KOVA_LockDirectory(dir_, false);
    held_ = false;
    if (dir_ != nullptr) adapter::KOVA_CloseDirectory(dir_);
    dir_ = nullptr;
  }

 private:
  adapter::KovaDirFd* dir_;
  bool held_ = false;
  bool mayRotate_ = false;
};

// Only an open file rotates: the writer opens a closed one instead.
bool IsDue(const RotatingFile& log) {
  if (log.OpenFile() == nullptr || log.OpenDirectory() == nullptr) return false;
  // The writer tells the size without OpenFileSize's three calls (it keeps
  // count of what it wrote); a negative size never rotates.
  const long size = log.CurrentSize();
  return size >= 0 && size >= log.MaxFileSize();
}

}  // namespace

void RotateIfDue(RotatingFile& log) {
  RotationState& state = log.Rotation();
  adapter::LocalTime now{};
  bool clockRead = false;
  if (state.postponedAt != 0) {
    adapter::GetLocalTime(&now);
    clockRead = true;
    // Put off in this very second: nothing has changed that could help.
    if (adapter::SecondNumber(now) == state.postponedAt) return;
    state.postponedAt = 0;
  }

  const char* fileName = log.FileName();
  const char* lastDot = std::strrchr(fileName, '.');
  if (lastDot == nullptr) return;
  if (!IsDue(log)) return;
  KovaFile* const file = log.OpenFile();
  adapter::KovaDirFd* const dir = log.OpenDirectory();
  if (!clockRead) adapter::GetLocalTime(&now);
  const std::int64_t second = adapter::SecondNumber(now);
  const auto putOff = [&state, second] { state.postponedAt = second; };

  const char* directory = log.Directory();
  RotationNames names;
  if (!FormNames(directory, fileName, lastDot, now, &names)) return putOff();
  // A second rotation within one second would get the names of the first;
  // it waits for the next second instead. So does a rotation that finds
  // anything at all under one of its names.
  if (NameTaken(dir, names.rotatedName.c_str()) || NameTaken(dir, names.zipName.c_str())) return putOff();

  RotationLock lock(dir, state);
  if (!lock.MayRotate()) return putOff();
  adapter::FileInfo open{};
  adapter::FileInfo named{};
  if (adapter::KOVA_Fstat(file, &open) != 0) return putOff();
  if (adapter::KOVA_StatAt(dir, fileName, &named) != 0 || !adapter::SameFile(open, named)) {
    // Another writer has rotated this file (or someone moved it) since this
    // writer last looked: it goes on in the file under the name.
    log.ReopenLiveFile(open);
    return;
  }
  // Due by the file's own size too; the writer's count may lag behind what
  // others appended, never run ahead of it unless someone cut the file.
  if (static_cast<long>(open.size) < log.MaxFileSize()) return;

  // Room for the new archive first, so that no more than the backup count
  // of them are there at any moment.
  MakeRoomForOneMore(dir, directory, names.prefix.c_str(), log.BackupCount());
  if (adapter::KOVA_RenameAt(dir, fileName, names.rotatedName.c_str()) != 0) return putOff();
  // Without the lock another writer may have put a file of its own under
  // the name between the check and the rename; that file then stays as it
  // was moved, a rotated file nobody archives, and its writers move on.
  adapter::FileInfo moved{};
  const bool movedAny = adapter::KOVA_StatAt(dir, names.rotatedName.c_str(), &moved) == 0;
  const bool movedOwn = movedAny && adapter::SameFile(moved, open);
  if (movedAny) CountNewRotation(directory, names.prefix.c_str(), names.rotation.c_str(), moved);

  ArchiveJob job{};
  text::CopyBounded(job.logPath, sizeof job.logPath, names.rotated.c_str());
  text::CopyBounded(job.zipPath, sizeof job.zipPath, names.zip.c_str());
  text::CopyBounded(job.entryName, sizeof job.entryName, names.entry.c_str());
  job.level = kArchiveLevel;
  // The archive thread lists the log's archives after its run (the
  // directory may be large, and nothing on the logging path waits for that)
  // and prunes what the room made above did not cover.
  text::CopyBounded(job.logDirectory, sizeof job.logDirectory, directory);
  text::CopyBounded(job.logName, sizeof job.logName, fileName);
  job.backupCount = log.BackupCount();
  log.RecordPendingArchive(job);
  // The archive thread reads the rotated file through a descriptor of its
  // own, which also keeps this writer's shared lock on it until the thread
  // is done: another writer's archive thread never takes the file for
  // abandoned while this one works on it.
  ArchiveFiles files{};
  if (movedOwn) {
    files.rotated = adapter::KOVA_Dup(file);
    files.directory = adapter::KOVA_DupDirectory(dir);
    // No descriptor left for the archive run (the process is at its limit):
    // the note goes through the writer's own, which is still open.
    if (files.rotated == nullptr || files.directory == nullptr) NoteArchiveNotStarted(file);
  }
  log.CloseFile();
  log.ReopenLiveFile(open);
  lock.Release();
  StartArchiveThread(job, files);
}

long OpenFileSize(KovaFile* file) {
  adapter::KOVA_Fseek(file, 0, SEEK_END);
  const long size = adapter::KOVA_Ftell(file);
  adapter::KOVA_Fseek(file, 0, SEEK_SET);
  return size;
}

bool IsArchiveName(const char* name, const char* prefix) {
  if (name == nullptr || prefix == nullptr) return false;
  return adapter::KOVA_StrStr(name, prefix) != nullptr &&
         (adapter::KOVA_StrStr(name, ".zip") != nullptr || adapter::KOVA_StrStr(name, "_old.log") != nullptr);
}

}  // namespace velmora::archive
