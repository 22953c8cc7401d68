#ifndef VELMORA_ARCHIVE_HOUSEKEEPING_H
#define VELMORA_ARCHIVE_HOUSEKEEPING_H

// Stand-alone operations on log files and their archives. Nothing in the
// library calls them; none takes a lock.

#include <cstdint>

#include "adapter/adapter.h"
#include "archive/rotation.h"

namespace velmora::archive {

// Removes every rotated file ("_old.log") in the log's directory whose name
// contains the log's name up to its first "."; the log file itself and zip
// archives stay. The path may use "\\" or "/"; a "/" anywhere wins.
void RemoveStaleRotatedFiles(const char* path);

// The size of the writer's live file (directory + file name); 0 on failure.
std::uint32_t CurrentLogSize(const RotatingFile& log);

// True when the path exists; otherwise false, with *missing set when the
// path does not exist (and left alone for any other failure).
bool PathExists(const char* path, bool* missing);

// Pass-through operations.
adapter::KovaFile* OpenLogFile(const char* path, const char* mode);
int CloseLogFile(adapter::KovaFile* file);
std::uint64_t ProcessId();
std::uint64_t ThreadId();

}  // namespace velmora::archive

#endif
