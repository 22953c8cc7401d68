// SPDX-License-Identifier: MIT
// The live file of a log as each of its writers holds it. Any number of
// writers — instances in this process, other processes — may append to one
// live file. Each opens the file for itself, relative to a descriptor of the
// log's directory, and holds a shared lock on it for as long as it has it
// open; an archive thread takes that as "a writer may still append here"
// and removes a rotated file only once it can lock it exclusively. Each
// writer compares its open file with the name now and then and moves on to
// the file under the name when another writer rotated it, or someone removed
// or moved it.

#ifndef VELMORA_ARCHIVE_LIVE_FILE_H
#define VELMORA_ARCHIVE_LIVE_FILE_H

#include <cstddef>

#include "adapter/adapter.h"

namespace velmora::archive {

// A directory anyone may write: other accounts can put files of their own
// (or hard links to others' files) at every name the library uses. True
// when it has the other-write or the sticky bit, as a system's shared
// temporary directory has; false when that cannot be told.
bool IsSharedDirectory(adapter::KovaDirFd* dir);

// Whether a file found at one of the library's names may be taken as the
// library's own: to append to, rename, archive, count, prune or remove. A
// regular file with one name, and in a shared directory one owned by the
// process's effective user. Anything else there is someone else's.
bool IsOwnFile(const adapter::FileInfo& file, bool sharedDirectory);

enum class LiveOpen {
  kFailed,
  kCreated,  // the file was made by this open and is empty: it wants a header
  kJoined,   // an existing file, possibly written by other writers
};

// Opens the live file `name` in `dir` for appending: joins the regular file
// under the name or, when the name is free, creates it exclusively — with
// the owner and mode of `previous` (the file it follows) when given, else
// 0666 less the umask. A file it creates appears under the name with
// `header` (its first line; may be empty) in it already: it is made without
// a name, given its header, owner, mode and lock, and only then linked in,
// so no other writer can open it before its header is there. A header that
// cannot be written (a full disk) fails the open: no file without its
// header appears. A name that is a symlink, a FIFO or anything else but a
// regular file is not opened, nor is a file that IsOwnFile does not take
// (errno EEXIST then): the name is taken. The file is returned with its shared lock,
// and only once it was found still under the name after the lock was taken.
LiveOpen OpenLiveFile(adapter::KovaDirFd* dir, const char* name, const adapter::FileInfo* previous, const char* header,
                      std::size_t headerLength, adapter::KovaFile** file);

enum class LiveState {
  kCurrent,        // the open file is the one under the name
  kMovedAway,      // the name is missing or refers to another file
  kDirectoryGone,  // the directory at the log's path is missing or another one
};

// How the open file stands: `directoryPath` is the log's directory (engine
// form), `dir` the descriptor of it that the writer holds. `info` receives
// what fstat tells about the open file (its size, its owner and mode).
LiveState CheckLiveFile(adapter::KovaDirFd* dir, const char* directoryPath, const char* name, adapter::KovaFile* file,
                        adapter::FileInfo* info);

// True when the directory `dir` was opened as is no longer the one at
// `directoryPath` (engine form): removed (it has no links), or another
// directory, a file or nothing is at the path now. False when it cannot be
// told.
bool DirectoryGone(adapter::KovaDirFd* dir, const char* directoryPath);

// True when `name` exists in `dir` in any form, or cannot be told not to: a
// rotation never takes such a name.
bool NameTaken(adapter::KovaDirFd* dir, const char* name);

// Removes `name` from `dir` only while it still refers to `file`.
bool RemoveIfStill(adapter::KovaDirFd* dir, const char* name, adapter::KovaFile* file);

}  // namespace velmora::archive

#endif
