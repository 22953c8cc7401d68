// SPDX-License-Identifier: MIT
// A zip archive read through a descriptor: its end records (the zip64 ones
// too), the entries of its central directory with the 64-bit sizes and
// offsets of their zip64 extra fields, and each entry's data, stored or
// deflated, checked against its size and CRC-32 at its end. Every position
// is a 64-bit one and every read is at an explicit offset, so an archive or
// an entry of 4 GiB and more reads as a small one does.

#ifndef VELMORA_TOOLS_VELMORA_CAT_ZIP_ARCHIVE_H
#define VELMORA_TOOLS_VELMORA_CAT_ZIP_ARCHIVE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmora::cat {

class ZipArchive {
 public:
  // How Open went.
  enum class Opened { kOpen, kNotAnArchive, kNoEntry, kReadFailed };

  // Takes the descriptor (one of OpenForReading), which it closes.
  explicit ZipArchive(int fd);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Finds the central directory; kOpen when it lists at least one entry.
  // `why` says what failed.
  Opened Open(std::string* why);

  // The data of the entries, one after another: up to `size` bytes, 0 after
  // the last entry, -1 with `why` when an entry or the directory is damaged
  // or cannot be read.
  long Read(char* data, std::size_t size, std::string* why);

 private:
  // Reads the next central header and the local header it leads to, and
  // makes its data the entry being read; false with `why`.
  bool StartNextEntry(std::string* why);
  // The entry's data was read to its end: checks its size and CRC-32.
  bool FinishEntry(std::string* why);
  long ReadStored(char* data, std::size_t size, std::string* why);
  long ReadDeflated(char* data, std::size_t size, std::string* why);

  int fd_;
  std::uint64_t fileSize_ = 0;
  // Bytes before the archive (a program that unpacks it, say): the
  // recorded offsets count from its first byte.
  std::uint64_t bias_ = 0;
  std::uint64_t entriesLeft_ = 0;
  std::uint64_t nextHeader_ = 0;    // the next central header, in the file
  std::uint64_t directoryEnd_ = 0;  // the end of the central directory, in the file

  // The entry being read.
  bool inEntry_ = false;
  bool deflated_ = false;
  std::uint64_t dataAt_ = 0;          // its next compressed byte, in the file
  std::uint64_t compressedLeft_ = 0;  // compressed bytes not read yet
  std::uint64_t expectedSize_ = 0;
  std::uint64_t produced_ = 0;
  std::uint32_t expectedCrc_ = 0;
  std::uint32_t crc_ = 0;
  bool streamEnded_ = false;  // the deflated data's last block was read

  bool inflateReady_ = false;
  z_stream inflate_{};
  std::unique_ptr<unsigned char[]> input_;
};

}  // namespace velmora::cat

#endif
