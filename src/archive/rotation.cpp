// SPDX-License-Identifier: MIT
// Rotation of a writer's live file: when it is due by size or by the clock,
// the names of one rotation, the directory's rotation lock, the move aside
// and the start of the archive thread.

#include "archive/rotation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "archive/durability.h"
#include "archive/live_file.h"
#include "archive/log_archives.h"
#include "archive/schedule.h"
#include "util/bounded.h"
#include "util/fixed_text.h"
#include "util/log_text.h"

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
bool IsOpen(const RotatingFile& log) { return log.OpenFile() != nullptr && log.OpenDirectory() != nullptr; }

bool IsDue(const RotatingFile& log) {
  if (!IsOpen(log)) return false;
  // The writer tells the size without OpenFileSize's three calls (it keeps
  // count of what it wrote); a negative size never rotates.
  const long size = log.CurrentSize();
  return size >= 0 && size >= log.MaxFileSize();
}

// True when the open file holds a line stamped before `boundary`, or one
// whose stamp cannot be read; false when it holds header lines only, or
// lines from the boundary on only (another writer rotated it and wrote
// there first). Lines follow each other in time, so the first line after
// the headers tells. Read from the start, a piece at a time.
bool HoldsLinesBefore(KovaFile* file, std::int64_t boundary) {
  constexpr std::size_t kHeaderLength = sizeof text::kHeaderStart - 1;
  char piece[4096];
  std::size_t held = 0;  // bytes of a line not yet ended, at the piece's start
  if (adapter::KOVA_Fseek(file, 0, SEEK_SET) != 0) return true;
  for (;;) {
    const long n = adapter::KOVA_Fread(file, piece + held, sizeof piece - held);
    if (n < 0) return true;  // cannot be told: the clock decides
    const std::size_t end = held + static_cast<std::size_t>(n);
    std::size_t start = 0;
    for (;;) {
      const void* lineEnd = std::memchr(piece + start, '\n', end - start);
      // The last line may have no end (yet); a header line is short, so a
      // piece full of one line is a message line.
      const bool last = lineEnd == nullptr && (n == 0 || (start == 0 && end == sizeof piece));
      if (lineEnd == nullptr && !last) break;
      const std::size_t length = lineEnd != nullptr
                                     ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - piece) - start
                                     : end - start;
      if (length == 0 && last) return false;
      const char* line = piece + start;
      if (length < kHeaderLength || std::memcmp(line, text::kHeaderStart, kHeaderLength) != 0) {
        const std::int64_t stamp = StampSecond(line, length);
        return stamp < 0 || stamp < boundary;
      }
      if (last) return false;
      start += length + 1;
    }
    if (n == 0) return false;
    held = end - start;
    std::memmove(piece, piece + start, held);
  }
}

// Whether the zone's rules bring the next boundary within the watch: the
// wall clock shows it close, or a change of the clock (daylight saving
// starting) jumps past it. The look by the zone's rules is taken at most
// once per second of the wall clock.
bool BoundaryNear(RotationState& state, const adapter::LocalTime& now, const RotationSchedule& schedule) {
  if (WallSecondsToNextBoundary(now, schedule) <= kBoundaryWatchSeconds) return true;
  const std::int64_t second = adapter::SecondNumber(now);
  if (state.lookedAheadAt != second) {
    state.lookedAheadAt = second;
    const adapter::LocalTime ahead = LocalTimeAfter(now, adapter::KOVA_GetTimezone(), kBoundaryWatchSeconds);
    state.boundaryAhead = LastBoundary(ahead, schedule);
  }
  return state.boundaryAhead > state.fileSince;
}

// The boundary of the time trigger that has passed since the open file's
// first line, or 0 when none has. Keeps the file's period and the watch
// before a boundary.
std::int64_t DueByClock(RotatingFile& log, const RotationSchedule& schedule, const adapter::LocalTime& now) {
  RotationState& state = log.Rotation();
  const std::int64_t second = adapter::SecondNumber(now);
  // Unknown, or later than now (the clock was set back): from now on.
  if (state.fileSince == 0 || state.fileSince > second) state.fileSince = second;
  // A boundary dealt with stays dealt with when the clock shows it again as
  // it falls back; a clock set back further than any daylight-saving shift
  // starts afresh.
  if (state.passedBoundary > second && WallSeconds(state.passedBoundary) - WallSeconds(second) > kClockSetBackSeconds) {
    state.passedBoundary = 0;
  }
  const std::int64_t boundary = LastBoundary(now, schedule);
  if (boundary > state.fileSince && boundary > state.passedBoundary) {
    if (HoldsLinesBefore(log.OpenFile(), boundary)) {
      state.boundaryNear = false;
      return boundary;
    }
    // Nothing from before the boundary in it: its lines count from now on.
    state.fileSince = second;
    state.passedBoundary = boundary;
  }
  state.boundaryNear = BoundaryNear(state, now, schedule);
  return 0;
}

// True when the live name no longer refers to the open file: another
// writer has rotated it (or someone moved it) since this one last looked.
// `open` receives what fstat tells of the open file.
bool MovedAway(const RotatingFile& log, adapter::FileInfo* open) {
  adapter::FileInfo named{};
  if (adapter::KOVA_Fstat(log.OpenFile(), open) != 0) return false;
  if (adapter::KOVA_StatAt(log.OpenDirectory(), log.FileName(), &named) != 0) return errno == ENOENT;
  return !adapter::SameFile(*open, named);
}

}  // namespace

void RotateIfDue(RotatingFile& log, const adapter::LocalTime* clock) {
  RotationState& state = log.Rotation();
  adapter::LocalTime now{};
  bool clockRead = false;
  if (clock != nullptr) {
    now = *clock;
    clockRead = true;
  }
  const char* fileName = log.FileName();
  const char* lastDot = std::strrchr(fileName, '.');
  const RotationSchedule schedule{log.RotateInterval(), log.RotateAt()};
  std::int64_t boundary = 0;  // the boundary a rotation by the clock is due for
  if (lastDot != nullptr && HasBoundaries(schedule) && IsOpen(log)) {
    if (!clockRead) adapter::GetLocalTime(&now);
    clockRead = true;
    boundary = DueByClock(log, schedule, now);
  } else {
    state.boundaryNear = false;
  }
  const bool byClock = boundary != 0;
  // Another writer may have rotated the file for this boundary already (and
  // be writing there): this one goes on in the new file, whose own lines
  // then tell whether it is due, rather than rotate it once more. Asked
  // before a put-off rotation waits, so that a writer that found the other
  // one rotating follows it at its next line.
  adapter::FileInfo open{};
  if (byClock && MovedAway(log, &open)) {
    state.passedBoundary = boundary;
    log.ReopenLiveFile(open);
    return;
  }
  if (state.postponedAt != 0) {
    if (!clockRead) adapter::GetLocalTime(&now);
    clockRead = true;
    // Put off in this very second: nothing has changed that could help.
    if (adapter::SecondNumber(now) == state.postponedAt) return;
    state.postponedAt = 0;
  }

  if (lastDot == nullptr) return;
  if (!byClock && !IsDue(log)) return;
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
  if (!lock.MayRotate()) {
    // Another writer rotates right now, most likely for the same boundary:
    // this one looks again at its next line whether it has moved the file.
    if (byClock) state.boundaryNear = true;
    return putOff();
  }
  adapter::FileInfo named{};
  if (adapter::KOVA_Fstat(file, &open) != 0) return putOff();
  if (adapter::KOVA_StatAt(dir, fileName, &named) != 0 || !adapter::SameFile(open, named)) {
    // Another writer has rotated this file (or someone moved it) since this
    // writer last looked: it goes on in the file under the name.
    if (byClock) state.passedBoundary = boundary;
    log.ReopenLiveFile(open);
    return;
  }
  // Due by the file's own size too; the writer's count may lag behind what
  // others appended, never run ahead of it unless someone cut the file.
  if (!byClock && static_cast<long>(open.size) < log.MaxFileSize()) return;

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
  job.maxAgeMinutes = log.MaxAgeMinutes();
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
  // Synced to disk: the move and the new live file's name are made durable
  // together, before any line goes into the new file, so that a line synced
  // there is found under the name after a power cut, and the old lines
  // under the rotated name.
  if (SyncsToDisk()) adapter::KOVA_SyncDirectory(dir);
  if (byClock) state.passedBoundary = boundary;
  lock.Release();
  StartArchiveThread(job, files);
}

void StartFilePeriod(RotationState& state, const adapter::FileInfo* joined, const adapter::LocalTime& now) {
  const std::int64_t second = adapter::SecondNumber(now);
  state.fileSince = second;
  if (joined == nullptr) return;
  adapter::LocalTime written{};
  adapter::LocalTimeOf(joined->modified, &written);
  const std::int64_t modified = adapter::SecondNumber(written);
  if (modified > 0 && modified < second) state.fileSince = modified;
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
