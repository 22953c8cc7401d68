// SPDX-License-Identifier: MIT
// velmora-cat's sources (sources.h): a log's files and archives found and
// read in the order of the times their lines record.

#include "sources.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "zip_archive.h"

namespace velmora::cat {

namespace {

// The splitter's buffer; a line longer than this is handed on in pieces.
constexpr std::size_t kLineBufferSize = 512 * 1024;
// Read no less than this at a time: the buffer is compacted first.
constexpr std::size_t kSmallestRead = 64 * 1024;
// How much of a file's start is read to find its first message line: a
// header and the longest line the library writes fit many times.
constexpr std::size_t kProbeSize = 64 * 1024;
// The stamp has a fixed width, so comparing two stamps as text gives the same order as comparing
// them as numbers. The map in ListRotations and the tie-break in OrderKey both rest on that.
constexpr std::size_t kStampDigits = 14;
constexpr char kRotatedEnd[] = "_old.log";
constexpr char kArchiveEnd[] = ".zip";
// Listings taken again when a rotation fell between them and the opening of
// the live file; a log rotates at most once a second, so this is plenty.
constexpr int kSnapshotAttempts = 100;
// Ties with a rotation of the same second: the live file is the newer.
constexpr char kLiveStamp[] = "~";

std::string Reason(int error) { return std::strerror(error); }

std::string CannotRead(const std::string& path, const std::string& why) { return "cannot read '" + path + "': " + why; }

// The files of one rotation.
struct RotationFiles {
  // At least one flag is set for a stamp in the map. Both are set while a new archive still lies
  // beside the rotated file it was made from.
  bool archive = false;
  bool rotated = false;
};

// The stamp of `name` when it is a rotated file or an archive of `base`.
bool RotationStamp(const std::string& name, const std::string& base, std::string* stamp, bool* archive) {
  // The length test comes first because it keeps name[base.size()] and the substr calls below in
  // range. For the base velmora_sdk, 11 characters, a name needs at least 11 + 1 + 14 = 26.
  if (name.size() < base.size() + 1 + kStampDigits || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '_') {
    return false;
  }
  const std::string digits = name.substr(base.size() + 1, kStampDigits);
  // The digit test also keeps apart logs where one base begins another: for base "app", the file
  // "app_sdk_20240314130509.zip" has "sdk_2024031413" in the stamp's place and is refused.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const std::string rest = name.substr(base.size() + 1 + kStampDigits);
  // The rest must equal an ending exactly, so a name with anything added after it is no rotation.
  // The outputs are written after this last test and stay untouched on a refusal.
  if (rest != kArchiveEnd && rest != kRotatedEnd) return false;
  *stamp = digits;
  *archive = rest == kArchiveEnd;
  return true;
}

// The rotations of the log found in its directory, by stamp; false with
// errno set when the directory cannot be read.
bool ListRotations(const LogName& log, std::map<std::string, RotationFiles>* rotations) {
  // TakeSnapshot passes the same maps again on a retry, so stamps of the previous listing must go
  // first.
  rotations->clear();
  std::vector<std::string> names;
  if (const int error = ListDirectory(log.directory, &names); error != 0) {
    // ListDirectory returns its error; it is put in errno because TakeSnapshot looks there to tell
    // a missing directory from an unreadable one.
    errno = error;
    return false;
  }
  for (const std::string& name : names) {
    std::string stamp;
    bool archive = false;
    if (!RotationStamp(name, log.base, &stamp, &archive)) continue;
    // An archive and a rotated file with the same stamp meet in one entry here. This is what makes
    // a rotation count once, whichever of its two files is read later.
    RotationFiles& files = (*rotations)[stamp];
    (archive ? files.archive : files.rotated) = true;
  }
  return true;
}

// Whether the archive reads back whole, CRC-checked, and holds as many
// bytes as the rotated file beside it: the archive thread has verified it
// and is about to remove the rotated file.
bool ArchiveMatches(const std::string& archivePath, const std::string& rotatedPath) {
  FileStatus rotated;
  if (StatusOfPath(rotatedPath, &rotated) != 0) return true;  // archived and removed by now
  std::unique_ptr<ZipReader> reader;
  std::string error;
  // An archive that cannot be opened yet, such as one still being written, does not match, so the
  // caller stays with the rotated file.
  if (ZipReader::Open(archivePath, &reader, &error) != OpenResult::kOpen) return false;
  std::unique_ptr<char[]> scratch(new char[kSmallestRead]);
  std::uint64_t total = 0;
  long n;
  while ((n = reader->Read(scratch.get(), kSmallestRead)) > 0) total += static_cast<std::uint64_t>(n);
  // Both tests are needed: n is negative when the read failed part way, and an archive that reads
  // to its end without error may still hold fewer bytes than the rotated file.
  return n == 0 && total == static_cast<std::uint64_t>(rotated.size);
}

// The base of `name` when it is the name of a rotated file or an archive:
// "<base>_<stamp>_old.log" or "<base>_<stamp>.zip".
bool RotationBase(const std::string& name, std::string* base) {
  for (const char* end : {kArchiveEnd, kRotatedEnd}) {
    const std::size_t n = std::strlen(end);
    // Besides the ending and the stamp, room is needed for the underscore and at least one
    // character of base, so a name with an empty base is passed over.
    if (name.size() < n + 2 + kStampDigits || name.compare(name.size() - n, n, end) != 0) continue;
    // The stamp is located from the end, so the base may itself hold underscores. For
    // "my_app_20240314130509.zip", 25 characters, at is 25 - 4 - 14 = 7, name[6] is the underscore
    // and the base is "my_app".
    const std::size_t at = name.size() - n - kStampDigits;
    std::string stamp;
    bool archive = false;
    if (name[at - 1] == '_' && RotationStamp(name, name.substr(0, at - 1), &stamp, &archive)) {
      *base = name.substr(0, at - 1);
      return true;
    }
  }
  return false;
}

// Whether the file begins with the header line the library starts every
// log file with.
bool StartsWithHeader(const std::string& path) {
  const int fd = OpenForReading(path);
  if (fd < 0) return false;
  // One less than the array's size leaves out the terminating NUL, which is not in the file.
  char start[sizeof kHeaderStart - 1];
  const long n = ReadAt(fd, start, sizeof start, 0);
  CloseFile(fd);
  // A short or failed read gives another count than the full size, so memcmp does not run on bytes
  // that were not filled.
  return n == static_cast<long>(sizeof start) && std::memcmp(start, kHeaderStart, sizeof start) == 0;
}

}  // namespace

// Gives the stamp in a rotated file's or archive's name, whatever its base, and the live stamp for
// other names. "~" sorts after the digits in ASCII, so on equal times such a file comes after the
// stamped ones.
std::string StampOfName(const std::string& path) {
  std::string directory, name;
  SplitPath(path, &directory, &name);
  for (const char* end : {kArchiveEnd, kRotatedEnd}) {
    const std::size_t n = std::strlen(end);
    if (name.size() < n + 1 + kStampDigits || name.compare(name.size() - n, n, end) != 0) continue;
    const std::size_t at = name.size() - n - kStampDigits;
    std::string stamp;
    bool archive = false;
    if (name[at - 1] == '_' && RotationStamp(name, name.substr(0, at - 1), &stamp, &archive)) return stamp;
  }
  return kLiveStamp;
}

// The time comes first because stamps alone would misplace files whose lines record another order.
// The stamp decides when two files have the same millisecond: "20240314130509" goes before
// "20240314130510".
bool operator<(const OrderKey& a, const OrderKey& b) {
  if (a.ms != b.ms) return a.ms < b.ms;
  return a.stamp < b.stamp;
}

// The position is kept in the reader and handed to ReadAt, so ProbeSource and a later reader can
// each go through the same held descriptor. A return of 0 is the end for now: the offset stays,
// and a later call picks up what was appended.
long FileReader::Read(char* data, std::size_t size) {
  const long n = ReadAt(fd_, data, size, offset_);
  if (n < 0) {
    error_ = Reason(errno);
    return -1;
  }
  offset_ += n;
  return n;
}

ZipReader::ZipReader(std::unique_ptr<ZipArchive> archive) : archive_(std::move(archive)) {}

// Defined here, where ZipArchive is a complete type, which unique_ptr needs to delete it.
ZipReader::~ZipReader() = default;

OpenResult ZipReader::Open(const std::string& path, std::unique_ptr<ZipReader>* reader, std::string* error) {
  const int fd = OpenForReading(path);
  if (fd < 0) {
    // A missing file is reported by the result alone, with the error text left as it was; the
    // caller decides whether that is a failure.
    if (errno == ENOENT) return OpenResult::kMissing;
    *error = CannotRead(path, Reason(errno));
    return OpenResult::kFailed;
  }
  // Once open, the archive reads to its end even if it is pruned meanwhile.
  auto archive = std::make_unique<ZipArchive>(fd);
  std::string why;
  if (archive->Open(&why) != ZipArchive::Opened::kOpen) {
    *error = CannotRead(path, why);
    return OpenResult::kFailed;
  }
  reader->reset(new ZipReader(std::move(archive)));
  return OpenResult::kOpen;
}

long ZipReader::Read(char* data, std::size_t size) { return archive_->Read(data, size, &error_); }

// A Source owns its descriptor; a negative fd means it holds none.
Source::~Source() {
  if (fd >= 0) CloseFile(fd);
}

// The source moved from is left with fd -1, so its destructor does not close the descriptor that
// now belongs to the new one. Sorting and growing vectors of sources depend on this.
Source::Source(Source&& other) noexcept
    : path(std::move(other.path)),
      zip(other.zip),
      archivePath(std::move(other.archivePath)),
      listed(other.listed),
      fd(std::exchange(other.fd, -1)),
      device(other.device),
      inode(other.inode),
      key(std::move(other.key)) {}

Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten. TakeSnapshot uses this to
    // drop a live file by assigning an empty Source.
    if (fd >= 0) CloseFile(fd);
    path = std::move(other.path);
    zip = other.zip;
    archivePath = std::move(other.archivePath);
    listed = other.listed;
    fd = std::exchange(other.fd, -1);
    device = other.device;
    inode = other.inode;
    key = std::move(other.key);
  }
  return *this;
}

// Whatever is left in *fd belongs to the caller, who closes it after the last read. It is -1 when
// the source holds the descriptor itself or an archive is read. *readPath names the file actually
// read, for error messages.
OpenResult OpenSource(const Source& source, std::unique_ptr<ChunkReader>* reader, std::string* readPath, int* fd,
                      std::string* error) {
  *fd = -1;
  *readPath = source.path;
  // A held descriptor goes before the path, since a rotation may have put another file under that
  // path by now.
  if (source.fd >= 0) {
    reader->reset(new FileReader(source.fd));
    return OpenResult::kOpen;
  }
  if (source.zip) {
    std::unique_ptr<ZipReader> zip;
    const OpenResult result = ZipReader::Open(source.path, &zip, error);
    *reader = std::move(zip);
    return result;
  }
  const int opened = OpenForReading(source.path);
  if (opened < 0) {
    if (errno != ENOENT) {
      *error = CannotRead(source.path, Reason(errno));
      return OpenResult::kFailed;
    }
    // A rotated file can vanish between listing and opening because archiving finished, so its
    // archive is read in its place. Files named on the command line have no archivePath and are
    // reported as missing.
    if (source.archivePath.empty()) return OpenResult::kMissing;
    *readPath = source.archivePath;
    std::unique_ptr<ZipReader> zip;
    const OpenResult result = ZipReader::Open(source.archivePath, &zip, error);
    *reader = std::move(zip);
    return result;
  }
  *fd = opened;
  reader->reset(new FileReader(opened));
  return OpenResult::kOpen;
}

// Fills in the source's identity and order key. The time comes from the first message line,
// failing that from the header line, failing that from the file's modification time.
OpenResult ProbeSource(Source* source, std::string* error) {
  std::unique_ptr<ChunkReader> reader;
  std::string readPath;
  int fd = -1;
  const OpenResult opened = OpenSource(*source, &reader, &readPath, &fd, error);
  if (opened != OpenResult::kOpen) return opened;

  FileStatus info;
  const int statResult = source->fd >= 0 ? StatusOfFile(source->fd, &info)
                         : fd >= 0       ? StatusOfFile(fd, &info)
                                         : StatusOfPath(readPath, &info);
  if (statResult == 0) {
    source->device = info.device;
    source->inode = info.inode;
  }

  std::unique_ptr<char[]> start(new char[kProbeSize]);
  std::size_t size = 0;
  long n = 0;
  // A reader may return less than asked, so it is called until the buffer is full, the data ends
  // or a read fails.
  while (size < kProbeSize && (n = reader->Read(start.get() + size, kProbeSize - size)) > 0) {
    size += static_cast<std::size_t>(n);
  }
  if (fd >= 0) CloseFile(fd);
  if (n < 0) {
    *error = CannotRead(readPath, reader->Error());
    return OpenResult::kFailed;
  }

  // FNV-1a
  const auto fingerprint = [&start](std::size_t size) {
    std::uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ static_cast<unsigned char>(start[i])) * 1099511628211ull;
    return h;
  };
  bool headerSeen = false;
  std::int64_t headerMs = 0;
  for (const char* line = start.get(); line < start.get() + size;) {
    const char* end = static_cast<const char*>(std::memchr(line, '\n', start.get() + size - line));
    // A last piece without LF is not parsed: it may be cut by the probe's size or still be in the
    // middle of being written.
    if (end == nullptr) break;
    LineTime time;
    int level;
    if (ParseMessageLine(line, static_cast<std::size_t>(end - line), &time, &level)) {
      source->key.ms = time.UtcMs();
      source->key.zoneKnown = true;
      source->key.zoneMinutes = time.zoneMinutes;
      // The fingerprint runs from the file's start through the LF of its first message line, so
      // lines appended later do not change it.
      source->key.fingerprint = fingerprint(static_cast<std::size_t>(end + 1 - start.get()));
      return OpenResult::kOpen;
    }
    if (!headerSeen && ParseHeaderLine(line, static_cast<std::size_t>(end - line), &headerMs)) headerSeen = true;
    line = end + 1;
  }
  // Without a message line it covers everything read, so it does change as a short file grows.
  source->key.fingerprint = fingerprint(size);
  if (headerSeen) {
    // The header's time is converted with this system's zone, and zoneKnown is not set, since no
    // message line has shown the file's own zone.
    source->key.ms = SystemLocalToUtcMs(headerMs);
  } else if (statResult == 0) {
    source->key.ms = info.modifiedNs / 1000000;
  }
  return OpenResult::kOpen;
}

namespace {

// The key of a listed rotation: from the cache when its file is unchanged.
OpenResult ProbeRotation(Source* source, ProbeCache* cache, ProbeCache* kept, std::string* failure) {
  FileStatus info;
  const bool examined = cache != nullptr && StatusOfPath(source->path, &info) == 0;
  if (examined) {
    const auto found = cache->byStamp.find(source->key.stamp);
    // The path is compared too, because a stamp keeps its entry while its source changes from the
    // rotated file to the archive.
    if (found != cache->byStamp.end() && found->second.path == source->path && found->second.inode == info.inode &&
        found->second.size == info.size && found->second.modifiedNs == info.modifiedNs) {
      source->key = found->second.key;
      source->device = found->second.device;
      source->inode = found->second.inode;
      kept->byStamp.insert(*found);
      return OpenResult::kOpen;
    }
  }
  const OpenResult result = ProbeSource(source, failure);
  if (result == OpenResult::kOpen && examined) {
    // The size and time stored were taken before the probe, so a file that changed during it will
    // not match next time and is probed again. Failed probes are not stored.
    kept->byStamp[source->key.stamp] =
        ProbeCache::Entry{source->path, info.inode, info.size, info.modifiedNs, source->device, source->key};
  }
  return result;
}

}  // namespace

// Returns false just when the directory cannot be listed. A single file that cannot be read goes
// to failures and the others are still returned.
bool TakeSnapshot(const LogName& log, bool missingIsEmpty, Snapshot* snapshot, std::string* error,
                  std::vector<std::string>* failures, ProbeCache* cache) {
  *snapshot = Snapshot{};
  std::map<std::string, RotationFiles> before, after;
  int live = -1;
  for (int attempt = 0;; ++attempt) {
    if (!ListRotations(log, &before)) {
      if (errno == ENOENT && missingIsEmpty) return true;
      *error = "cannot read directory '" + log.directory + "': " + Reason(errno);
      return false;
    }
    // The live file is opened between two listings. If a rotation falls before the opening, the
    // first listing lacks the file just rotated; if after it, the descriptor is that rotated file
    // and it would be printed twice. Either way a new stamp shows in the second listing.
    live = OpenForReading(log.LivePath());
    // Saved at once, because the listing that follows can overwrite errno.
    const int openError = errno;
    if (!ListRotations(log, &after)) after = before;
    const bool rotatedMeanwhile =
        std::any_of(after.begin(), after.end(), [&before](const auto& r) { return before.count(r.first) == 0; });
    // New stamps alone cause a retry; a pruned rotation does not. The last attempt goes on with
    // what it has instead of looping for ever.
    if (rotatedMeanwhile && attempt + 1 < kSnapshotAttempts) {
      if (live >= 0) CloseFile(live);
      continue;
    }
    if (live < 0 && openError != ENOENT) failures->push_back(CannotRead(log.LivePath(), Reason(openError)));
    break;
  }

  // Only the rotations listed now stay in the cache.
  ProbeCache kept;
  for (const auto& [stamp, files] : after) {
    Source source;
    const std::string stem = JoinPath(log.directory, log.base + "_" + stamp);
    const std::string archivePath = stem + kArchiveEnd;
    const std::string rotatedPath = stem + kRotatedEnd;
    // With both files present the archive is taken only once it matches. Until then the rotated
    // file is the source, with the archive noted as fallback for OpenSource.
    if (files.archive && (!files.rotated || ArchiveMatches(archivePath, rotatedPath))) {
      source.path = archivePath;
      source.zip = true;
    } else {
      source.path = rotatedPath;
      source.archivePath = archivePath;
    }
    source.listed = true;
    // Must be set before the probe, which looks the rotation up in the cache by this stamp.
    source.key.stamp = stamp;
    std::string failure;
    switch (ProbeRotation(&source, cache, &kept, &failure)) {
      case OpenResult::kOpen:
        snapshot->rotations.push_back(std::move(source));
        break;
      case OpenResult::kMissing:  // pruned meanwhile
        break;
      case OpenResult::kFailed:
        failures->push_back(failure);
        break;
    }
  }
  if (cache != nullptr) *cache = std::move(kept);
  std::stable_sort(snapshot->rotations.begin(), snapshot->rotations.end(),
                   [](const Source& a, const Source& b) { return a.key < b.key; });

  if (live >= 0) {
    snapshot->live.path = log.LivePath();
    // From here the snapshot's Source owns the descriptor, so there is no separate close below.
    snapshot->live.fd = live;
    snapshot->live.listed = true;
    snapshot->live.key.stamp = kLiveStamp;
    std::string failure;
    // With a descriptor held, OpenSource cannot answer kMissing, so a result other than kOpen is a
    // failed read with its text in failure.
    if (ProbeSource(&snapshot->live, &failure) == OpenResult::kOpen) {
      snapshot->hasLive = true;
    } else {
      failures->push_back(failure);
      snapshot->live = Source{};
    }
  }
  return true;
}

bool HasFiles(const LogName& log) {
  FileStatus live;
  if (StatusOfPath(log.LivePath(), &live) == 0) return true;
  std::map<std::string, RotationFiles> rotations;
  return ListRotations(log, &rotations) && !rotations.empty();
}

int ListLogs(const std::string& directory, std::vector<std::string>* bases) {
  bases->clear();
  std::vector<std::string> names;
  if (const int error = ListDirectory(directory, &names); error != 0) return error;
  std::set<std::string> found;
  constexpr char kLiveEnd[] = ".log";
  constexpr std::size_t kLiveEndSize = sizeof kLiveEnd - 1;
  for (const std::string& name : names) {
    std::string base;
    // Rotated names are tried first because "_old.log" ends in ".log" as well; otherwise the stamp
    // would become part of a base. The set merges the many files of one log and gives the bases
    // sorted.
    if (RotationBase(name, &base)) {
      found.insert(base);
    } else if (name.size() > kLiveEndSize && name.compare(name.size() - kLiveEndSize, kLiveEndSize, kLiveEnd) == 0 &&
               StartsWithHeader(JoinPath(directory, name))) {
      found.insert(name.substr(0, name.size() - kLiveEndSize));
    }
  }
  bases->assign(found.begin(), found.end());
  return 0;
}

bool ArchiveIsFinal(const std::string& archivePath, const std::string& rotatedPath) {
  return ArchiveMatches(archivePath, rotatedPath);
}

LineSplitter::LineSplitter() : buffer_(new char[kLineBufferSize + 1]) {}

void LineSplitter::Split(LinePrinter& printer) {
  char* p = buffer_.get() + begin_;
  char* const end = buffer_.get() + end_;
  while (p < end) {
    char* const lf = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (lf == nullptr) break;
    printer.Line(p, static_cast<std::size_t>(lf - p), LineEnd::kLf);
    p = lf + 1;
  }
  begin_ = static_cast<std::size_t>(p - buffer_.get());
  // With nothing left over, the next read starts at the front again, which saves Pump a move.
  if (begin_ == end_) begin_ = end_ = 0;
}

// Reads and prints until the data ends or at least limit bytes were read; the limit is checked
// between reads, so the last may pass it. Without finish, an incomplete last line stays in the
// buffer for the next call to complete.
bool LineSplitter::Pump(ChunkReader& reader, LinePrinter& printer, bool finish, std::size_t limit) {
  for (std::size_t read = 0; read < limit;) {
    // For example, with begin_ 499000 and end_ 500000 only 24288 bytes are free, so the 1000 bytes
    // of the unfinished line move to the front and end_ becomes 1000.
    if (kLineBufferSize - end_ < kSmallestRead && begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // After the step above a full buffer means begin_ is 0, and Split has already found no LF in
    // it. Handing on a piece also leaves room to read: a request for 0 bytes would look like the
    // end of the data.
    if (end_ == kLineBufferSize) {
      // One line fills the buffer: hand on all of it but its last byte, which
      // may be the CR before the line's LF.
      printer.Line(buffer_.get(), end_ - 1, LineEnd::kContinues);
      buffer_[0] = buffer_[end_ - 1];
      end_ = 1;
    }
    const long n = reader.Read(buffer_.get() + end_, kLineBufferSize - end_);
    // The unfinished line is kept on a failed read; PrintSource calls Reset so that it does not
    // run into the next file.
    if (n < 0) return false;
    if (n == 0) break;
    end_ += static_cast<std::size_t>(n);
    read += static_cast<std::size_t>(n);
    Split(printer);
  }
  if (finish) Finish(printer);
  return true;
}

// Hands on a last line that has no LF, marked as such, and empties the buffer for the next file.
void LineSplitter::Finish(LinePrinter& printer) {
  if (end_ > begin_) printer.Line(buffer_.get() + begin_, end_ - begin_, LineEnd::kEndOfData);
  Reset();
}

}  // namespace velmora::cat
