// SPDX-License-Identifier: MIT
// The archives of one log in its directory: the oldest go until no more
// than the backup count are left, and a rotated file that stayed beside its
// zip is finished. A rotation makes room for its archive under the logger's
// lock from what the process knows of them, without a listing (but for the
// first rotation of a process); the listings and the rest run on archive
// threads: listing a large directory does not hold up messages.
//
// An archive is one rotation's files (its zip, its rotated file, or both).
// The oldest archive is the one whose files record the oldest time, their
// modification time, with the name breaking ties: the local time in the
// names can go back (a change of time zone, a clock that falls back), the
// file system's record of when the files were written does not with it.
// The same time tells an archive's age for the age limit.

#ifndef VELMORA_ARCHIVE_LOG_ARCHIVES_H
#define VELMORA_ARCHIVE_LOG_ARCHIVES_H

#include <cstdint>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "util/fixed_text.h"

namespace velmora::archive {

// This process keeps, for each log (its directory and archive prefix), the
// archives its last listing found, oldest first, and adds and removes its
// own rotations and prunings as it makes them. A rotation, under the
// writer's lock, makes room from that book before it moves the live file,
// without listing the directory; the archive thread's listing after the
// run corrects the book (other processes' rotations, files removed by
// hand). Several processes on one directory each keep their own book, so
// across processes the count can pass the backup count by one for as long
// as an archive run takes.
//
// The log's base name ("velmora_sdk" of "velmora_sdk.log") followed by "_";
// false for a name without ".", which is never rotated.
bool ArchivePrefix(const char* fileName, text::PathText* prefix);

// Removes the oldest archives of the log whose archive prefix is `prefix`
// (see IsArchiveName) until at most `keep` are left, and puts what the
// listing found into the log's book. `own`, the rotation (name without
// ".zip" or "_old.log") that the caller has just made, is never removed.
// `directoryPath` is the directory's engine path, ending in "\\", for
// telling the archive threads of this process about what goes.
//
// With `maxAgeMinutes` above 0, the archives that the time their files
// record (the time the book orders them by) shows older than that go as
// well, but for one whose rotated file is still in use: an archive run on
// it, or a writer that has not moved on yet, holds a lock on it. Such an
// archive is looked at again by the next pruning.
void PruneOldest(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, std::int32_t keep,
                 const char* own = nullptr, std::int64_t maxAgeMinutes = 0);

// Lists the log's archives into its book, unless the book holds a listing
// already. The writer calls it under its lock when it first opens the log,
// so that the process's one listing under that lock comes at the first
// message, not at a rotation.
void LearnArchives(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix);

// Under the writer's lock, right before a rotation moves the live file
// aside: removes the oldest archives the book knows of until fewer than
// `keep` are left, room for the one the rotation adds. Lists the directory
// only when the book holds no listing yet (the one at the first open
// failed); when no listing can be taken, nothing is removed.
void MakeRoomForOneMore(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, std::int32_t keep);
// After the move: the new rotation (its name without "_old.log") counts,
// dated by its rotated file.
void CountNewRotation(const char* directoryPath, const char* prefix, const char* rotation,
                      const adapter::FileInfo& rotated);

// Fork handlers for the books' lock, run after the archive threads' (see
// archive.h): the child forgets the listings its parent's threads take.
void PrepareBooksForFork();
void BooksParentAfterFork();
void BooksChildAfterFork();

// Finishes the log's archives that a crash or an archive thread in doubt
// left half done, once nobody has the rotated file open any more. A rotated
// file without a zip that no archive run got to (its last line is no
// failure note) is archived. Beside a zip: a zip that holds the whole
// rotated file lets the rotated file go;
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
// calls it: a rotation makes room with MakeRoomForOneMore, and the archive
// thread prunes with PruneOldest after its run.
void PruneArchives(const char* directory, const char* prefix, std::int32_t keep);

}  // namespace velmora::archive

#endif
