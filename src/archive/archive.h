// SPDX-License-Identifier: MIT
// The archive thread: compresses one rotated file into a zip archive with a
// single entry, verifies it, and removes the rotated file; on failure it keeps
// the rotated file with a line saying why and removes the archive.

#ifndef VELMORA_ARCHIVE_ARCHIVE_H
#define VELMORA_ARCHIVE_ARCHIVE_H

#include <minizip/zip.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "adapter/adapter.h"
#include "archive/rotation.h"
#include "util/fixed_text.h"

namespace velmora::archive {

// The open files of one archive run: the rotated file (a descriptor of the
// open file its writer appended to, so that this writer's shared lock stays
// on it) and the log's directory. Read from, never reopened by name.
struct ArchiveFiles {
  adapter::KovaDirFd* directory = nullptr;
  adapter::KovaFile* rotated = nullptr;
};

// Starts a thread for the job, on its own copy of it, with the files, which it
// takes over. The thread runs ArchiveRotatedLog, then prunes the oldest
// archives of the job's log and those past its age limit (see
// log_archives.h) and finishes what earlier runs left half done. A job without a rotated file only tends the log's
// archives: that is what the first open of a log starts. Nothing on the
// logging path waits for the thread; the library's unload does. Without the
// files, or when no thread can be started, the rotated file stays as it is.
void StartArchiveThread(const ArchiveJob& job, ArchiveFiles files) noexcept;

// Appends the note of an archive run that could not start to the rotated
// file, an open file of it (the rotating writer's, or a descriptor of it),
// unless another writer may still append there.
void NoteArchiveNotStarted(adapter::KovaFile* rotated) noexcept;

// Waits until every archive thread started so far has finished.
void WaitForArchiveThreads();
// At unload: no archive thread starts from now on, the running ones wait for
// no other writer any more, and this waits until they are done.
void FinishArchiveThreads();

// Fork handlers, run by the engine's in the lock order: the bookkeeping lock
// is taken before a fork and released on both sides; the child, which has
// none of the parent's archive threads, forgets them and closes its copies
// of their files.
void PrepareFork();
void ParentAfterFork();
void ChildAfterFork();

// Pruning and the archive threads. A rotation that pruning removes may still
// have its thread running: the thread would go on to create (or keep) its
// zip, which a later pruning would count and remove in place of a real
// archive, so the number of archives would grow past the backup count.
//
// Marks the running archive job whose rotated file or zip is `path`
// as dropped: it creates no zip from then on and removes the one it made.
void DropRunningArchive(const char* path);
// The rotated files and zips of dropped jobs that a directory listing taken
// from now on may still show, on their way out: no archives. Jobs whose
// threads had finished before the call are forgotten.
std::vector<text::PathText> DroppedArchiveFiles();

// How long an archive run waits for the other writers of its rotated file to
// move on to the new live file (each looks once a second). Past it, the run
// compresses all the same but keeps the rotated file beside its archive.
inline constexpr int kWriterGraceMilliseconds = 3000;

// What an archive run is told while it runs.
struct ArchiveControl {
  // Set once pruning removed the run's rotation: it stops and leaves no zip.
  const std::atomic<bool>* dropped = nullptr;
  // Set while the library is going: the run waits for no other writer.
  const std::atomic<bool>* hurry = nullptr;
};

// The body of one archive thread. Returns -1 when the archive could not be
// created or every attempt failed, otherwise the result of closing the entry.
// It compresses the rotated file into the new archive and checks the archive
// against what it read; the rotated file goes once the archive is checked
// and no other writer can append to the file any more. The failure lines
// go to the end of the rotated file, and only while nobody else writes
// there.
std::int32_t ArchiveRotatedLog(const ArchiveJob& job, const ArchiveFiles& files, const ArchiveControl& control);
// The same for a rotated file and an archive named by their paths: the
// directories are opened by path, the rotated file in its directory.
std::int32_t ArchiveRotatedLog(const ArchiveJob& job);

// What WriteZipFile handed to minizip.
struct EntryDigest {
  std::uint64_t size;
  std::uint32_t crc;  // CRC-32 of those bytes
};

// The size and CRC-32 of the whole of an open file; false when it cannot be
// read.
bool DigestOf(adapter::KovaFile* file, EntryDigest* digest);
// True when the open archive holds exactly one entry, named entryName, whose
// bytes decompress to `digest`. `zipPath` names it to minizip only.
bool ArchiveHolds(adapter::KovaFile* zip, const char* zipPath, const char* entryName, const EntryDigest& digest);

// The steps of an archive run as stand-alone operations on paths. The archive
// thread runs its own forms of them, on the files it holds open; nothing in
// the library calls these (see engine/auxiliary.h).
//
// Creates a new archive, exclusively: a name that exists in any form is
// never written through. Null on failure.
zipFile CreateZipFlow(const char* zipPath);
// Opens the entry: deflate at `level` (stored when 0), the file's date.
// minizip's result, 0 when the entry is open.
int CompressZipFile(const char* filePath, std::int32_t level, const char* entryName, zipFile zip);
// Copies the file into the open entry in chunks. 0 when all of it was
// written; -104 for a missing or empty file or no memory, -1 when it cannot
// be opened or read, otherwise minizip's failing result.
int WriteZipFile(const char* filePath, zipFile zip, EntryDigest* digest = nullptr);
// True when ok is set and the archive, whose size goes to `size`, has at
// least 2048 bytes.
bool IfCompressIsOK(bool ok, const char* zipPath, std::uint32_t* size);
// The file's last write in local time as a DOS date (upper 16 bits) and time
// (lower 16 bits); 1 when set, 0 when the file is not found.
int FileDosTime(const char* path, std::uint32_t* dosDateTime);
// 1 when the file is too large for a 32-bit entry size or its end position
// reads as negative; 0 otherwise, also when it cannot be opened.
int NeedsZip64(const char* path);
// 0 when the file cannot be opened, 0x7fffffff when its end position reads
// as negative, otherwise its size.
std::int64_t FileSizeOrMax(const char* path);

}  // namespace velmora::archive

#endif
