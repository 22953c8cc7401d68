// SPDX-License-Identifier: MIT
// How far a returned call has taken its line: into the kernel (a crash of
// the process loses nothing) or onto the storage (a crash of the machine
// loses nothing either). One setting for the process, read without a lock
// by the commit queue, by rotation and by the archive runs; the engine's
// SetDurability (engine/durability.h) changes it.

#ifndef VELMORA_ARCHIVE_DURABILITY_H
#define VELMORA_ARCHIVE_DURABILITY_H

#include <atomic>

namespace velmora::archive {

enum class Durability {
  // A call returns once the write holding its line has returned.
  kKernel,
  // A call returns once the write holding its line has been synced
  // (fdatasync); a rotation syncs the directory after its rename and the
  // new file's name, and an archive run syncs the zip and its name before
  // it removes the rotated file.
  kDisk,
};

inline std::atomic<Durability>& DurabilitySetting() {
  static std::atomic<Durability> setting{Durability::kKernel};
  return setting;
}

inline Durability CurrentDurability() { return DurabilitySetting().load(std::memory_order_relaxed); }
inline bool SyncsToDisk() { return CurrentDurability() == Durability::kDisk; }

}  // namespace velmora::archive

#endif
