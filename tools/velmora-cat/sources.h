// SPDX-License-Identifier: MIT
// The files of one log and how they are read: the live file, the rotated
// files ("_old.log") and the zip archives of a directory, each rotation
// once, in the order of the times their lines record; plain files and zip
// archives both read through a descriptor, a chunk at a time.

#ifndef VELMORA_TOOLS_VELMORA_CAT_SOURCES_H
#define VELMORA_TOOLS_VELMORA_CAT_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lines.h"
#include "system.h"

namespace velmora::cat {

// Reads a file's content (a zip archive's: the data of its entries) a chunk
// at a time.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  // Up to `size` bytes; 0 at the end; -1 on failure (see Error()).
  virtual long Read(char* data, std::size_t size) = 0;
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;
};

// A plain file through a descriptor it does not own, read from `offset` on
// at explicit positions, so that several readers of one descriptor do not
// disturb each other.
class FileReader : public ChunkReader {
 public:
  explicit FileReader(int fd, std::int64_t offset = 0) : fd_(fd), offset_(offset) {}
  long Read(char* data, std::size_t size) override;
  std::int64_t offset() const { return offset_; }

 private:
  int fd_;
  std::int64_t offset_;
};

// How opening a file went.
enum class OpenResult { kOpen, kMissing, kFailed };

class ZipArchive;

// The entries of a zip archive, one after another (zip_archive.h). Each
// entry's size and CRC-32 are checked when its end is read.
class ZipReader : public ChunkReader {
 public:
  ~ZipReader() override;
  static OpenResult Open(const std::string& path, std::unique_ptr<ZipReader>* reader, std::string* error);
  long Read(char* data, std::size_t size) override;

 private:
  explicit ZipReader(std::unique_ptr<ZipArchive> archive);
  std::unique_ptr<ZipArchive> archive_;
};

// One log: the live file `<base>.log` in `directory`, with its rotated files
// `<base>_<stamp>_old.log` and archives `<base>_<stamp>.zip`.
struct LogName {
  std::string directory;
  std::string base;
  std::string LivePath() const { return JoinPath(directory, base + ".log"); }
};

// Where a file lies in time: the moment of its first message line (its local
// time with its zone); for a file without one, the moment of its header (in
// the system's zone), else its modification time. Rotations in one second
// are told apart by their stamps.
struct OrderKey {
  std::int64_t ms = 0;
  std::string stamp;
  bool zoneKnown = false;  // the first message line's zone, for the headers
  int zoneMinutes = 0;
  // A hash of the file's bytes up to the end of its first message line: the
  // same for a live file and its later rotated file or archive.
  std::uint64_t fingerprint = 0;
};
bool operator<(const OrderKey& a, const OrderKey& b);

// The stamp of a rotated file's or an archive's name, "~" for another name,
// which may be a live file: it sorts after every stamp of its second.
std::string StampOfName(const std::string& path);

// Something to print: a plain file or a zip archive.
struct Source {
  std::string path;
  bool zip = false;
  // A rotated file's archive: read instead when the rotated file is gone by
  // the time it is read (archived and removed meanwhile).
  std::string archivePath;
  // Found in a listing: gone by the time it is read is no failure (pruned).
  bool listed = false;
  // An open descriptor of a plain file, taken when the log was listed (the
  // live file), or -1. Owned by the source.
  int fd = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  OrderKey key;

  Source() = default;
  ~Source();
  Source(Source&& other) noexcept;
  Source& operator=(Source&& other) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

// Opens a source for reading: its own descriptor when it has one, else its
// path (or its archive, when a rotated file has gone). `reader` gets the
// reader, `readPath` the path it reads, `fd` the descriptor opened for it
// (to be closed by the caller) or -1.
OpenResult OpenSource(const Source& source, std::unique_ptr<ChunkReader>* reader, std::string* readPath, int* fd,
                      std::string* error);

// Reads the start of the source to fill its key; kMissing when it has gone.
OpenResult ProbeSource(Source* source, std::string* error);

// The rotations and the live file of a log, taken so that no rotation
// falls between them: the live file is open, and every rotation made before
// it was opened is listed. Rotations come in key order, each once; of a
// rotation whose archive and rotated file both exist, the archive when it
// reads back whole and as long as the rotated file, else the rotated file.
struct Snapshot {
  std::vector<Source> rotations;
  Source live;  // path empty when there is no live file
  bool hasLive = false;
};
// What the snapshots of a follower found at the start of each rotation, so
// that each is read there once and not again at every later rotation. A
// file that changed (another inode, size or modification time) is read
// again.
struct ProbeCache {
  struct Entry {
    std::string path;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modifiedNs;
    std::uint64_t device;
    OrderKey key;
  };
  std::map<std::string, Entry> byStamp;
};

// False (with `error`) when the directory cannot be read; a missing one is
// an error too unless `missingIsEmpty`. `failures` receives a message for
// each file that exists but cannot be read. `cache` may be null.
bool TakeSnapshot(const LogName& log, bool missingIsEmpty, Snapshot* snapshot, std::string* error,
                  std::vector<std::string>* failures, ProbeCache* cache = nullptr);

// Whether the log has a live file, a rotated file or an archive.
bool HasFiles(const LogName& log);

// The logs a directory holds, by base name, sorted: the base of every
// rotated file and archive, and of every ".log" file that begins with the
// library's header line. 0, or the errno value when the directory cannot be
// listed.
int ListLogs(const std::string& directory, std::vector<std::string>* bases);

// Whether the archive of a rotation reads back whole and holds as many bytes
// as its rotated file (or the rotated file is gone): the archive thread has
// verified it, and nothing more is written to the rotated file.
bool ArchiveIsFinal(const std::string& archivePath, const std::string& rotatedPath);

// Splits what readers give into lines for a LinePrinter, in bounded memory:
// a line longer than the buffer is handed on in pieces.
class LineSplitter {
 public:
  LineSplitter();
  // Reads the reader to its end, or until at least `limit` bytes were read
  // (or failure: false); text after the last line end stays for the next
  // call, unless `finish` hands it on as a last line.
  bool Pump(ChunkReader& reader, LinePrinter& printer, bool finish, std::size_t limit = SIZE_MAX);
  // Hands on the text after the last line end as a line, if there is any.
  void Finish(LinePrinter& printer);
  void Reset() { begin_ = end_ = 0; }
  // The bytes read but not handed on: the text after the last line end.
  std::size_t Pending() const { return end_ - begin_; }

 private:
  void Split(LinePrinter& printer);

  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace velmora::cat

#endif
