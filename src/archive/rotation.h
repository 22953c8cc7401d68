// SPDX-License-Identifier: MIT
// Size-based rotation of one log file: the live file moves aside under a
// time-stamped name, the archive thread zips it, and the number of archives
// of the log stays bounded.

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
};

// What rotation keeps between messages, in the writer; read and written
// under the writer's lock.
struct RotationState {
  // The second (as YYYYMMDDhhmmss) in which a due rotation was put off, or 0.
  std::int64_t postponedAt = 0;
  // The monotonic second since which the directory's rotation lock has been
  // found held by someone else, or 0.
  std::int64_t lockBusySince = 0;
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

 protected:
  ~RotatingFile() = default;
};

// The compression level every rotation asks for.
inline constexpr std::int32_t kArchiveLevel = 9;

// Rotates the file when it has reached its limit. The caller holds the lock
// that guards the writer.
//
// Several writers may share the live file; a writer rotates only the file it
// has open, and only while the name still refers to it, under the
// directory's rotation lock, so that two writers never both rotate one
// file. The live file is moved aside whole by one rename that never
// replaces an existing name; when it cannot be, when the names of this
// second are taken, or when another writer is rotating right now, nothing
// changes and the rotation is put off until the clock shows another second.
void RotateIfDue(RotatingFile& log);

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
