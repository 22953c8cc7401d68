// SPDX-License-Identifier: MIT
// velmora-cat's zip archives (zip_archive.h): the end records, central and
// local headers and extra fields of the zip format, little-endian, read at
// 64-bit offsets.

#include "zip_archive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "system.h"

namespace velmora::cat {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kLongestComment = 0xffff;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kCentralSize = 46;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalSize = 30;
// The extra field of the 64-bit values, and what a 32-bit field holds when
// its value is there.
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kInZip64Extra = 0xffffffffu;
constexpr std::uint16_t kDiskInZip64Extra = 0xffffu;

constexpr std::uint16_t kEncrypted = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;

// Compressed data is read this much at a time.
constexpr std::size_t kInputSize = 256 * 1024;
// At most this much is handed on by one Read, so that the count fits a
// long and zlib's lengths everywhere.
constexpr std::size_t kLargestRead = std::size_t{1} << 30;

// ReadExactly: the file ends before the bytes asked for.
constexpr int kFileTooShort = -1;

constexpr char kNotAnArchiveText[] = "not a zip archive, or an incomplete one";
constexpr char kDamagedDirectory[] = "the archive's directory is damaged";
constexpr char kCannotOpenEntry[] = "an entry cannot be opened";
constexpr char kDamagedEntry[] = "an entry is damaged";

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t Le64(const unsigned char* p) { return Le32(p) | static_cast<std::uint64_t>(Le32(p + 4)) << 32; }

// `size` bytes at `offset`: 0, the errno value of a failed read, or
// kFileTooShort.
int ReadExactly(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const long n = ReadAt(fd, out, size, static_cast<std::int64_t>(offset));
    if (n < 0) return errno;
    if (n == 0) return kFileTooShort;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The text for a failed ReadExactly: what a file too short means, or the
// system's reason.
std::string ReadFailure(int failure, const char* whenShort) {
  return failure == kFileTooShort ? whenShort : std::strerror(failure);
}

// What velmora-cat takes of an entry's central header.
struct CentralEntry {
  std::uint16_t flags;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint64_t compressedSize;
  std::uint64_t size;
  std::uint64_t localHeader;
};

// Puts in the 64-bit values of the entry's zip64 extra field, for the
// fields whose 32-bit value says they are there; false when the extra
// fields are cut short.
bool TakeZip64Extra(const unsigned char* extra, std::size_t extraSize, std::uint16_t diskStart, CentralEntry* entry) {
  const bool sizeThere = entry->size == kInZip64Extra;
  const bool compressedThere = entry->compressedSize == kInZip64Extra;
  const bool offsetThere = entry->localHeader == kInZip64Extra;
  for (std::size_t at = 0; at + 4 <= extraSize;) {
    const std::uint16_t id = Le16(extra + at);
    const std::size_t fieldSize = Le16(extra + at + 2);
    const unsigned char* field = extra + at + 4;
    if (fieldSize > extraSize - at - 4) return false;
    at += 4 + fieldSize;
    if (id != kZip64ExtraId) continue;
    // Only the values whose 32-bit fields say so are there, in this order.
    const std::size_t needed =
        8 * (std::size_t{sizeThere} + compressedThere + offsetThere) + (diskStart == kDiskInZip64Extra ? 4 : 0);
    if (fieldSize < needed) return false;
    if (sizeThere) {
      entry->size = Le64(field);
      field += 8;
    }
    if (compressedThere) {
      entry->compressedSize = Le64(field);
      field += 8;
    }
    if (offsetThere) entry->localHeader = Le64(field);
    return true;
  }
  return true;
}

}  // namespace

ZipArchive::ZipArchive(int fd) : fd_(fd) {}

ZipArchive::~ZipArchive() {
  if (inflateReady_) inflateEnd(&inflate_);
  CloseFile(fd_);
}

ZipArchive::Opened ZipArchive::Open(std::string* why) {
  FileStatus status;
  if (const int failure = StatusOfFile(fd_, &status); failure != 0) {
    *why = std::strerror(failure);
    return Opened::kReadFailed;
  }
  if (status.directory) {
    *why = std::strerror(EISDIR);
    return Opened::kReadFailed;
  }
  fileSize_ = static_cast<std::uint64_t>(status.size);
  if (fileSize_ < kEndSize) {
    *why = kNotAnArchiveText;
    return Opened::kNotAnArchive;
  }

  // The end record is the last one whose comment ends inside the file.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize_, kEndSize + kLongestComment));
  const std::uint64_t tailAt = fileSize_ - tailSize;
  std::vector<unsigned char> tail(tailSize);
  if (const int failure = ReadExactly(fd_, tail.data(), tailSize, tailAt); failure != 0) {
    *why = ReadFailure(failure, kNotAnArchiveText);
    return Opened::kReadFailed;
  }
  std::size_t found = tailSize;
  for (std::size_t at = tailSize - kEndSize + 1; at-- > 0;) {
    if (Le32(&tail[at]) == kEndSignature && at + kEndSize + Le16(&tail[at + 20]) <= tailSize) {
      found = at;
      break;
    }
  }
  if (found == tailSize) {
    *why = kNotAnArchiveText;
    return Opened::kNotAnArchive;
  }
  const unsigned char* end = &tail[found];
  const std::uint64_t endAt = tailAt + found;
  std::uint64_t disk = Le16(end + 4);
  std::uint64_t directoryDisk = Le16(end + 6);
  std::uint64_t entriesHere = Le16(end + 8);
  std::uint64_t entries = Le16(end + 10);
  std::uint64_t directorySize = Le32(end + 12);
  std::uint64_t directoryOffset = Le32(end + 16);
  // Where the directory ends: at the zip64 end record when there is one.
  std::uint64_t directoryEnd = endAt;

  // A zip64 end record, found through the locator just before the end
  // record, holds the values in full.
  unsigned char locator[kZip64LocatorSize] = {};
  if (endAt >= kZip64LocatorSize) {
    if (const int failure = ReadExactly(fd_, locator, sizeof locator, endAt - kZip64LocatorSize); failure != 0) {
      *why = ReadFailure(failure, kNotAnArchiveText);
      return Opened::kReadFailed;
    }
  }
  if (endAt >= kZip64LocatorSize && Le32(locator) == kZip64LocatorSignature) {
    const std::uint64_t zip64EndAt = Le64(locator + 8);
    unsigned char record[kZip64EndSize];
    const std::uint64_t room = endAt - kZip64LocatorSize;  // where the zip64 end record must end
    const int failure = room < kZip64EndSize || zip64EndAt > room - kZip64EndSize
                            ? kFileTooShort
                            : ReadExactly(fd_, record, sizeof record, zip64EndAt);
    if (failure != 0 && failure != kFileTooShort) {
      *why = std::strerror(failure);
      return Opened::kReadFailed;
    }
    if (failure != 0 || Le32(record) != kZip64EndSignature) {
      *why = kNotAnArchiveText;
      return Opened::kNotAnArchive;
    }
    disk = Le32(record + 16);
    directoryDisk = Le32(record + 20);
    entriesHere = Le64(record + 24);
    entries = Le64(record + 32);
    directorySize = Le64(record + 40);
    directoryOffset = Le64(record + 48);
    directoryEnd = zip64EndAt;
  }
  // An archive split over several disks, or a directory that does not end
  // where the end records begin.
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries || directorySize > directoryEnd ||
      directoryOffset > directoryEnd - directorySize) {
    *why = kNotAnArchiveText;
    return Opened::kNotAnArchive;
  }
  bias_ = directoryEnd - directorySize - directoryOffset;
  nextHeader_ = bias_ + directoryOffset;
  directoryEnd_ = directoryEnd;
  entriesLeft_ = entries;
  if (entries == 0) {
    *why = "the archive holds no entry";
    return Opened::kNoEntry;
  }
  return Opened::kOpen;
}

bool ZipArchive::StartNextEntry(std::string* why) {
  unsigned char header[kCentralSize];
  if (kCentralSize > directoryEnd_ - nextHeader_) {
    *why = kDamagedDirectory;
    return false;
  }
  if (const int failure = ReadExactly(fd_, header, sizeof header, nextHeader_); failure != 0) {
    *why = ReadFailure(failure, kDamagedDirectory);
    return false;
  }
  if (Le32(header) != kCentralSignature) {
    *why = kDamagedDirectory;
    return false;
  }
  CentralEntry entry{Le16(header + 8),  Le16(header + 10), Le32(header + 16),
                     Le32(header + 20), Le32(header + 24), Le32(header + 42)};
  const std::size_t nameSize = Le16(header + 28);
  const std::size_t extraSize = Le16(header + 30);
  const std::size_t commentSize = Le16(header + 32);
  const std::uint16_t diskStart = Le16(header + 34);
  const std::uint64_t headerSize = kCentralSize + nameSize + extraSize + commentSize;
  if (headerSize > directoryEnd_ - nextHeader_) {
    *why = kDamagedDirectory;
    return false;
  }
  std::vector<unsigned char> extra(extraSize);
  if (const int failure = ReadExactly(fd_, extra.data(), extraSize, nextHeader_ + kCentralSize + nameSize);
      failure != 0) {
    *why = ReadFailure(failure, kDamagedDirectory);
    return false;
  }
  if (!TakeZip64Extra(extra.data(), extraSize, diskStart, &entry)) {
    *why = kDamagedDirectory;
    return false;
  }
  nextHeader_ += headerSize;
  --entriesLeft_;

  if ((entry.flags & kEncrypted) != 0) {
    *why = std::string(kCannotOpenEntry) + " (it is encrypted)";
    return false;
  }
  if (entry.method != kStored && entry.method != kDeflated) {
    *why = std::string(kCannotOpenEntry) + " (compression method " + std::to_string(entry.method) + ")";
    return false;
  }
  unsigned char local[kLocalSize];
  if (entry.localHeader > fileSize_ - bias_) {
    *why = kCannotOpenEntry;
    return false;
  }
  const std::uint64_t localAt = bias_ + entry.localHeader;
  if (const int failure = ReadExactly(fd_, local, sizeof local, localAt); failure != 0) {
    *why = ReadFailure(failure, kCannotOpenEntry);
    return false;
  }
  if (Le32(local) != kLocalSignature || Le16(local + 8) != entry.method) {
    *why = kCannotOpenEntry;
    return false;
  }
  dataAt_ = localAt + kLocalSize + Le16(local + 26) + Le16(local + 28);
  // Data that would run past the end of the file, or stored data whose two
  // sizes differ.
  if (dataAt_ > fileSize_ || entry.compressedSize > fileSize_ - dataAt_ ||
      (entry.method == kStored && entry.compressedSize != entry.size)) {
    *why = kDamagedEntry;
    return false;
  }

  deflated_ = entry.method == kDeflated;
  compressedLeft_ = entry.compressedSize;
  expectedSize_ = entry.size;
  expectedCrc_ = entry.crc;
  produced_ = 0;
  crc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  streamEnded_ = false;
  if (deflated_) {
    if (!input_) input_.reset(new unsigned char[kInputSize]);
    const int started = inflateReady_ ? inflateReset(&inflate_) : inflateInit2(&inflate_, -MAX_WBITS);
    if (started != Z_OK) {
      *why = std::string(kCannotOpenEntry) + " (" + (started == Z_MEM_ERROR ? "no memory" : "zlib failed") + ")";
      return false;
    }
    inflateReady_ = true;
    inflate_.avail_in = 0;
  }
  inEntry_ = true;
  return true;
}

bool ZipArchive::FinishEntry(std::string* why) {
  inEntry_ = false;
  if (produced_ != expectedSize_) {
    *why = kDamagedEntry;
    return false;
  }
  if (crc_ != expectedCrc_) {
    *why = "an entry fails its CRC check";
    return false;
  }
  return true;
}

long ZipArchive::ReadStored(char* data, std::size_t size, std::string* why) {
  if (compressedLeft_ == 0) return 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, compressedLeft_));
  const long n = ReadAt(fd_, data, want, static_cast<std::int64_t>(dataAt_));
  if (n <= 0) {
    *why = n < 0 ? std::strerror(errno) : kDamagedEntry;
    return -1;
  }
  dataAt_ += static_cast<std::uint64_t>(n);
  compressedLeft_ -= static_cast<std::uint64_t>(n);
  produced_ += static_cast<std::uint64_t>(n);
  crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(n)));
  return n;
}

long ZipArchive::ReadDeflated(char* data, std::size_t size, std::string* why) {
  if (streamEnded_) return 0;
  inflate_.next_out = reinterpret_cast<Bytef*>(data);
  inflate_.avail_out = static_cast<uInt>(size);
  for (;;) {
    if (inflate_.avail_in == 0 && compressedLeft_ > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputSize, compressedLeft_));
      const long n = ReadAt(fd_, reinterpret_cast<char*>(input_.get()), want, static_cast<std::int64_t>(dataAt_));
      if (n <= 0) {
        *why = n < 0 ? std::strerror(errno) : kDamagedEntry;
        return -1;
      }
      dataAt_ += static_cast<std::uint64_t>(n);
      compressedLeft_ -= static_cast<std::uint64_t>(n);
      inflate_.next_in = input_.get();
      inflate_.avail_in = static_cast<uInt>(n);
    }
    const int result = inflate(&inflate_, Z_NO_FLUSH);
    if (result == Z_STREAM_END) {
      streamEnded_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      *why = kDamagedEntry;
      return -1;
    }
    const std::size_t out = size - inflate_.avail_out;
    if (out > 0) {
      produced_ += out;
      // More than the entry holds: its sizes or its data are wrong.
      if (produced_ > expectedSize_) {
        *why = kDamagedEntry;
        return -1;
      }
      crc_ = static_cast<std::uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(out)));
      return static_cast<long>(out);
    }
    if (streamEnded_) return 0;
    // The compressed data ends before the stream does.
    if (inflate_.avail_in == 0 && compressedLeft_ == 0) {
      *why = kDamagedEntry;
      return -1;
    }
  }
}

long ZipArchive::Read(char* data, std::size_t size, std::string* why) {
  if (size == 0) return 0;
  size = std::min(size, kLargestRead);
  for (;;) {
    if (!inEntry_) {
      if (entriesLeft_ == 0) return 0;
      if (!StartNextEntry(why)) return -1;
    }
    const long n = deflated_ ? ReadDeflated(data, size, why) : ReadStored(data, size, why);
    if (n != 0) return n;
    if (!FinishEntry(why)) return -1;
  }
}

}  // namespace velmora::cat
