#ifndef VELMORA_ARCHIVE_ZIP_OPS_H
#define VELMORA_ARCHIVE_ZIP_OPS_H

// The minizip calls that write an archive, reached through one table so that
// a test can make any of them fail; every entry defaults to minizip's own
// function and the archive code calls nothing else to write a zip.

#include <minizip/zip.h>

#include <atomic>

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

}  // namespace velmora::archive

#endif
