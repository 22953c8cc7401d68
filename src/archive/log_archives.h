// SPDX-License-Identifier: MIT
// The archives of one log in its directory, as an archive thread tends them
// after a rotation (and once when a log is first opened): the oldest go
// until no more than the backup count are left, and a rotated file that
// stayed beside its zip is finished. None of it runs under the logger's
// locks: listing a large directory never holds up a message.
//
// An archive is one rotation's files (its zip, its rotated file, or both).
// The oldest archive is the one whose files record the oldest time, their
// modification time, with the name breaking ties: the local time in the
// names can go back (a change of time zone, a clock that falls back), the
// file system's record of when the files were written does not with it.

#ifndef VELMORA_ARCHIVE_LOG_ARCHIVES_H
#define VELMORA_ARCHIVE_LOG_ARCHIVES_H

#include <cstdint>

#include "adapter/adapter.h"
#include "archive/archive.h"

namespace velmora::archive {

// Removes the oldest archives of the log whose archive prefix is `prefix`
// (see IsArchiveName) until at most `keep` are left. `own`, the rotation
// (name without ".zip" or "_old.log") that the caller has just made, is
// never removed. `directoryPath` is the directory's engine path, ending in
// "\\", for telling the archive threads of this process about what goes.
void PruneOldest(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, std::int32_t keep,
                 const char* own = nullptr);

// Finishes the log's archives that a crash or an archive thread in doubt
// left as a rotated file beside a zip, once nobody has that rotated file open
// any more: a zip that holds the whole rotated file lets the rotated file go;
// one that an archive run left unfinished (empty, or cut off after the start
// of its entry's header; or made before the file grew) is made anew from it.
// A file at the zip's name that does not start as this library's zip of that
// rotation was not made here: both files stay as they are. `fileName` is the
// log's file name.
void FinishLeftovers(adapter::KovaDirFd* dir, const char* directoryPath, const char* fileName,
                     const ArchiveControl& control);

// Removes the oldest archives once the directory holds `keep` archives of
// the prefix, until fewer than `keep` are left: room for the one a rotation
// is about to add. The directory path ends in "\\". Nothing in the library
// calls it: the archive thread prunes with PruneOldest after a rotation.
void PruneArchives(const char* directory, const char* prefix, std::int32_t keep);

}  // namespace velmora::archive

#endif
