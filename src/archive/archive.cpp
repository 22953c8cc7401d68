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
#include <thread>
#include <vector>

#include "adapter/path_map.h"
#include "archive/housekeeping.h"
#include "archive/zip_ops.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::archive {

namespace {

using adapter::KovaFile;

constexpr std::size_t kMessageSize = 4096;
using Message = util::FixedText<kMessageSize>;
constexpr int kAttempts = 3;
constexpr std::uint32_t kSmallestArchive = 2048;
// The rotated file is read and compressed this much at a time.
constexpr std::size_t kChunkSize = 256 * 1024;
constexpr int kNoContent = -104;
constexpr int kReadFailed = -1;
constexpr int kMemoryLevel = 8;

// Prints one formatted line to standard output.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintLine(const char* format, ...) {
  Message line;
  std::va_list args;
  va_start(args, format);
  const int n = util::VFormatBounded(line.data(), Message::kCapacity, format, args);
  va_end(args);
  if (n > 0) adapter::PrintToStandardOutput(line.c_str());
}

// Appends a failure line to the rotated file, through `notes` when given.
void AppendLine(KovaFile* notes, const char* path, const char* text) {
  if (notes != nullptr) {
    adapter::KOVA_Fprintf(notes, "%s", text);
    return;
  }
  if (KovaFile* file = adapter::KOVA_Fopen(path, "a+")) {
    adapter::KOVA_Fprintf(file, "%s", text);
    adapter::KOVA_Fclose(file);
  }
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

// The running archive threads. Each thread, when its work is done, joins the
// threads that finished before it, so finished threads never pile up and the
// logging path only ever takes the short list lock, never a join.
class ArchiveThreads {
 public:
  bool Start(const ArchiveJob& job, KovaFile* notes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    try {
      workers_.emplace_back();
    } catch (...) {
      return false;
    }
    Worker* self = &workers_.back();
    self->job = job;
    try {
      self->thread = std::thread([this, self, job, notes] {
        // Compression yields the cores to the threads that log.
        adapter::LowerThreadPriority();
        ArchiveRotatedLog(job, notes, &self->dropped);
        if (notes != nullptr) adapter::KOVA_Fclose(notes);
        Finish(self);
      });
    } catch (...) {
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
    for (Worker& w : all) w.thread.join();
  }

  // No thread starts after this.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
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

  std::vector<util::PathText> DroppedFiles() {
    std::vector<util::PathText> files;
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
    std::thread thread;
    ArchiveJob job{};
    std::atomic<bool> dropped{false};
    bool finished = false;
  };
  // A dropped job, kept past its thread's end until no listing taken while
  // the thread ran can be in use any more.
  struct Dropped {
    ArchiveJob job;
    bool finished;
  };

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
      if (self->dropped.load()) {
        for (Dropped& d : dropped_) {
          if (std::strcmp(d.job.logPath, self->job.logPath) == 0) d.finished = true;
        }
      }
    }
    for (Worker& w : done) w.thread.join();
  }

  std::mutex mutex_;
  std::list<Worker> workers_;
  std::vector<Dropped> dropped_;
  bool closed_ = false;
};

// Waits for the running archive threads when the library goes. Its first use
// comes after the engine's static objects exist, so it is destroyed before
// them; the list itself is never destroyed, so a rotation from a late static
// destructor finds it closed rather than gone.
class UnloadWaiter {
 public:
  explicit UnloadWaiter(ArchiveThreads* threads) : threads_(threads) {}
  ~UnloadWaiter() {
    threads_->Close();
    threads_->WaitAll();
  }
  UnloadWaiter(const UnloadWaiter&) = delete;
  UnloadWaiter& operator=(const UnloadWaiter&) = delete;

 private:
  ArchiveThreads* threads_;
};

ArchiveThreads& Threads() {
  static ArchiveThreads* const threads = new ArchiveThreads;
  static UnloadWaiter waiter(threads);
  return *threads;
}

}  // namespace

void StartArchiveThread(const ArchiveJob& job) noexcept {
  // Opened now, while the rotating thread holds the lock that pruning needs:
  // the rotated file surely exists, and if a later rotation prunes it while
  // this one still runs, the failure lines go with it instead of creating
  // the file anew.
  KovaFile* notes = adapter::KOVA_Fopen(job.logPath, "a+");
  if (!Threads().Start(job, notes) && notes != nullptr) adapter::KOVA_Fclose(notes);
}

void WaitForArchiveThreads() { Threads().WaitAll(); }

void DropRunningArchive(const char* path) {
  if (path != nullptr) Threads().Drop(path);
}

std::vector<util::PathText> DroppedArchiveFiles() { return Threads().DroppedFiles(); }

std::int32_t ArchiveRotatedLog(const ArchiveJob& job, KovaFile* notes, const std::atomic<bool>* dropped) {
  const auto isDropped = [dropped] { return dropped != nullptr && dropped->load(); };
  // A dropped job's rotated file is gone: a failure line would bring it back.
  const auto note = [&](const char* text) {
    if (!isDropped()) AppendLine(notes, job.logPath, text);
  };
  if (isDropped()) return -1;
  const std::int32_t level = job.level;
  Message message;
  bool ifCompressOK = false;
  std::uint32_t newZipFileSize = 0;

  zipFile zip = CreateZipFlow(job.zipPath);
  if (zip == nullptr) {
    note("LigOneImpl : CreateZipFlow failed!\n");
    adapter::KOVA_Remove(job.zipPath);
    return -1;
  }

  EntryDigest digest{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    message.Clear();
    const int r = CompressZipFile(job.logPath, level, job.entryName, zip);
    if (r != 0) {
      if (!message.Format("LigOneImpl : CompressZipFile failed, ret is %d, num is %d.\n", r, attempt)) {
        PrintLine("sprintf_s error 1 \n");
      }
    } else {
      const int e = WriteZipFile(job.logPath, zip, &digest);
      if (e == 0) {
        ifCompressOK = true;
        break;
      }
      if (!message.Format("LigOneImpl : WriteZipFile failed, ret is %d. num is %d.\n", e, attempt)) {
        PrintLine("sprintf_s error 2 \n");
      }
    }
    note(message.c_str());
  }

  std::int32_t result = -1;
  if (ifCompressOK) {
    result = Zip().closeEntry.load()(zip);
    if (result != ZIP_OK) {
      PrintLine("error in closing %s in the zipfile\n", job.logPath);
      ifCompressOK = false;
    }
  }
  if (Zip().close.load()(zip, nullptr) != ZIP_OK) {
    PrintLine("error in closing %s\n", job.logPath);
    ifCompressOK = false;
  }

  if (!isDropped() && IfCompressIsOK(ifCompressOK, job.zipPath, &newZipFileSize)) {
    if (VerifyArchive(job.zipPath, job.entryName, digest, job.logPath) && !isDropped()) {
      adapter::KOVA_Remove(job.logPath);
      return result;
    }
    ifCompressOK = false;
  }
  if (isDropped()) {
    adapter::KOVA_Remove(job.zipPath);
    return -1;
  }
  message.Clear();
  if (!message.Format("LigOneImpl : IfCompressIsOK failed, ifCompressOK(%d), newZipFileSize(%d)\n",
                      ifCompressOK ? 1 : 0, static_cast<int>(newZipFileSize))) {
    PrintLine("sprintf_s error 3 \n");
  }
  note(message.c_str());
  adapter::KOVA_Remove(job.zipPath);
  return result;
}

zipFile CreateZipFlow(const char* zipPath) {
  char native[adapter::kNativePathSize];
  if (!adapter::ToNativePath(zipPath, native, sizeof native) || native[0] == '\0') return nullptr;
  zlib_filefunc64_def functions;
  fill_fopen64_filefunc(&functions);
  return Zip().open.load()(native, APPEND_STATUS_CREATE, nullptr, &functions);
}

namespace {

// "Made by" of every entry: host system 3 (Unix) in the upper byte, so that
// extracting tools read the mode from the external attributes; version 2.0
// of the format in the lower one.
constexpr uLong kMadeByUnix = (3u << 8) | 20u;
// The extended-timestamp extra field: its tag, and the flag of a
// modification time. The time is seconds since the epoch, in UTC, so it
// does not depend on the zone of the reader as the DOS time does.
constexpr std::uint16_t kExtendedTimestamp = 0x5455;
constexpr unsigned char kHasModificationTime = 0x01;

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

// The fields for the file; without them (the file cannot be examined) the
// entry records neither mode nor extra field. A time outside the 32 bits of
// the field is left out.
void UnixFieldsOf(const char* path, UnixEntryFields* fields) {
  adapter::FileInfo file{};
  if (adapter::KOVA_Stat(path, &file) != 0) return;
  fields->externalAttributes = static_cast<uLong>(file.mode & 0xffffu) << 16;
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

}  // namespace

int CompressZipFile(const char* filePath, std::int32_t level, const char* entryName, zipFile zip) {
  if (entryName == nullptr || entryName[0] == '\0') return ZIP_PARAMERROR;
  zip_fileinfo info{};
  std::uint32_t dosDateTime = 0;
  if (FileDosTime(filePath, &dosDateTime) == 1) info.dosDate = dosDateTime;
  UnixEntryFields unixFields{};
  UnixFieldsOf(filePath, &unixFields);
  info.external_fa = unixFields.externalAttributes;
  const int zip64 = NeedsZip64(filePath);
  return Zip().openEntry.load()(zip, entryName, &info, unixFields.localExtra, unixFields.localExtraSize,
                                unixFields.centralExtra, unixFields.centralExtraSize, nullptr,
                                level != 0 ? Z_DEFLATED : 0, level, 0, -MAX_WBITS, kMemoryLevel, Z_DEFAULT_STRATEGY,
                                nullptr, 0, kMadeByUnix, 0, zip64);
}

int WriteZipFile(const char* filePath, zipFile zip, EntryDigest* digest) {
  if (FileSizeOrMax(filePath) <= 0) return kNoContent;
  KovaFile* file = adapter::KOVA_Fopen(filePath, "rb");
  if (file == nullptr) {
    PrintLine("error in opening %s for reading\n", filePath);
    return kReadFailed;
  }
  ChunkBuffer buffer;
  if (buffer.data == nullptr) {
    PrintLine("Error allocating memory\n");
    adapter::KOVA_Fclose(file);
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
      PrintLine("error in reading %s\n", filePath);
      e = kReadFailed;
    } else if (n > 0) {
      crc = crc32(crc, buffer.data.get(), static_cast<uInt>(n));
      total += static_cast<std::uint64_t>(n);
      e = Zip().write.load()(zip, buffer.data.get(), static_cast<unsigned>(n));
      if (e < 0) PrintLine("error in writing %s in the zipfile\n", filePath);
    }
  } while (e == ZIP_OK && n > 0);
  adapter::KOVA_Fclose(file);
  if (digest != nullptr) *digest = EntryDigest{total, static_cast<std::uint32_t>(crc)};
  return e;
}

bool IfCompressIsOK(bool ok, const char* zipPath, std::uint32_t* size) {
  if (!ok || zipPath == nullptr || size == nullptr) return false;
  return adapter::KOVA_GetFileSize(zipPath, size) == 0 && *size >= kSmallestArchive;
}

bool VerifyArchive(const char* zipPath, const char* entryName, const EntryDigest& digest, const char* filePath) {
  if (entryName == nullptr) return false;
  // A rotated file that grew after it was read (a failure note, a second
  // writer) is not what the entry holds. One that someone else removed while
  // it was read can grow no more: the entry is then all that is left of it.
  adapter::FileInfo file{};
  if (adapter::KOVA_Stat(filePath, &file) == 0) {
    if (file.size != digest.size) return false;
  } else {
    bool missing = false;
    if (PathExists(filePath, &missing) || !missing) return false;
  }

  char native[adapter::kNativePathSize];
  if (!adapter::ToNativePath(zipPath, native, sizeof native) || native[0] == '\0') return false;
  unzFile archive = unzOpen64(native);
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

int FileDosTime(const char* path, std::uint32_t* dosDateTime) {
  adapter::FileInfo info{};
  if (dosDateTime == nullptr || adapter::KOVA_Stat(path, &info) != 0) return 0;
  adapter::LocalTime t{};
  adapter::LocalTimeOf(info.modified, &t);
  // A DOS date counts years from 1980 in 7 bits.
  if (t.year < 1980) t = adapter::LocalTime{1980, 1, 1, 0, 0, 0, 0};
  if (t.year > 2107) t = adapter::LocalTime{2107, 12, 31, 23, 59, 58, 0};
  const std::uint32_t date = static_cast<std::uint32_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day);
  const std::uint32_t time = static_cast<std::uint32_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2));
  *dosDateTime = (date << 16) | (time & 0xffffu);
  return 1;
}

int NeedsZip64(const char* path) {
  long end = 0;
  if (!EndPosition(path, &end)) return 0;
  // Sizes from 0xffffffff up do not fit the 32-bit fields of a plain entry.
  return end < 0 || static_cast<std::uint64_t>(end) >= 0xffffffffu ? 1 : 0;
}

std::int64_t FileSizeOrMax(const char* path) {
  long end = 0;
  if (!EndPosition(path, &end)) return 0;
  return end < 0 ? 0x7fffffff : end;
}

}  // namespace velmora::archive
