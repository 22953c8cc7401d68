// SPDX-License-Identifier: MIT
// The archive thread: a rotated file zipped, the archive checked, the rotated
// file removed or kept with a note; the running threads' bookkeeping; the
// stand-alone steps of an archive run.

#include "archive/archive.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "adapter/path_map.h"
#include "archive/durability.h"
#include "archive/live_file.h"
#include "archive/log_archives.h"
#include "archive/zip_ops.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::archive {

namespace {

using adapter::KovaFile;

constexpr std::size_t kMessageSize = 4096;
using Message = text::FixedText<kMessageSize>;
constexpr int kAttempts = 3;
constexpr std::uint32_t kSmallestArchive = 2048;
// The rotated file is read and compressed this much at a time.
constexpr std::size_t kChunkSize = 256 * 1024;
constexpr int kNoContent = -104;
constexpr int kReadFailed = -1;
constexpr int kMemoryLevel = 8;
// How often a run looks whether the other writers have moved on.
constexpr int kWriterPollMilliseconds = 10;

// What an archive run writes when a step fails: the notes appended to the
// rotated file that stays, and the lines that go to standard output. These
// texts are part of the library's file format and output as readers and
// tools already match them, spelling, spacing and numbering included
// ("LigOneImpl", "ret is %d. num is", "sprintf_s error 1 "): they must stay
// exactly as they are and must not be "corrected".
constexpr char kCreateZipFlowFailed[] = "LigOneImpl : CreateZipFlow failed!\n";
constexpr char kCompressZipFileFailed[] = "LigOneImpl : CompressZipFile failed, ret is %d, num is %d.\n";
constexpr char kWriteZipFileFailed[] = "LigOneImpl : WriteZipFile failed, ret is %d. num is %d.\n";
constexpr char kIfCompressIsOKFailed[] = "LigOneImpl : IfCompressIsOK failed, ifCompressOK(%d), newZipFileSize(%d)\n";
// When no archive run could start for a rotated file (no thread, or no
// descriptor for it): the same kind of note, for the step before the four.
constexpr char kArchiveThreadFailed[] = "LigOneImpl : StartArchiveThread failed!\n";
// When the note itself does not fit its area: one for each of the three
// notes above that take numbers, in their order.
constexpr char kCompressNoteFailed[] = "sprintf_s error 1 \n";
constexpr char kWriteNoteFailed[] = "sprintf_s error 2 \n";
constexpr char kIfCompressNoteFailed[] = "sprintf_s error 3 \n";
constexpr char kOpenForReadingFailed[] = "error in opening %s for reading\n";
constexpr char kNoMemory[] = "Error allocating memory\n";
constexpr char kReadingFailed[] = "error in reading %s\n";
constexpr char kWriteInZipFailed[] = "error in writing %s in the zipfile\n";
constexpr char kCloseEntryFailed[] = "error in closing %s in the zipfile\n";
constexpr char kCloseZipFailed[] = "error in closing %s\n";

// Appends a failure note to a rotated file. The note is the archive run's,
// not a line of the log: the file keeps the modification time of its last
// line, by which pruning dates its archive, so a note written late does not
// make an older archive look newer than the ones after it.
void AppendNote(KovaFile* rotated, const char* text) {
  adapter::FileInfo before{};
  const bool dated = adapter::KOVA_Fstat(rotated, &before) == 0;
  adapter::KOVA_Fprintf(rotated, "%s", text);
  if (dated) adapter::KOVA_CopyModifiedTime(rotated, &before);
}

// Prints one formatted line to standard output.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintLine(const char* format, ...) {
  Message line;
  std::va_list args;
  va_start(args, format);
  const int n = text::VFormatBounded(line.data(), Message::kCapacity, format, args);
  va_end(args);
  if (n > 0) adapter::PrintToStandardOutput(line.c_str());
}

// The end position of a file opened for reading; false when it cannot be
// opened.
bool EndPosition(const char* path, long* position) {
  KovaFile* file = adapter::KOVA_Fopen(path, "rb");
  if (file == nullptr) return false;
  adapter::KOVA_Fseek(file, 0, SEEK_END);
  *position = adapter::KOVA_Ftell(file);
  adapter::KOVA_Fclose(file);
  return true;
}

struct ChunkBuffer {
  std::unique_ptr<unsigned char[]> data{new (std::nothrow) unsigned char[kChunkSize]};
};

struct DirectoryCloser {
  void operator()(adapter::KovaDirFd* dir) const { adapter::KOVA_CloseDirectory(dir); }
};
using DirectoryHandle = std::unique_ptr<adapter::KovaDirFd, DirectoryCloser>;
struct FileCloser {
  void operator()(KovaFile* file) const { adapter::KOVA_Fclose(file); }
};
using FileHandle = std::unique_ptr<KovaFile, FileCloser>;

// The directory part of an engine path ("\\logs\\app.log" gives "\\logs\\")
// and its last component.
bool SplitAtLastSeparator(const char* path, text::PathText* directory, const char** name) {
  const char* last = std::strrchr(path, '\\');
  *name = last != nullptr ? last + 1 : path;
  if (last == nullptr) {
    directory->Clear();
    return true;
  }
  return directory->Format("%.*s", static_cast<int>(last + 1 - path), path);
}

DirectoryHandle OpenDirectoryOf(const char* path, const char** name) {
  text::PathText directory;
  if (path == nullptr || !SplitAtLastSeparator(path, &directory, name)) return DirectoryHandle();
  return DirectoryHandle(adapter::KOVA_OpenDirectory(directory.c_str()));
}

// The file's last write in local time as a DOS date and time.
std::uint32_t DosTimeOf(std::time_t modified) {
  adapter::LocalTime t{};
  adapter::LocalTimeOf(modified, &t);
  // A DOS date counts years from 1980 in 7 bits.
  if (t.year < 1980) t = adapter::LocalTime{1980, 1, 1, 0, 0, 0, 0};
  if (t.year > 2107) t = adapter::LocalTime{2107, 12, 31, 23, 59, 58, 0};
  const std::uint32_t date = static_cast<std::uint32_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  const std::uint32_t time = static_cast<std::uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  return (date << 16) | (time & 0xffffu);
}

// Sizes from 0xffffffff up do not fit the 32-bit fields of a plain entry.
int Zip64For(std::uint64_t size) { return size >= 0xffffffffu ? 1 : 0; }

// "Made by" of every entry: host system 3 (Unix) in the upper byte, so that
// extracting tools read the mode from the external attributes; version 2.0
// of the format in the lower one.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
// The extended-timestamp extra field: its tag, and the flag of a
// modification time. The time is seconds since the epoch, in UTC, so it
// does not depend on the zone of the reader as the DOS time does.
constexpr std::uint16_t kExtendedTimestamp = 0x5455;
constexpr unsigned char kHasModificationTime = 0x01;
// The type bits of a regular file in a Unix mode (S_IFREG).
constexpr std::uint32_t kRegularFileType = 0100000;

// What an entry records of the rotated file for Unix: its mode in the
// upper 16 bits of the external attributes, and its modification time in an
// extended-timestamp field, in the local header and the central directory
// alike (the central one holds only the modification time in any case).
struct UnixEntryFields {
  uLong externalAttributes;
  unsigned char localExtra[9];
  uInt localExtraSize;
  unsigned char centralExtra[9];
  uInt centralExtraSize;
};

void PutLittleEndian(unsigned char* out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The fields for a file as stat() describes it. A time outside the 32 bits
// of the field is left out.
void UnixFieldsOf(const adapter::FileInfo& file, UnixEntryFields* fields) {
  // A Unix mode with its file type: the rotated file is a regular file.
  fields->externalAttributes = static_cast<uLong>(kRegularFileType | (file.mode & 07777u)) << 16;
  if (file.modified < 0 || static_cast<std::uint64_t>(file.modified) > 0xffffffffu) return;
  unsigned char field[9];
  PutLittleEndian(field, kExtendedTimestamp, 2);
  PutLittleEndian(field + 2, 5, 2);  // data size: the flags and one time
  field[4] = kHasModificationTime;
  PutLittleEndian(field + 5, static_cast<std::uint32_t>(file.modified), 4);
  std::memcpy(fields->localExtra, field, sizeof field);
  std::memcpy(fields->centralExtra, field, sizeof field);
  fields->localExtraSize = fields->centralExtraSize = sizeof field;
}

// Opens the entry for a file that `source` describes (null when it could
// not be looked at): the entry takes the file's date, its Unix mode and time
// fields, and a zip64 entry when the file is too large for a plain one. Both CompressZipFile and the archive
// thread open their entries here.
int OpenEntryOf(const adapter::FileInfo* source, std::int32_t level, const char* entryName, zipFile zip) {
  if (entryName == nullptr || entryName[0] == '\0') return ZIP_PARAMERROR;
  zip_fileinfo info{};
  UnixEntryFields unixFields{};
  int zip64 = 0;
  if (source != nullptr) {
    info.dosDate = DosTimeOf(source->modified);
    zip64 = Zip64For(source->size);
    UnixFieldsOf(*source, &unixFields);
  }
  info.external_fa = unixFields.externalAttributes;
  return Zip().openEntry.load()(zip, entryName, &info, unixFields.localExtra, unixFields.localExtraSize,
                                unixFields.centralExtra, unixFields.centralExtraSize, nullptr,
                                level != 0 ? Z_DEFLATED : 0, level, 0, -MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY,
                                nullptr, 0, kMadeByUnix, 0, zip64);
}

// Opens the entry for the rotated file as it is now.
int OpenEntry(KovaFile* rotated, std::int32_t level, const char* entryName, zipFile zip) {
  adapter::FileInfo source{};
  return OpenEntryOf(adapter::KOVA_Fstat(rotated, &source) == 0 ? &source : nullptr, level, entryName, zip);
}

// Copies the whole file, from its start, into the open entry in chunks.
// A run that pruning dropped (`dropped` set) stops between chunks: what it
// would make is removed anyway.
int CopyIntoEntry(KovaFile* file, const char* filePath, zipFile zip, EntryDigest* digest,
                  const std::atomic<bool>* dropped = nullptr) {
  adapter::FileInfo info{};
  if (file == nullptr || adapter::KOVA_Fstat(file, &info) != 0 || info.size == 0) return kNoContent;
  if (adapter::KOVA_Fseek(file, 0, SEEK_SET) != 0) {
    PrintLine(kOpenForReadingFailed, filePath);
    return kReadFailed;
  }
  ChunkBuffer buffer;
  if (buffer.data == nullptr) {
    PrintLine(kNoMemory);
    return kNoContent;
  }

  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  int e = ZIP_OK;
  long n;
  do {
    e = ZIP_OK;
    n = adapter::KOVA_Fread(file, buffer.data.get(), kChunkSize);
    if (n < 0) {
      PrintLine(kReadingFailed, filePath);
      e = kReadFailed;
    } else if (n > 0) {
      crc = crc32(crc, buffer.data.get(), static_cast<uInt>(n));
      total += static_cast<std::uint64_t>(n);
      e = Zip().write.load()(zip, buffer.data.get(), static_cast<unsigned>(n));
      if (e < 0) PrintLine(kWriteInZipFailed, filePath);
    }
  } while (e == ZIP_OK && n > 0 && (dropped == nullptr || !dropped->load()));
  if (digest != nullptr) *digest = EntryDigest{total, static_cast<std::uint32_t>(crc)};
  return e;
}

// Decompresses the current entry; its byte count and CRC-32 into `digest`.
bool ReadEntry(unzFile archive, EntryDigest* digest) {
  ChunkBuffer buffer;
  if (buffer.data == nullptr || unzOpenCurrentFile(archive) != UNZ_OK) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  int n;
  while ((n = unzReadCurrentFile(archive, buffer.data.get(), kChunkSize)) > 0) {
    crc = crc32(crc, buffer.data.get(), static_cast<uInt>(n));
    total += static_cast<std::uint64_t>(n);
  }
  // After a complete read minizip compares the entry's CRC itself.
  const bool closed = unzCloseCurrentFile(archive) == UNZ_OK;
  digest->size = total;
  digest->crc = static_cast<std::uint32_t>(crc);
  return n == 0 && closed;
}

// Reads the archive back through the file that was written: true when it
// holds exactly one entry, named entryName, whose bytes decompress to
// `digest`.
bool VerifyArchive(ZipFileTarget& target, const char* nativePath, const char* entryName, const EntryDigest& digest) {
  if (entryName == nullptr) return false;
  zlib_filefunc64_def functions = ZipFileFunctions(&target);
  unzFile archive = unzOpen2_64(nativePath, &functions);
  if (archive == nullptr) return false;
  unz_global_info64 global{};
  unz_file_info64 info{};
  char name[kNameSize] = {};
  EntryDigest read{};
  const bool ok = unzGetGlobalInfo64(archive, &global) == UNZ_OK && global.number_entry == 1 &&
                  unzGoToFirstFile(archive) == UNZ_OK &&
                  unzGetCurrentFileInfo64(archive, &info, name, sizeof name, nullptr, 0, nullptr, 0) == UNZ_OK &&
                  std::strcmp(name, entryName) == 0 && info.uncompressed_size == digest.size &&
                  info.crc == digest.crc && ReadEntry(archive, &read) && read.size == digest.size &&
                  read.crc == digest.crc;
  unzClose(archive);
  return ok;
}

zipFile CreateArchive(ZipFileTarget& target, const char* nativePath) {
  if (nativePath[0] == '\0') return nullptr;
  zlib_filefunc64_def functions = ZipFileFunctions(&target);
  return Zip().open.load()(nativePath, APPEND_STATUS_CREATE, nullptr, &functions);
}

// True once no other open of the file is left: every other writer has moved
// on to the new live file. Waits up to the grace period, less when told to
// hurry or when the run was dropped.
bool WaitForSoleUse(KovaFile* rotated, const ArchiveControl& control) {
  const auto set = [](const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); };
  for (int waited = 0;; waited += kWriterPollMilliseconds) {
    if (adapter::KOVA_LockFile(rotated, adapter::FileLock::kExclusive) == 0) return true;
    if (errno != EAGAIN) return true;  // no locks on this file system: nobody can be seen
    if (waited >= kWriterGraceMilliseconds || set(control.hurry) || set(control.dropped)) return false;
    adapter::SleepMilliseconds(kWriterPollMilliseconds);
  }
}

// The running archive threads. Each thread, when its work is done, joins the
// threads that finished before it, so finished threads never pile up and the
// logging path only ever takes the short list lock, never a join.
class ArchiveThreads {
 public:
  bool Start(const ArchiveJob& job, const ArchiveFiles& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    try {
      workers_.emplace_back();
    } catch (...) {
      return false;
    }
    Worker* self = &workers_.back();
    self->job = job;
    self->files = files;
    self->owner = this;
    if (adapter::StartThread(&Run, self, &self->thread) != 0) {
      workers_.pop_back();
      return false;
    }
    return true;
  }

  void WaitAll() {
    std::list<Worker> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.splice(all.end(), workers_);
    }
    // A joined thread has joined whatever it took out of the list before.
    for (Worker& w : all) adapter::JoinThread(w.thread);
  }

  // No thread starts after this, and the running ones wait for nobody.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    hurry_.store(true);
  }

  // The lock under which Drop marks a run: a run creates its archive under
  // it too (ZipFileTarget::dropLock), so that a pruning that drops the run
  // and then removes its names either removes the archive or keeps it from
  // being made: a dropped run's zip never shows up after its rotation went.
  std::mutex& DropLock() { return mutex_; }

  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  // In the child, with the lock held since before the fork.
  void ForgetInChild() {
    for (Worker& w : workers_) {
      adapter::KOVA_Fclose(w.files.rotated);
      adapter::KOVA_CloseDirectory(w.files.directory);
    }
    // Their threads exist only in the parent: nothing is joined here.
    workers_.clear();
    dropped_.clear();
    // Held since before the fork by the forking thread, the child's one
    // thread, which lets it go.
    mutex_.unlock();
  }

  void Drop(const char* path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Worker& w : workers_) {
      if (w.finished || w.dropped.load() || !Names(w.job, path)) continue;
      w.dropped.store(true);
      try {
        dropped_.push_back(Dropped{w.job, false});
      } catch (...) {
        // Without the record a later listing may count the leftovers once.
      }
    }
  }

  std::vector<text::PathText> DroppedFiles() {
    std::vector<text::PathText> files;
    std::lock_guard<std::mutex> lock(mutex_);
    // A job that finished before this call removed its zip before it
    // finished, so no listing taken from now on shows anything of it.
    dropped_.erase(std::remove_if(dropped_.begin(), dropped_.end(), [](const Dropped& d) { return d.finished; }),
                   dropped_.end());
    for (const Dropped& d : dropped_) {
      files.emplace_back(d.job.logPath);
      files.emplace_back(d.job.zipPath);
    }
    return files;
  }

 private:
  struct Worker {
    adapter::KovaThread* thread = nullptr;
    ArchiveJob job{};
    ArchiveFiles files{};
    std::atomic<bool> dropped{false};
    bool finished = false;
    ArchiveThreads* owner = nullptr;
  };
  // A dropped job, kept past its thread's end until no listing taken while
  // the thread ran can be in use any more.
  struct Dropped {
    ArchiveJob job;
    bool finished;
  };

  static void Run(void* worker) {
    Worker* self = static_cast<Worker*>(worker);
    // Compression yields the cores to the threads that log.
    adapter::LowerThreadPriority();
    const ArchiveJob& job = self->job;
    const ArchiveControl control{&self->dropped, &self->owner->hurry_};
    text::PathText prefix;
    const bool tend = ArchivePrefix(job.logName, &prefix);
    // The rotation made room for its archive before it moved the file; the
    // listing after the run corrects what the process knows of the log's
    // archives (and prunes what other processes added), the new rotation
    // counted and never among those that go.
    if (self->files.rotated != nullptr) ArchiveRotatedLog(job, self->files, control);
    text::PathText own;
    const bool owned = self->files.rotated != nullptr && OwnRotation(job, &own);
    if (tend) {
      PruneOldest(self->files.directory, job.logDirectory, prefix.c_str(), job.backupCount,
                  owned ? own.c_str() : nullptr, job.maxAgeMinutes);
      FinishLeftovers(self->files.directory, job.logDirectory, job.logName, control);
    }
    self->owner->Finish(self);
  }

  // The rotation of the job's rotated file: its name without "_old.log".
  static bool OwnRotation(const ArchiveJob& job, text::PathText* rotation) {
    const char* name = std::strrchr(job.logPath, '\\');
    name = name != nullptr ? name + 1 : job.logPath;
    const std::size_t length = std::strlen(name);
    constexpr std::size_t kEnd = sizeof "_old.log" - 1;
    return length > kEnd && rotation->Format("%.*s", static_cast<int>(length - kEnd), name);
  }

  static bool Names(const ArchiveJob& job, const char* path) {
    return std::strcmp(job.logPath, path) == 0 || std::strcmp(job.zipPath, path) == 0;
  }

  void Finish(Worker* self) {
    std::list<Worker> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        const auto next = std::next(it);
        if (it->finished) done.splice(done.end(), workers_, it);
        it = next;
      }
      self->finished = true;
      // Closed under the lock, so that a fork's child never closes them again.
      adapter::KOVA_Fclose(self->files.rotated);
      adapter::KOVA_CloseDirectory(self->files.directory);
      self->files = ArchiveFiles{};
      if (self->dropped.load()) {
        for (Dropped& d : dropped_) {
          if (std::strcmp(d.job.logPath, self->job.logPath) == 0) d.finished = true;
        }
      }
    }
    for (Worker& w : done) adapter::JoinThread(w.thread);
  }

  std::mutex mutex_;
  std::list<Worker> workers_;
  std::vector<Dropped> dropped_;
  bool closed_ = false;
  std::atomic<bool> hurry_{false};
};

// Never destroyed: a rotation from a late static destructor finds the list
// closed rather than gone.
ArchiveThreads& Threads() {
  static ArchiveThreads* const threads = new ArchiveThreads;
  return *threads;
}

}  // namespace

void StartArchiveThread(const ArchiveJob& job, ArchiveFiles files) noexcept {
  const bool work = files.rotated != nullptr || job.logName[0] != '\0';
  if (files.directory == nullptr || !work || !Threads().Start(job, files)) {
    if (files.directory != nullptr) NoteArchiveNotStarted(files.rotated);
    adapter::KOVA_Fclose(files.rotated);
    adapter::KOVA_CloseDirectory(files.directory);
  }
}

void NoteArchiveNotStarted(KovaFile* rotated) noexcept {
  // Only once no other writer can append to it any more, as every note:
  // else the rotated file stays without one and a later rotation or start
  // archives it (log_archives.h).
  if (rotated != nullptr && adapter::KOVA_LockFile(rotated, adapter::FileLock::kExclusive) == 0) {
    AppendNote(rotated, kArchiveThreadFailed);
  }
}

void WaitForArchiveThreads() { Threads().WaitAll(); }

void FinishArchiveThreads() {
  Threads().Close();
  Threads().WaitAll();
}

void PrepareFork() {
  Threads().LockForFork();
  PrepareBooksForFork();
}
void ParentAfterFork() {
  BooksParentAfterFork();
  Threads().UnlockAfterFork();
}
void ChildAfterFork() {
  BooksChildAfterFork();
  Threads().ForgetInChild();
}

void DropRunningArchive(const char* path) {
  if (path != nullptr) Threads().Drop(path);
}

std::vector<text::PathText> DroppedArchiveFiles() { return Threads().DroppedFiles(); }

std::int32_t ArchiveRotatedLog(const ArchiveJob& job) {
  const char* rotatedName = nullptr;
  const DirectoryHandle directory = OpenDirectoryOf(job.logPath, &rotatedName);
  const FileHandle rotated(
      directory != nullptr ? adapter::KOVA_OpenAt(directory.get(), rotatedName, adapter::OpenHow::kAppend) : nullptr);
  return ArchiveRotatedLog(job, ArchiveFiles{directory.get(), rotated.get()}, ArchiveControl{});
}

std::int32_t ArchiveRotatedLog(const ArchiveJob& job, const ArchiveFiles& files, const ArchiveControl& control) {
  const auto isDropped = [&control] { return control.dropped != nullptr && control.dropped->load(); };
  if (isDropped()) return -1;
  KovaFile* const rotated = files.rotated;
  const char* rotatedName = std::strrchr(job.logPath, '\\');
  rotatedName = rotatedName != nullptr ? rotatedName + 1 : job.logPath;

  // Once no other writer can append to the rotated file, its failure lines
  // may follow its last line there; before, they would come between the
  // lines of a writer that has not yet moved on.
  bool sole = rotated != nullptr && WaitForSoleUse(rotated, control);
  const auto note = [&](const char* text) {
    if (sole && !isDropped() && rotated != nullptr) AppendNote(rotated, text);
  };
  const std::int32_t level = job.level;
  Message message;
  bool ifCompressOK = false;
  std::uint32_t newZipFileSize = 0;

  // The archive lives in the rotated file's directory; a job that names
  // another one (only a stand-alone call does) gets that directory opened.
  const char* zipName = nullptr;
  text::PathText zipDirectoryPath;
  DirectoryHandle zipDirectory;
  adapter::KovaDirFd* zipDir = files.directory;
  if (!SplitAtLastSeparator(job.zipPath, &zipDirectoryPath, &zipName)) zipName = "";
  text::PathText rotatedDirectoryPath;
  const char* ignored = nullptr;
  if (!SplitAtLastSeparator(job.logPath, &rotatedDirectoryPath, &ignored) ||
      std::strcmp(rotatedDirectoryPath.c_str(), zipDirectoryPath.c_str()) != 0) {
    zipDirectory.reset(adapter::KOVA_OpenDirectory(zipDirectoryPath.c_str()));
    zipDir = zipDirectory.get();
  }
  char nativeZip[adapter::kNativePathSize];
  if (!adapter::ToNativePath(job.zipPath, nativeZip, sizeof nativeZip)) nativeZip[0] = '\0';

  adapter::FileInfo source{};
  const bool measured = rotated != nullptr && adapter::KOVA_Fstat(rotated, &source) == 0;
  ZipFileTarget target;
  target.directory = zipDir;
  target.name = zipName;
  target.like = measured ? &source : nullptr;
  // Only what this run created is ever removed again: a file that was
  // under the archive's name already is someone else's.
  const auto removeArchive = [&] {
    if (target.written != nullptr) RemoveIfStill(zipDir, zipName, target.written);
  };

  if (control.dropped != nullptr) {
    target.dropped = control.dropped;
    target.dropLock = &Threads().DropLock();
  }
  zipFile zip = zipDir != nullptr ? CreateArchive(target, nativeZip) : nullptr;
  if (isDropped()) {
    if (zip != nullptr) Zip().close.load()(zip, nullptr);
    removeArchive();
    return -1;
  }
  if (zip == nullptr) {
    note(kCreateZipFlowFailed);
    removeArchive();
    return -1;
  }

  EntryDigest digest{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    message.Clear();
    const int r = OpenEntry(rotated, level, job.entryName, zip);
    if (r != 0) {
      if (!message.Format(kCompressZipFileFailed, r, attempt)) {
        PrintLine(kCompressNoteFailed);
      }
    } else {
      const int e = CopyIntoEntry(rotated, job.logPath, zip, &digest, control.dropped);
      if (e == 0) {
        ifCompressOK = true;
        break;
      }
      if (!message.Format(kWriteZipFileFailed, e, attempt)) {
        PrintLine(kWriteNoteFailed);
      }
    }
    note(message.c_str());
  }

  std::int32_t result = -1;
  if (ifCompressOK) {
    result = Zip().closeEntry.load()(zip);
    if (result != ZIP_OK) {
      PrintLine(kCloseEntryFailed, job.logPath);
      ifCompressOK = false;
    }
  }
  if (Zip().close.load()(zip, nullptr) != ZIP_OK) {
    PrintLine(kCloseZipFailed, job.logPath);
    ifCompressOK = false;
  }

  adapter::FileInfo written{};
  if (ifCompressOK && adapter::KOVA_Fstat(target.written, &written) == 0) {
    newZipFileSize = written.size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(written.size);
  }
  if (!isDropped() && ifCompressOK && newZipFileSize >= kSmallestArchive) {
    if (VerifyArchive(target, nativeZip, job.entryName, digest) && !isDropped()) {
      // Dated like what it holds, so that pruning, which goes by the time
      // an archive's files record, sees it where its lines belong.
      adapter::FileInfo read{};
      if (adapter::KOVA_Fstat(rotated, &read) == 0) adapter::KOVA_CopyModifiedTime(target.written, &read);
      // The rotated file goes only when the archive holds all of it: no
      // writer can append to it any more (a last look, for a run that gave
      // up waiting), and it has not grown since it was read. Otherwise
      // both stay; a later rotation finishes them.
      if (!sole) sole = adapter::KOVA_LockFile(rotated, adapter::FileLock::kExclusive) == 0;
      adapter::FileInfo now{};
      // Synced to disk: the zip and its name are on the storage before the
      // rotated file goes, so a power cut leaves one of them whole; a sync
      // that fails keeps the rotated file (a later rotation finishes it).
      const auto durable = [&] {
        return !SyncsToDisk() ||
               (adapter::KOVA_SyncFile(target.written) == 0 && adapter::KOVA_SyncDirectory(zipDir) == 0);
      };
      if (sole && adapter::KOVA_Fstat(rotated, &now) == 0 && now.size == digest.size && durable()) {
        RemoveIfStill(files.directory, rotatedName, rotated);
      }
      return result;
    }
    ifCompressOK = false;
  }
  if (isDropped()) {
    removeArchive();
    return -1;
  }
  message.Clear();
  if (!message.Format(kIfCompressIsOKFailed, ifCompressOK ? 1 : 0, static_cast<int>(newZipFileSize))) {
    PrintLine(kIfCompressNoteFailed);
  }
  note(message.c_str());
  removeArchive();
  return result;
}

zipFile CreateZipFlow(const char* zipPath) {
  const char* name = nullptr;
  const DirectoryHandle directory = OpenDirectoryOf(zipPath, &name);
  char native[adapter::kNativePathSize];
  if (directory == nullptr || !adapter::ToNativePath(zipPath, native, sizeof native)) return nullptr;
  // The target is consulted only while the archive is opened, and a new
  // archive is never read back through it.
  ZipFileTarget target;
  target.directory = directory.get();
  target.name = name;
  return CreateArchive(target, native);
}

int CompressZipFile(const char* filePath, std::int32_t level, const char* entryName, zipFile zip) {
  adapter::FileInfo source{};
  return OpenEntryOf(adapter::KOVA_Stat(filePath, &source) == 0 ? &source : nullptr, level, entryName, zip);
}

int WriteZipFile(const char* filePath, zipFile zip, EntryDigest* digest) {
  if (FileSizeOrMax(filePath) <= 0) return kNoContent;
  const FileHandle file(adapter::KOVA_Fopen(filePath, "rb"));
  if (file == nullptr) {
    PrintLine(kOpenForReadingFailed, filePath);
    return kReadFailed;
  }
  return CopyIntoEntry(file.get(), filePath, zip, digest);
}

bool DigestOf(KovaFile* file, EntryDigest* digest) {
  if (file == nullptr || digest == nullptr || adapter::KOVA_Fseek(file, 0, SEEK_SET) != 0) return false;
  ChunkBuffer buffer;
  if (buffer.data == nullptr) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t total = 0;
  long n;
  while ((n = adapter::KOVA_Fread(file, buffer.data.get(), kChunkSize)) > 0) {
    crc = crc32(crc, buffer.data.get(), static_cast<uInt>(n));
    total += static_cast<std::uint64_t>(n);
  }
  *digest = EntryDigest{total, static_cast<std::uint32_t>(crc)};
  return n == 0;
}

bool ArchiveHolds(KovaFile* zip, const char* zipPath, const char* entryName, const EntryDigest& digest) {
  char native[adapter::kNativePathSize];
  if (zip == nullptr || zipPath == nullptr || !adapter::ToNativePath(zipPath, native, sizeof native)) return false;
  ZipFileTarget target;
  target.written = adapter::KOVA_Dup(zip);
  return target.written != nullptr && VerifyArchive(target, native, entryName, digest);
}

bool IfCompressIsOK(bool ok, const char* zipPath, std::uint32_t* size) {
  if (!ok || zipPath == nullptr || size == nullptr) return false;
  return adapter::KOVA_GetFileSize(zipPath, size) == 0 && *size >= kSmallestArchive;
}

int FileDosTime(const char* path, std::uint32_t* dosDateTime) {
  adapter::FileInfo info{};
  if (dosDateTime == nullptr || adapter::KOVA_Stat(path, &info) != 0) return 0;
  *dosDateTime = DosTimeOf(info.modified);
  return 1;
}

int NeedsZip64(const char* path) {
  long end = 0;
  if (!EndPosition(path, &end)) return 0;
  return end < 0 ? 1 : Zip64For(static_cast<std::uint64_t>(end));
}

std::int64_t FileSizeOrMax(const char* path) {
  long end = 0;
  if (!EndPosition(path, &end)) return 0;
  return end < 0 ? 0x7fffffff : end;
}

}  // namespace velmora::archive
