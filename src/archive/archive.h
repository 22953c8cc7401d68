#ifndef VELMORA_ARCHIVE_ARCHIVE_H
#define VELMORA_ARCHIVE_ARCHIVE_H

// The archive thread: compresses one rotated file into a zip archive with a
// single entry, verifies it, and removes the rotated file; on failure it keeps
// the rotated file with a line saying why and removes the archive.

#include <cstdint>

#include "archive/rotation.h"

namespace velmora::archive {

// Starts a thread that runs ArchiveRotatedLog on its own copy of the job.
// Nothing on the logging path waits for it; the library's unload does.
void StartArchiveThread(const ArchiveJob& job);

// Waits until every archive thread started so far has finished.
void WaitForArchiveThreads();

// The body of one archive thread. Returns -1 when the archive could not be
// created or every attempt failed, otherwise the result of closing the entry.
std::int32_t ArchiveRotatedLog(const ArchiveJob& job);

}  // namespace velmora::archive

#endif
