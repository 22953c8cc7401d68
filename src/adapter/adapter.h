#ifndef VELMORA_ADAPTER_ADAPTER_H
#define VELMORA_ADAPTER_ADAPTER_H

// The one door to the operating system. Every file, directory, clock and id
// call of the library goes through the table returned by Os(); its entries
// default to the POSIX implementations, and a test may replace any entry (see
// ScopedOverride) to inject a fault or fix the clock. Paths handed to these
// operations use the engine's "\\" separator; the adapter maps them to native
// paths at the boundary.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

namespace velmora::adapter {

struct KovaFile;  // an open file; null means failure
struct KovaDir;   // an open directory listing; null means failure

// One listing entry; the first member points to the entry's name.
struct KovaDirEntry {
  const char* name;
};

// Broken-down local time with milliseconds.
struct LocalTime {
  int year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
  int millisecond;
};

// The second of a local time as the number YYYYMMDDhhmmss (the digits of
// the rotation stamp), for telling one second from another.
inline std::int64_t SecondNumber(const LocalTime& t) {
  std::int64_t n = t.year;
  for (const int part : {t.month, t.day, t.hour, t.minute, t.second}) n = n * 100 + part;
  return n;
}

// What stat() tells about a file.
struct FileInfo {
  std::uint64_t size;
  std::time_t modified;  // last write, seconds since the epoch
  std::uint32_t mode;    // file type and permission bits, as st_mode
};

// The operation table. Every entry is atomic so that a test may swap it while
// other threads (an archive thread, say) read it.
struct OsCalls {
  // Files. Modes: "ab+", "a+" (append, create), "w" (truncate, create),
  // "rb" (read).
  std::atomic<KovaFile* (*)(const char* path, const char* mode)> fopen;
  std::atomic<int (*)(KovaFile* file)> fclose;
  // Writes all `size` bytes at the file's end; returns the count written, or
  // -1 (with errno set) when the write failed, and then nothing of it stays
  // in the file.
  std::atomic<long (*)(KovaFile* file, const void* data, std::size_t size)> fwrite;
  // Reads up to `size` bytes; returns the count read, 0 at the end, -1 on error.
  std::atomic<long (*)(KovaFile* file, void* data, std::size_t size)> fread;
  std::atomic<int (*)(KovaFile* file)> fflush;
  std::atomic<int (*)(KovaFile* file, long offset, int origin)> fseek;
  std::atomic<long (*)(KovaFile* file)> ftell;

  // Paths.
  std::atomic<int (*)(const char* path, FileInfo* info)> stat;
  std::atomic<int (*)(const char* path)> remove;
  std::atomic<int (*)(const char* from, const char* to)> rename;
  std::atomic<int (*)(const char* from, const char* to)> copyFile;
  std::atomic<int (*)(const char* path, int mode)> access;
  std::atomic<int (*)(const char* path, unsigned mode)> mkdir;
  std::atomic<KovaDir* (*)(const char* path)> opendir;
  std::atomic<int (*)(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result)> readdir;
  std::atomic<int (*)(KovaDir* dir)> closedir;
  // Writes the current directory (engine form, "\\" separators); returns
  // 0 on success, -1 when it does not fit or cannot be read.
  std::atomic<int (*)(char* out, std::size_t size)> getcwd;

  // Platform services.
  std::atomic<void (*)(LocalTime* now)> localTime;
  std::atomic<int (*)()> timezoneMinutes;  // minutes east of UTC, DST included
  std::atomic<std::uint64_t (*)()> processId;
  std::atomic<std::uint64_t (*)()> threadId;  // the kernel's thread id
  // Writes the executable's path (engine form); 0 on success, -1 otherwise.
  std::atomic<int (*)(char* out, std::size_t size)> moduleFileName;
  // Local time of a moment given in seconds since the epoch.
  std::atomic<void (*)(std::time_t when, LocalTime* out)> localTimeOf;

  // The size of an open file in bytes (fstat), -1 on failure; the position
  // stays where it is.
  std::atomic<long (*)(KovaFile* file)> fsize;
  // Writes `size` bytes to the process's standard output; the count or -1.
  std::atomic<long (*)(const char* text, std::size_t size)> standardOutput;
  // Gives the calling thread a lower scheduling priority (background work).
  std::atomic<void (*)()> lowerThreadPriority;
};

// The process-wide table.
OsCalls& Os();

// Replaces one entry of the table for the lifetime of the object and puts the
// previous function back afterwards.
template <typename Fn>
class ScopedOverride {
 public:
  ScopedOverride(std::atomic<Fn>& slot, Fn replacement) : slot_(slot), saved_(slot.exchange(replacement)) {}
  ~ScopedOverride() { slot_.store(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  std::atomic<Fn>& slot_;
  Fn saved_;
};
template <typename Fn>
ScopedOverride(std::atomic<Fn>&, Fn) -> ScopedOverride<Fn>;

// The adapter operations under the names the engine uses. Each calls the
// current entry of the table.
KovaFile* KOVA_Fopen(const char* path, const char* mode);
int KOVA_Fclose(KovaFile* file);
// Formats and appends the text at the end of the file; returns the byte count
// written or -1. The engine always passes "%s" and one text.
int KOVA_Fprintf(KovaFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Appends `size` bytes; returns the count written or -1.
long KOVA_Fwrite(KovaFile* file, const void* data, std::size_t size);
long KOVA_Fread(KovaFile* file, void* data, std::size_t size);
int KOVA_Fflush(KovaFile* file);
int KOVA_Fseek(KovaFile* file, long offset, int origin);
long KOVA_Ftell(KovaFile* file);
long KOVA_Fsize(KovaFile* file);
int KOVA_GetFileSize(const char* path, std::uint32_t* size);
int KOVA_Stat(const char* path, FileInfo* info);
int KOVA_Remove(const char* path);
int KOVA_Rename(const char* from, const char* to);
int KOVA_CopyFile(const char* from, const char* to);
int KOVA_Access(const char* path, int mode);
int KOVA_MkDir(const char* path, unsigned mode);
KovaDir* KOVA_OpenDir(const char* path);
int KOVA_ReadDir_S(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result);
int KOVA_CloseDir(KovaDir* dir);
int KOVA_GetCwd(char* out, std::size_t size);
int KOVA_GetTimezone();
const char* KOVA_StrStr(const char* text, const char* part);
int KOVA_StrCmp(const char* a, const char* b);
std::size_t KOVA_StrLen(const char* text);

// Platform services.
void GetLocalTime(LocalTime* now);
void LocalTimeOf(std::time_t when, LocalTime* out);
std::uint64_t CurrentProcessId();
std::uint64_t CurrentThreadId();
int ModuleFileName(char* out, std::size_t size);
// Writes a terminated text to standard output as it stands.
void PrintToStandardOutput(const char* text);
void LowerThreadPriority();

}  // namespace velmora::adapter

#endif
