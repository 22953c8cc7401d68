// SPDX-License-Identifier: MIT
// Rotation of one log file, by size and by the clock: the live file moves
// aside under a time-stamped name, the archive thread zips it, and the
// archives of the log stay bounded in number and, when asked, in age.

#ifndef VELMORA_ARCHIVE_ROTATION_H
#define VELMORA_ARCHIVE_ROTATION_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "adapter/adapter.h"
#include "util/fixed_text.h"

namespace velmora::archive {

inline constexpr std::size_t kNameSize = 260;

// The inputs of one archive run, copied when the thread starts, so that a
// later rotation or the writer's deletion cannot change them.
struct ArchiveJob {
  char logPath[kNameSize];    // the rotated file, ending in "_old.log"
  char zipPath[kNameSize];    // the archive to create
  char entryName[kNameSize];  // the entry inside the archive
  std::int32_t level;         // deflate level; 0 stores
  // The log the rotated file comes from, whose archives the thread tends
  // afterwards (log_archives.h): its directory (ending in "\\"), its file
  // name (empty: nothing to tend) and its backup count.
  char logDirectory[kNameSize];
  char logName[kNameSize];
  std::int32_t backupCount;
  // Archives older than this many minutes go too; 0: none by age.
  std::int64_t maxAgeMinutes;
};

// What rotation keeps between messages, in the writer; read and written
// under the writer's lock.
struct RotationState {
  // The second (as YYYYMMDDhhmmss) in which a due rotation was put off, or 0.
  std::int64_t postponedAt = 0;
  // The monotonic second since which the directory's rotation lock has been
  // found held by someone else, or 0.
  std::int64_t lockBusySince = 0;

  // The time trigger. The local time (YYYYMMDDhhmmss) since which the open
  // file holds lines: the first boundary after it makes the rotation due. 0
  // when not known, which the next look with a time trigger takes for now.
  std::int64_t fileSince = 0;
  // Set while a boundary is less than kBoundaryWatchSeconds ahead, or
  // passed while another writer rotates: the writer looks before every
  // line (FileStepsDue) rather than once a second, so that no line stamped
  // from the boundary on goes into the file before it.
  bool boundaryNear = false;
  // The last boundary this writer rotated for, or found dealt with (by
  // another writer's rotation, or nothing from before it in the file): when
  // the clock falls back and shows it again, it rotates nothing.
  std::int64_t passedBoundary = 0;
  // The second (YYYYMMDDhhmmss) of the last look ahead by the zone's rules,
  // and the boundary it found, so that looking at every line costs no
  // conversion of the time more than once a second.
  std::int64_t lookedAheadAt = 0;
  std::int64_t boundaryAhead = 0;
};

// What rotation needs from the writer that owns the file. The writer calls
// RotateIfDue with its own lock held.
class RotatingFile {
 public:
  virtual const char* Directory() const = 0;  // ends in "\\"
  virtual const char* FileName() const = 0;
  virtual std::int32_t MaxFileSize() const = 0;
  virtual std::int32_t BackupCount() const = 0;
  virtual adapter::KovaFile* OpenFile() const = 0;  // null when none is open
  // The log's directory, open whenever the file is.
  virtual adapter::KovaDirFd* OpenDirectory() const = 0;
  // The open file's size in bytes; negative when it cannot be told.
  virtual long CurrentSize() const = 0;
  // Closes the open file, if any.
  virtual void CloseFile() = 0;
  // Goes on in the live file under the name, which no longer is the file
  // `previous` describes (this rotation or another writer's moved it
  // aside): joins it, or creates it with previous's owner and mode and
  // writes a fresh header.
  virtual void ReopenLiveFile(const adapter::FileInfo& previous) = 0;
  // Records the names of the latest rotation in the writer.
  virtual void RecordPendingArchive(const ArchiveJob& job) = 0;
  virtual RotationState& Rotation() = 0;
  // The time trigger (see RotationSchedule in schedule.h): an interval of 0
  // rotates by size only.
  virtual std::int32_t RotateInterval() const { return 0; }
  virtual std::int32_t RotateAt() const { return 0; }
  // The age limit of the log's archives in minutes; 0: none.
  virtual std::int64_t MaxAgeMinutes() const { return 0; }

 protected:
  ~RotatingFile() = default;
};

// The compression level every rotation asks for.
inline constexpr std::int32_t kArchiveLevel = 9;

// Rotates the file when it has reached its limit, or when the clock has
// passed a boundary of the time trigger since the file's first line. The
// caller holds the lock that guards the writer. `clock` is the caller's
// reading of the local time, which its next line is stamped with; null:
// the clock is read here when needed.
//
// Several writers may share the live file; a writer rotates only the file it
// has open, and only while the name still refers to it, under the
// directory's rotation lock, so that two writers never both rotate one
// file. The live file is moved aside whole by one rename that never
// replaces an existing name; when it cannot be, when the names of this
// second are taken, or when another writer is rotating right now, nothing
// changes and the rotation is put off until the clock shows another second.
//
// By the clock: boundaries are times of the local wall clock
// (LastBoundary), and one the clock shows twice as it falls back rotates
// once. A file that holds no line stamped before the boundary (its headers
// only, or lines another writer put there after it) does not rotate; its
// lines count from now on. A writer whose file another writer has rotated
// meanwhile goes on in the new file, which it then judges by that file's
// own time, so one boundary rotates a shared file once.
void RotateIfDue(RotatingFile& log, const adapter::LocalTime* clock = nullptr);

// How far ahead of a boundary the writer starts looking before every line.
// The once-a-second look runs on a monotonic second that is not aligned
// with the wall clock, so it may come up to a second before a line; two
// seconds leave room for the two clocks to drift apart.
inline constexpr int kBoundaryWatchSeconds = 2;

// A clock set back by more than this is taken for set anew, not for
// daylight saving falling back (two hours at the most anywhere): the
// boundaries the writer dealt with before no longer count.
inline constexpr std::int64_t kClockSetBackSeconds = 3 * 60 * 60;

// What the time trigger keeps of a file that has just become the writer's
// open file: one it `joined` (info: what fstat tells of it) holds lines
// since its modification time, or since now when that is later; one it
// created, since now. `now`: the caller's reading of the local time.
void StartFilePeriod(RotationState& state, const adapter::FileInfo* joined, const adapter::LocalTime& now);

// A writer that finds the rotation lock held for this many seconds (its
// holder stopped in the middle of a rotation, say) rotates without it.
inline constexpr std::int64_t kStalledLockSeconds = 3;

// The size of an open file as KOVA_Ftell reports it at its end; the position
// is left at the start. Nothing in the library calls it: the writer keeps
// count of its file's size.
long OpenFileSize(adapter::KovaFile* file);

// True when both texts are given, name contains prefix, and name contains
// ".zip" or "_old.log" (anywhere).
bool IsArchiveName(const char* name, const char* prefix);

}  // namespace velmora::archive

#endif
