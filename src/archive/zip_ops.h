// SPDX-License-Identifier: MIT
// The minizip calls that write an archive, reached through one table so that
// a test can make any of them fail; every entry defaults to minizip's own
// function and the archive code calls nothing else to write a zip. And the
// file functions minizip is given: the adapter's calls, so that an archive's
// file is created, written and read like every other file of the library.

#ifndef VELMORA_ARCHIVE_ZIP_OPS_H
#define VELMORA_ARCHIVE_ZIP_OPS_H

#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include <atomic>
#include <mutex>

#include "adapter/adapter.h"

namespace velmora::archive {

struct ZipOps {
  std::atomic<decltype(&zipOpen2_64)> open;
  std::atomic<decltype(&zipOpenNewFileInZip4_64)> openEntry;
  std::atomic<decltype(&zipWriteInFileInZip)> write;
  std::atomic<decltype(&zipCloseFileInZip)> closeEntry;
  std::atomic<decltype(&zipClose)> close;
};

// The process-wide table; replace entries with adapter::ScopedOverride.
ZipOps& Zip();

// Where minizip's file functions find one archive. Opened for writing, it is
// created under `name` in `directory`, exclusively (an existing name, a
// symlink or a dangling one, is never written through), with the owner and
// mode of `like` when given; opened for reading, it is the file that was
// written, through a second descriptor of it, never the name again.
//
// With `dropped` set, the archive is created only while that flag is clear,
// tested with `dropLock` held across the creation: whoever sets the flag
// under that lock and then removes the name either removes the archive or
// keeps it from being made.
struct ZipFileTarget {
  adapter::KovaDirFd* directory = nullptr;
  const char* name = nullptr;
  const adapter::FileInfo* like = nullptr;
  adapter::KovaFile* written = nullptr;  // owned; set when the archive is created
  const std::atomic<bool>* dropped = nullptr;
  std::mutex* dropLock = nullptr;

  ZipFileTarget() = default;
  ~ZipFileTarget();
  ZipFileTarget(const ZipFileTarget&) = delete;
  ZipFileTarget& operator=(const ZipFileTarget&) = delete;
};

// minizip's 64-bit file functions over the adapter's calls, for `target`,
// which must outlive every open that minizip makes with them. The path
// minizip is handed (the native path of the archive) is not used to open
// anything.
zlib_filefunc64_def ZipFileFunctions(ZipFileTarget* target);

}  // namespace velmora::archive

#endif
