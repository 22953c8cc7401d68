// SPDX-License-Identifier: MIT
// Pruning a log's archives, oldest first down to the backup count and by
// the age limit, and finishing the ones left half done.

#include "archive/log_archives.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/durability.h"
#include "archive/live_file.h"
#include "archive/rotation.h"
#include "archive/schedule.h"
#include "util/bounded.h"
#include "util/fixed_text.h"
#include "util/log_text.h"

namespace velmora::archive {

namespace {

using adapter::KovaFile;
using text::PathText;

constexpr const char* kZipEnd = ".zip";
constexpr const char* kRotatedEnd = "_old.log";
constexpr std::size_t kStampDigits = 14;

bool EndsWith(const std::string& text, const char* end) {
  const std::size_t n = std::strlen(end);
  return text.size() >= n && text.compare(text.size() - n, n, end) == 0;
}

// The part of an archive name that names its rotation: the name without a
// final ".zip" or "_old.log".
std::string RotationOf(const std::string& name) {
  for (const char* end : {kZipEnd, kRotatedEnd}) {
    if (name.size() > std::strlen(end) && EndsWith(name, end)) return name.substr(0, name.size() - std::strlen(end));
  }
  return name;
}

struct Archive {
  std::string rotation;
  std::vector<std::string> files;
  bool zip = false;
  bool rotated = false;
  // The oldest modification time of its files.
  std::time_t recorded = 0;
  std::uint32_t recordedNanoseconds = 0;
};

struct ListingCloser {
  void operator()(adapter::KovaDir* listing) const { adapter::KOVA_CloseDir(listing); }
};
struct FileCloser {
  void operator()(KovaFile* file) const { adapter::KOVA_Fclose(file); }
};
using FileHandle = std::unique_ptr<KovaFile, FileCloser>;

bool Join(const char* directoryPath, const std::string& name, PathText* path) {
  return path->Format("%s%s", directoryPath, name.c_str());
}

// The log's archives in the directory, from a listing that keeps only names
// holding the prefix. What pruning has dropped already, and what its
// archive threads are removing, is left out, and so, in a directory anyone
// can write, is every file that is not the process's own (IsOwnFile): it
// is neither counted nor ever removed. `complete` tells whether the listing
// could be opened and read to its end.
std::vector<Archive> ListArchives(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix,
                                  bool* complete = nullptr) {
  std::vector<Archive> archives;
  if (complete != nullptr) *complete = false;
  const std::vector<PathText> dropped = DroppedArchiveFiles();
  const std::unique_ptr<adapter::KovaDir, ListingCloser> listing(adapter::KOVA_ListAt(dir, prefix));
  if (listing == nullptr) return archives;
  std::unordered_map<std::string, std::size_t> byRotation;
  const bool shared = IsSharedDirectory(dir);
  adapter::KovaDirEntry entry{};
  adapter::KovaDirEntry* found = nullptr;
  int read = 0;
  while ((read = adapter::KOVA_ReadDir_S(listing.get(), &entry, &found)) == 0 && found != nullptr) {
    if (found->name == nullptr || !IsArchiveName(found->name, prefix)) continue;
    const std::string name = found->name;
    if (shared) {
      adapter::FileInfo info{};
      if (adapter::KOVA_StatAt(dir, name.c_str(), &info) != 0 || !IsOwnFile(info, true)) continue;
    }
    if (!dropped.empty()) {
      PathText path;
      if (Join(directoryPath, name, &path) && std::any_of(dropped.begin(), dropped.end(), [&path](const PathText& d) {
            return std::strcmp(d.c_str(), path.c_str()) == 0;
          })) {
        continue;
      }
    }
    const std::string rotation = RotationOf(name);
    auto [at, added] = byRotation.emplace(rotation, archives.size());
    if (added) archives.push_back(Archive{rotation, {}, false, false, 0, 0});
    Archive& archive = archives[at->second];
    archive.files.push_back(name);
    archive.zip = archive.zip || EndsWith(name, kZipEnd);
    archive.rotated = archive.rotated || EndsWith(name, kRotatedEnd);
  }
  if (complete != nullptr) *complete = read == 0;
  return archives;
}

// Dates each archive by the oldest modification time of its files; an
// archive whose files are all gone by now goes from the list.
void RecordTimes(adapter::KovaDirFd* dir, std::vector<Archive>* archives) {
  for (Archive& archive : *archives) {
    bool dated = false;
    for (const std::string& name : archive.files) {
      adapter::FileInfo info{};
      if (adapter::KOVA_StatAt(dir, name.c_str(), &info) != 0) continue;
      if (!dated || info.modified < archive.recorded ||
          (info.modified == archive.recorded && info.modifiedNanoseconds < archive.recordedNanoseconds)) {
        archive.recorded = info.modified;
        archive.recordedNanoseconds = info.modifiedNanoseconds;
      }
      dated = true;
    }
    if (!dated) archive.files.clear();
  }
  archives->erase(std::remove_if(archives->begin(), archives->end(), [](const Archive& a) { return a.files.empty(); }),
                  archives->end());
}

// Removes a rotation's files: the ones listed and the other one it may have
// made since (its archive thread's zip); the archive threads of this process
// that work on it are told, so that none makes it again. In a directory
// anyone can write, a name that holds someone else's file stays.
void RemoveRotation(adapter::KovaDirFd* dir, const char* directoryPath, const Archive& archive) {
  const bool shared = IsSharedDirectory(dir);
  for (const char* end : {kZipEnd, kRotatedEnd}) {
    const std::string name = archive.rotation + end;
    PathText path;
    if (Join(directoryPath, name, &path)) DropRunningArchive(path.c_str());
    adapter::FileInfo info{};
    if (shared && (adapter::KOVA_StatAt(dir, name.c_str(), &info) != 0 || !IsOwnFile(info, true))) continue;
    adapter::KOVA_UnlinkAt(dir, name.c_str());
  }
}

// Removes a rotation that has passed the age limit, unless its rotated file
// is still in use: whoever may still append to it or archive it holds a lock
// on it (live_file.h), so it goes only while this one holds it exclusively,
// and a run that wants it afterwards finds it gone. True when it went.
bool RemoveUnlessInUse(adapter::KovaDirFd* dir, const char* directoryPath, const Archive& archive) {
  if (archive.rotated) {
    const std::string name = archive.rotation + kRotatedEnd;
    const FileHandle rotated(adapter::KOVA_OpenAt(dir, name.c_str(), adapter::OpenHow::kAppend));
    if (rotated == nullptr) {
      // What cannot be opened (gone, not a regular file) is nobody's rotated
      // file in use; without descriptors nothing can be told.
      if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) return false;
    } else if (adapter::KOVA_LockFile(rotated.get(), adapter::FileLock::kExclusive) != 0) {
      return false;
    } else {
      RemoveRotation(dir, directoryPath, archive);
      return true;
    }
  }
  RemoveRotation(dir, directoryPath, archive);
  return true;
}

// The modification time before which an archive is older than the age
// limit; 0 when the limit reaches back beyond the epoch.
std::time_t AgeLimitCutoff(std::int64_t maxAgeMinutes) {
  const std::int64_t now = ClockSeconds();
  if (now <= 0 || maxAgeMinutes >= now / 60) return 0;
  return static_cast<std::time_t>(now - maxAgeMinutes * 60);
}

bool OlderFirst(const Archive& a, const Archive& b) {
  if (a.recorded != b.recorded) return a.recorded < b.recorded;
  if (a.recordedNanoseconds != b.recordedNanoseconds) return a.recordedNanoseconds < b.recordedNanoseconds;
  return a.rotation < b.rotation;
}

// What this process knows of one log's archives (by directory and archive
// prefix) between listings: the archives of the last listing, oldest first,
// and what its own rotations and prunings did since. A listing takes a
// while and runs beside the rotations, so a rotation that comes while one is
// on its way is kept in a journal and applied again to what the listing
// found when it is published.
struct ArchiveBook {
  struct Change {
    std::uint64_t number;
    bool added;
    Archive archive;
  };

  bool listed = false;            // a listing has been published
  std::vector<Archive> archives;  // oldest first
  std::uint64_t changes = 0;      // the number of the last change
  std::vector<Change> journal;    // kept while listings are on their way
  int listingsOnTheWay = 0;

  void Add(const Archive& archive) {
    const auto same = [&archive](const Archive& a) { return a.rotation == archive.rotation; };
    archives.erase(std::remove_if(archives.begin(), archives.end(), same), archives.end());
    archives.insert(std::upper_bound(archives.begin(), archives.end(), archive, OlderFirst), archive);
  }
  void Remove(const std::string& rotation) {
    archives.erase(std::remove_if(archives.begin(), archives.end(),
                                  [&rotation](const Archive& a) { return a.rotation == rotation; }),
                   archives.end());
  }
  void Record(bool added, const Archive& archive) {
    ++changes;
    if (listingsOnTheWay > 0) journal.push_back(Change{changes, added, archive});
    if (added) {
      Add(archive);
    } else {
      Remove(archive.rotation);
    }
  }
  void Publish(std::uint64_t begun, std::vector<Archive> found) {
    std::sort(found.begin(), found.end(), OlderFirst);
    archives = std::move(found);
    for (const Change& change : journal) {
      if (change.number <= begun) continue;
      if (change.added) {
        Add(change.archive);
      } else {
        Remove(change.archive.rotation);
      }
    }
    listed = true;
  }
  void EndListing() {
    if (listingsOnTheWay > 0) --listingsOnTheWay;
    if (listingsOnTheWay == 0) journal.clear();
  }
};

// Every book of the process. Never destroyed: archive threads finishing at
// the end of the process still find it.
class ArchiveBooks {
 public:
  static ArchiveBooks& Get() {
    static ArchiveBooks* const books = new ArchiveBooks;
    return *books;
  }

  // Runs f on the log's book under the lock, making the book when needed.
  template <typename F>
  auto With(const char* directoryPath, const char* prefix, F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<ArchiveBook>& book = books_[Key{directoryPath, prefix}];
    if (book == nullptr) book.reset(new ArchiveBook);
    return f(*book);
  }

  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  // In the child, with the lock held since before the fork by the thread
  // that forked, which is the child's one thread: the listings on their way
  // belong to the parent's archive threads.
  void ForgetListingsInChild() {
    for (auto& [key, book] : books_) {
      book->listingsOnTheWay = 0;
      book->journal.clear();
    }
    mutex_.unlock();
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::mutex mutex_;
  std::map<Key, std::unique_ptr<ArchiveBook>> books_;
};

// One listing of a log's archives, from its start to its publication in
// the log's book.
class Listing {
 public:
  Listing(const char* directoryPath, const char* prefix) : directoryPath_(directoryPath), prefix_(prefix) {
    begun_ = ArchiveBooks::Get().With(directoryPath_, prefix_, [](ArchiveBook& book) {
      ++book.listingsOnTheWay;
      return book.changes;
    });
  }
  ~Listing() {
    ArchiveBooks::Get().With(directoryPath_, prefix_, [this](ArchiveBook& book) {
      if (published_) book.Publish(begun_, std::move(found_));
      book.EndListing();
      return 0;
    });
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  // What the listing found, less what its caller pruned: published when the
  // listing ends.
  void Publish(std::vector<Archive> found) {
    found_ = std::move(found);
    published_ = true;
  }

 private:
  const char* directoryPath_;
  const char* prefix_;
  std::uint64_t begun_ = 0;
  std::vector<Archive> found_;
  bool published_ = false;
};

// A rotation of this log as its own rotations are named: the prefix and the
// 14 digits of the stamp, nothing else (the prefix may occur in the names of
// another log's archives too, which are counted but never finished here).
bool IsOwnRotation(const std::string& rotation, const std::string& prefix) {
  if (rotation.size() != prefix.size() + kStampDigits || rotation.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(rotation.begin() + static_cast<std::ptrdiff_t>(prefix.size()), rotation.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// True when the zip is one that an archive run of this library may have
// left cut off: empty (created, nothing written yet), or starting with the
// local header of an entry named `entryName`, as far as its bytes go (the
// header is written field by field, so a crash may leave part of it).
// Anything else at the archive's name was not made here.
bool IsOwnUnfinishedZip(KovaFile* zip, const char* entryName) {
  // Signature, then the fixed fields up to the name's length at offset 26,
  // the extra field's length at 28 and the name at 30.
  constexpr unsigned char kSignature[] = {'P', 'K', 3, 4};
  constexpr std::size_t kNameLengthAt = 26;
  constexpr std::size_t kNameAt = 30;
  const std::size_t nameLength = std::strlen(entryName);
  if (nameLength == 0 || nameLength > 0xFFFF) return false;
  std::string head(kNameAt + nameLength, '\0');
  if (adapter::KOVA_Fseek(zip, 0, SEEK_SET) != 0) return false;
  std::size_t got = 0;
  while (got < head.size()) {
    const long n = adapter::KOVA_Fread(zip, &head[got], head.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  for (std::size_t i = 0; i < sizeof kSignature && i < got; ++i) {
    if (static_cast<unsigned char>(head[i]) != kSignature[i]) return false;
  }
  if (got >= kNameLengthAt + 2) {
    const std::size_t recorded = static_cast<unsigned char>(head[kNameLengthAt]) |
                                 static_cast<std::size_t>(static_cast<unsigned char>(head[kNameLengthAt + 1])) << 8;
    if (recorded != nameLength) return false;
  }
  return got <= kNameAt || head.compare(kNameAt, got - kNameAt, entryName, got - kNameAt) == 0;
}

// True when the file starts with a header line, as every file a writer of
// this library makes does.
bool StartsWithHeader(KovaFile* file) {
  constexpr std::size_t kLength = sizeof text::kHeaderStart - 1;
  char start[kLength];
  return adapter::KOVA_Fseek(file, 0, SEEK_SET) == 0 &&
         adapter::KOVA_Fread(file, start, kLength) == static_cast<long>(kLength) &&
         std::memcmp(start, text::kHeaderStart, kLength) == 0;
}

// True when the file's last line is a note of an archive run that failed:
// it ends in a bare LF, as no log line does, and holds "LigOneImpl : " (at
// its start, or after a line that a killed writer left without its end).
bool EndsWithFailureNote(KovaFile* file) {
  constexpr long kTail = 512;  // longer than any note
  const long size = adapter::KOVA_Fsize(file);
  if (size < 2) return false;
  const long from = size > kTail ? size - kTail : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  if (adapter::KOVA_Fseek(file, from, SEEK_SET) != 0 ||
      adapter::KOVA_Fread(file, &tail[0], tail.size()) != static_cast<long>(tail.size()) || tail.back() != '\n' ||
      tail[tail.size() - 2] == '\r') {
    return false;
  }
  const std::size_t lineEnd = tail.rfind('\n', tail.size() - 2);
  const std::size_t start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
  return tail.find(text::kNoteStart, start) != std::string::npos;
}

void FinishLeftover(adapter::KovaDirFd* dir, const char* directoryPath, const char* fileName,
                    const std::string& rotation, const std::string& stamp, bool withZip,
                    const ArchiveControl& control) {
  const std::string rotatedName = rotation + kRotatedEnd;
  const std::string zipName = rotation + kZipEnd;
  // Only files of the library's own are touched: nothing else is archived,
  // written to or removed (IsOwnFile).
  const bool shared = IsSharedDirectory(dir);
  const auto own = [shared](KovaFile* file) {
    adapter::FileInfo info{};
    return adapter::KOVA_Fstat(file, &info) == 0 && IsOwnFile(info, shared);
  };
  const FileHandle rotated(adapter::KOVA_OpenAt(dir, rotatedName.c_str(), adapter::OpenHow::kAppend));
  if (rotated == nullptr || !own(rotated.get())) return;
  // A writer that has not moved on, or an archive thread, still has it.
  if (adapter::KOVA_LockFile(rotated.get(), adapter::FileLock::kExclusive) != 0) return;

  ArchiveJob job{};
  if (text::FormatBounded(job.logPath, sizeof job.logPath, "%s%s", directoryPath, rotatedName.c_str()) < 0 ||
      text::FormatBounded(job.zipPath, sizeof job.zipPath, "%s%s", directoryPath, zipName.c_str()) < 0 ||
      text::FormatBounded(job.entryName, sizeof job.entryName, "%s_%s.log", fileName, stamp.c_str()) < 0) {
    return;
  }
  job.level = kArchiveLevel;
  if (!withZip) {
    // No archive run ever got to it (its process ended or was killed right
    // after the rotation, or no run could start): archived now. One that
    // failed says so in its last line and stays; a file that does not start
    // as a log file does was not made by this library and stays too.
    if (StartsWithHeader(rotated.get()) && !EndsWithFailureNote(rotated.get())) {
      ArchiveRotatedLog(job, ArchiveFiles{dir, rotated.get()}, control);
    }
    return;
  }
  FileHandle zip(adapter::KOVA_OpenAt(dir, zipName.c_str(), adapter::OpenHow::kRead));
  if (zip == nullptr || !own(zip.get())) return;
  // A file at these names that no archive run of this library made is
  // someone else's: both stay as they are.
  if (!IsOwnUnfinishedZip(zip.get(), job.entryName)) return;
  EntryDigest digest{};
  if (!DigestOf(rotated.get(), &digest)) return;
  if (ArchiveHolds(zip.get(), job.zipPath, job.entryName, digest)) {
    // Synced to disk, as an archive run does it: the zip and its name are on
    // the storage before the rotated file goes. (The run that wrote the zip
    // may have ended before its sync.) The zip is opened to be written for
    // that, since a sync of a file opened for reading is refused on some
    // systems; a sync that fails keeps the rotated file.
    const auto durable = [&] {
      if (!SyncsToDisk()) return true;
      const FileHandle forSync(adapter::KOVA_OpenAt(dir, zipName.c_str(), adapter::OpenHow::kAppend));
      return forSync != nullptr && adapter::KOVA_SyncFile(forSync.get()) == 0 && adapter::KOVA_SyncDirectory(dir) == 0;
    };
    if (durable()) RemoveIfStill(dir, rotatedName.c_str(), rotated.get());
    return;
  }
  // Cut off by a crash, or made before the rotated file grew: made again,
  // from the rotated file as it is now.
  if (!RemoveIfStill(dir, zipName.c_str(), zip.get())) return;
  zip.reset();
  ArchiveRotatedLog(job, ArchiveFiles{dir, rotated.get()}, control);
}

}  // namespace

bool ArchivePrefix(const char* fileName, PathText* prefix) {
  const char* lastDot = fileName != nullptr ? std::strrchr(fileName, '.') : nullptr;
  return lastDot != nullptr && prefix->Format("%.*s_", static_cast<int>(lastDot - fileName), fileName);
}

namespace {

// The archives of the book older than `cutoff` by the time their files
// record, but for `own`: each goes unless it is still in use, and leaves the
// book once it has gone. The book is not held while the files are looked at.
void PruneByAge(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, const char* own,
                std::time_t cutoff) {
  if (cutoff <= 0) return;
  const std::vector<Archive> aged = ArchiveBooks::Get().With(directoryPath, prefix, [own, cutoff](ArchiveBook& book) {
    std::vector<Archive> out;
    for (const Archive& archive : book.archives) {  // oldest first
      if (archive.recorded >= cutoff) break;
      if (own == nullptr || archive.rotation != own) out.push_back(archive);
    }
    return out;
  });
  for (const Archive& archive : aged) {
    if (!RemoveUnlessInUse(dir, directoryPath, archive)) continue;
    ArchiveBooks::Get().With(directoryPath, prefix, [&archive](ArchiveBook& book) {
      book.Record(false, archive);
      return 0;
    });
  }
}

}  // namespace

void PruneOldest(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, std::int32_t keep,
                 const char* own, std::int64_t maxAgeMinutes) {
  if (dir == nullptr || directoryPath == nullptr || prefix == nullptr || keep < 0) return;
  {
    Listing listing(directoryPath, prefix);
    bool complete = false;
    std::vector<Archive> archives = ListArchives(dir, directoryPath, prefix, &complete);
    // A listing that failed shows nothing for sure: nothing is pruned, and
    // the book stays as it was.
    if (!complete) return;
    RecordTimes(dir, &archives);
    listing.Publish(std::move(archives));
  }
  // What goes is decided from the book, which now holds the listing with
  // what the process did meanwhile applied again: a listing read while a
  // rotation made room and moved its file may show both the archive that
  // went and the one that came, and would take one archive too many away.
  const std::vector<Archive> surplus = ArchiveBooks::Get().With(directoryPath, prefix, [keep, own](ArchiveBook& book) {
    std::vector<Archive> out;
    std::size_t count = book.archives.size();
    for (const Archive& archive : book.archives) {  // oldest first
      if (count <= static_cast<std::size_t>(keep)) break;
      if (own != nullptr && archive.rotation == own) continue;
      out.push_back(archive);
      --count;
    }
    for (const Archive& archive : out) book.Record(false, archive);
    return out;
  });
  for (const Archive& archive : surplus) RemoveRotation(dir, directoryPath, archive);
  if (maxAgeMinutes > 0) PruneByAge(dir, directoryPath, prefix, own, AgeLimitCutoff(maxAgeMinutes));
}

void LearnArchives(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix) {
  if (dir == nullptr || directoryPath == nullptr || prefix == nullptr) return;
  const bool listed = ArchiveBooks::Get().With(directoryPath, prefix, [](ArchiveBook& book) { return book.listed; });
  if (listed) return;
  Listing listing(directoryPath, prefix);
  bool complete = false;
  std::vector<Archive> archives = ListArchives(dir, directoryPath, prefix, &complete);
  if (!complete) return;
  RecordTimes(dir, &archives);
  listing.Publish(std::move(archives));
}

void MakeRoomForOneMore(adapter::KovaDirFd* dir, const char* directoryPath, const char* prefix, std::int32_t keep) {
  if (dir == nullptr || directoryPath == nullptr || prefix == nullptr || keep <= 0) return;
  // Known since the log's first open, unless the listing failed then.
  LearnArchives(dir, directoryPath, prefix);
  const std::vector<Archive> oldest = ArchiveBooks::Get().With(directoryPath, prefix, [keep](ArchiveBook& book) {
    std::vector<Archive> out;
    if (!book.listed) return out;  // no listing could be taken: nothing is known to prune
    while (book.archives.size() >= static_cast<std::size_t>(keep)) {
      // A copy: recording the removal erases the book's own element.
      out.push_back(book.archives.front());
      book.Record(false, out.back());
    }
    return out;
  });
  for (const Archive& archive : oldest) RemoveRotation(dir, directoryPath, archive);
}

void CountNewRotation(const char* directoryPath, const char* prefix, const char* rotation,
                      const adapter::FileInfo& rotated) {
  if (directoryPath == nullptr || prefix == nullptr || rotation == nullptr) return;
  const Archive archive{rotation, {}, false, true, rotated.modified, rotated.modifiedNanoseconds};
  ArchiveBooks::Get().With(directoryPath, prefix, [&archive](ArchiveBook& book) {
    book.Record(true, archive);
    return 0;
  });
}

void PrepareBooksForFork() { ArchiveBooks::Get().LockForFork(); }
void BooksParentAfterFork() { ArchiveBooks::Get().UnlockAfterFork(); }
void BooksChildAfterFork() { ArchiveBooks::Get().ForgetListingsInChild(); }

void FinishLeftovers(adapter::KovaDirFd* dir, const char* directoryPath, const char* fileName,
                     const ArchiveControl& control) {
  PathText prefix;
  if (dir == nullptr || directoryPath == nullptr || fileName == nullptr || !ArchivePrefix(fileName, &prefix)) return;
  for (const Archive& archive : ListArchives(dir, directoryPath, prefix.c_str())) {
    if (control.hurry != nullptr && control.hurry->load()) return;
    if (!archive.rotated || !IsOwnRotation(archive.rotation, prefix.c_str())) continue;
    FinishLeftover(dir, directoryPath, fileName, archive.rotation, archive.rotation.substr(prefix.size()), archive.zip,
                   control);
  }
}

void PruneArchives(const char* directory, const char* prefix, std::int32_t keep) {
  if (directory == nullptr || prefix == nullptr || keep <= 0) return;
  adapter::KovaDirFd* dir = adapter::KOVA_OpenDirectory(directory);
  if (dir == nullptr) return;
  PruneOldest(dir, directory, prefix, keep - 1);
  adapter::KOVA_CloseDirectory(dir);
}

}  // namespace velmora::archive
