#ifndef VELMORA_ARCHIVE_ROTATION_H
#define VELMORA_ARCHIVE_ROTATION_H

// Size-based rotation of one log file: the live file moves aside under a
// time-stamped name, the archive thread zips it, and the number of archives
// of the log stays bounded.

#include <cstdint>

#include "engine/adapter/adapter.h"

namespace velmora::archive {

inline constexpr std::size_t kNameSize = 260;

// The inputs of one archive run, copied when the thread starts, so that a
// later rotation or the writer's deletion cannot change them.
struct ArchiveJob {
  char logPath[kNameSize];    // the rotated file, ending in "_old.log"
  char zipPath[kNameSize];    // the archive to create
  char entryName[kNameSize];  // the entry inside the archive
  std::int32_t level;         // deflate level; 0 stores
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
  // Closes the open file, if any.
  virtual void CloseFile() = 0;
  // Opens the live path again for appending and writes a fresh header.
  virtual void ReopenWithHeader() = 0;
  // Records the names of the latest rotation in the writer.
  virtual void RecordPendingArchive(const ArchiveJob& job) = 0;

 protected:
  ~RotatingFile() = default;
};

// Rotates the file when it has reached its limit. The caller holds the lock
// that guards the writer.
void RotateIfDue(RotatingFile& log);

}  // namespace velmora::archive

#endif
