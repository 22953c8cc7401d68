// SPDX-License-Identifier: MIT
// The one door to the operating system. Every file, directory, clock and id
// call of the library goes through the table returned by Os(); its entries
// default to the POSIX implementations, and a test may replace any entry (see
// ScopedOverride) to inject a fault or fix the clock. Paths handed to these
// operations use the engine's "\\" separator; the adapter maps them to native
// paths at the boundary.

#ifndef VELMORA_ADAPTER_ADAPTER_H
#define VELMORA_ADAPTER_ADAPTER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

namespace velmora::adapter {

struct KovaFile;    // an open file; null means failure
struct KovaDir;     // an open directory listing; null means failure
struct KovaDirFd;   // an open directory, the base of the *At operations; null means failure
struct KovaThread;  // a started thread, to be joined once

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
  enum Kind : std::uint8_t { kOther, kRegular, kDirectory, kSymlink };
  std::uint64_t size;
  std::time_t modified;               // last write, seconds since the epoch
  std::uint32_t modifiedNanoseconds;  // and the nanoseconds of that second
  std::uint64_t device;
  std::uint64_t inode;
  std::uint32_t mode;   // the permission bits (07777)
  std::uint32_t links;  // 0 once the file is no longer under any name
  std::uint32_t owner;
  std::uint32_t group;
  Kind kind;
};

// True when both describe the same file.
inline bool SameFile(const FileInfo& a, const FileInfo& b) { return a.device == b.device && a.inode == b.inode; }

// How KOVA_OpenAt opens a name in a directory. Every way refuses to follow a
// symlink as the last component, never blocks (a FIFO at the name does not
// hang the open) and keeps only a regular file open; every descriptor is
// close-on-exec. The two ways of appending (and KOVA_Fopen's "a") keep only
// a file with one name (EMLINK otherwise): a log file has one, and another
// name is a hard link someone made.
enum class OpenHow {
  kAppend,           // an existing file, read-write, each write at its end
  kCreateAppend,     // a new file (O_EXCL) of the given mode, as kAppend
  kCreateExclusive,  // a new file (O_EXCL) of the given mode, read-write at its position
  kRead,             // an existing file, read only
  // A new file of the given mode that has no name in the directory yet, as
  // kAppend; linkAt gives it one. Where the file system has no unnamed
  // files, it lives under a temporary name of its own (a "." and the name
  // given, and a number) until then, and goes when it is closed unlinked.
  kUnnamed,
};

// Advisory locks on an open file, never waited for. They belong to the open
// file (an OFD lock), so they conflict between two opens of one file in the
// same process too, and go when its last descriptor is closed.
enum class FileLock {
  kShared,     // "a writer has the file open"
  kExclusive,  // "nobody else has it open"; replaces a shared lock at once or not at all
};

// Whether a file's owner and permissions let the process trust what it
// says (a settings file): a regular file owned by the process's effective
// user or by the administrator, that nobody else may write. On Windows only
// the kind is told: owners and access lists are not read there.
enum class FileTrust {
  kTrusted,
  kNotRegular,        // a directory, a device, a link
  kForeignOwner,      // owned by another account
  kWritableByOthers,  // its group or everybody may write it
};

// The operation table. Every entry is atomic so that a test may swap it while
// other threads (an archive thread, say) read it.
struct OsCalls {
  // Files by path. Modes: "ab+", "a+" (append, create), "w" (truncate,
  // create), "rb" (read). As with openAt, a symlink as the last component
  // is not followed and only a regular file is kept open.
  std::atomic<KovaFile* (*)(const char* path, const char* mode)> fopen;
  std::atomic<int (*)(KovaFile* file)> fclose;
  // Writes all `size` bytes at the file's end; returns the count written, or
  // -1 (with errno set) when the write failed, and then nothing of it stays
  // in the file.
  std::atomic<long (*)(KovaFile* file, const void* data, std::size_t size)> fwrite;
  // Reads up to `size` bytes; returns the count read, 0 at the end, -1 on error.
  std::atomic<long (*)(KovaFile* file, void* data, std::size_t size)> fread;
  std::atomic<int (*)(KovaFile* file)> fflush;
  // Returns once what was written to the file is on its storage, with what
  // reading it back needs (its size): fdatasync; FlushFileBuffers on
  // Windows. 0, or -1 with errno set.
  std::atomic<int (*)(KovaFile* file)> syncData;
  // As syncData, with the file's other attributes (its times) too: fsync.
  std::atomic<int (*)(KovaFile* file)> syncFile;
  // Returns once the names made, moved or removed in the directory are on
  // its storage: fsync of the directory. On Windows it does nothing and
  // returns 0: a directory cannot be flushed there, and NTFS keeps its
  // names in its own journal.
  std::atomic<int (*)(KovaDirFd* dir)> syncDirectory;
  std::atomic<int (*)(KovaFile* file, long offset, int origin)> fseek;
  std::atomic<long (*)(KovaFile* file)> ftell;

  // Paths.
  std::atomic<int (*)(const char* path, FileInfo* info)> stat;
  std::atomic<int (*)(const char* path)> remove;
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
  // The account whose rights the process has (geteuid), as FileInfo::owner
  // gives it.
  std::atomic<std::uint32_t (*)()> effectiveUserId;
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

  // Directories as descriptors, and the operations on names inside them.
  // The path of openDirectory may run through symlinks; the names given to
  // the *At operations are single components.
  std::atomic<KovaDirFd* (*)(const char* path)> openDirectory;
  std::atomic<int (*)(KovaDirFd* dir)> closeDirectory;
  std::atomic<KovaDirFd* (*)(KovaDirFd* dir)> duplicateDirectory;
  // Null (errno set) when the name is missing, is no regular file, or is a
  // symlink; see OpenHow.
  std::atomic<KovaFile* (*)(KovaDirFd* dir, const char* name, OpenHow how, unsigned mode)> openAt;
  // The entry itself, a symlink not followed.
  std::atomic<int (*)(KovaDirFd* dir, const char* name, FileInfo* info)> statAt;
  // Moves a name without ever replacing an existing one (EEXIST then).
  std::atomic<int (*)(KovaDirFd* dir, const char* from, const char* to)> renameAt;
  // Gives a file opened kUnnamed its name in the directory, never replacing
  // an existing one (EEXIST then): it appears under the name with what was
  // written into it.
  std::atomic<int (*)(KovaFile* file, KovaDirFd* dir, const char* name)> linkAt;
  std::atomic<int (*)(KovaDirFd* dir, const char* name)> unlinkAt;
  // The names in the directory that contain `part`, in ascending byte order;
  // the others are left out as they are read.
  std::atomic<KovaDir* (*)(KovaDirFd* dir, const char* part)> listAt;
  std::atomic<int (*)(KovaDirFd* dir, FileInfo* info)> statDirectory;
  // An exclusive lock on the directory, never waited for: 0 when taken, -1
  // (errno EWOULDBLOCK) when someone else holds it. `take` false releases it.
  std::atomic<int (*)(KovaDirFd* dir, bool take)> lockDirectory;

  // Open files.
  std::atomic<int (*)(KovaFile* file, FileInfo* info)> fileInfo;
  // A second descriptor of the same open file (offset and locks shared).
  std::atomic<KovaFile* (*)(KovaFile* file)> duplicate;
  // 0, or -1 with errno EAGAIN when another open of the file holds a
  // conflicting lock (and the lock held before stays as it was).
  std::atomic<int (*)(KovaFile* file, FileLock lock)> lockFile;
  // Gives the file the owner and group of `like` (where the process may) and
  // then its mode; without the group, the group's permissions are left out.
  std::atomic<int (*)(KovaFile* file, const FileInfo* like)> copyOwnerAndMode;
  // Gives the file the modification time of `like`.
  std::atomic<int (*)(KovaFile* file, const FileInfo* like)> copyModifiedTime;

  // Threads. The thread starts with every signal blocked, so that it never
  // takes a signal meant for the process's own threads.
  std::atomic<int (*)(void (*body)(void*), void* argument, KovaThread** thread)> startThread;
  std::atomic<int (*)(KovaThread* thread)> joinThread;
  std::atomic<void (*)(int milliseconds)> sleepMilliseconds;
  // Seconds of a clock that only goes forward, read without a system call;
  // for doing something at most once a second.
  std::atomic<std::int64_t (*)()> monotonicSeconds;
  // Registers functions run around fork(): `prepare` in the forking thread
  // before it, `parent` and `child` after it on each side.
  std::atomic<int (*)(void (*prepare)(), void (*parent)(), void (*child)())> atFork;

  // The process's environment variable `name` into `out` with its NUL: its
  // length, -1 when it is not set (or not to be trusted: a set-id program
  // reads none), -2 when it does not fit.
  std::atomic<int (*)(const char* name, char* out, std::size_t size)> environment;
  // See FileTrust.
  std::atomic<FileTrust (*)(const FileInfo* info)> fileTrust;

  // One reading of the wall clock for a line's time stamp: milliseconds
  // since the epoch; with `local` and `zoneMinutes` also the local time and
  // the zone of that reading, as localTime and timezoneMinutes give them. -1
  // while either of those two entries is not the platform's own (a test's
  // clock), whose readings then do not follow from this one.
  std::atomic<std::int64_t (*)(LocalTime* local, int* zoneMinutes)> wallClock;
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
int KOVA_SyncData(KovaFile* file);
int KOVA_SyncFile(KovaFile* file);
int KOVA_SyncDirectory(KovaDirFd* dir);
int KOVA_Fseek(KovaFile* file, long offset, int origin);
long KOVA_Ftell(KovaFile* file);
long KOVA_Fsize(KovaFile* file);
int KOVA_GetFileSize(const char* path, std::uint32_t* size);
int KOVA_Stat(const char* path, FileInfo* info);
int KOVA_Remove(const char* path);
int KOVA_CopyFile(const char* from, const char* to);
int KOVA_Access(const char* path, int mode);
int KOVA_MkDir(const char* path, unsigned mode);
KovaDir* KOVA_OpenDir(const char* path);
int KOVA_ReadDir_S(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result);
int KOVA_CloseDir(KovaDir* dir);
KovaDirFd* KOVA_OpenDirectory(const char* path);
int KOVA_CloseDirectory(KovaDirFd* dir);
KovaDirFd* KOVA_DupDirectory(KovaDirFd* dir);
KovaFile* KOVA_OpenAt(KovaDirFd* dir, const char* name, OpenHow how, unsigned mode = 0666);
int KOVA_StatAt(KovaDirFd* dir, const char* name, FileInfo* info);
int KOVA_RenameAt(KovaDirFd* dir, const char* from, const char* to);
int KOVA_LinkAt(KovaFile* file, KovaDirFd* dir, const char* name);
int KOVA_UnlinkAt(KovaDirFd* dir, const char* name);
KovaDir* KOVA_ListAt(KovaDirFd* dir, const char* part);
int KOVA_StatDirectory(KovaDirFd* dir, FileInfo* info);
int KOVA_LockDirectory(KovaDirFd* dir, bool take);
int KOVA_Fstat(KovaFile* file, FileInfo* info);
KovaFile* KOVA_Dup(KovaFile* file);
int KOVA_LockFile(KovaFile* file, FileLock lock);
int KOVA_CopyOwnerAndMode(KovaFile* file, const FileInfo* like);
int KOVA_CopyModifiedTime(KovaFile* file, const FileInfo* like);
int KOVA_GetCwd(char* out, std::size_t size);
int KOVA_GetTimezone();
const char* KOVA_StrStr(const char* text, const char* part);
int KOVA_StrCmp(const char* a, const char* b);
std::size_t KOVA_StrLen(const char* text);

// Platform services.
void GetLocalTime(LocalTime* now);
// See OsCalls::wallClock. A caller may keep what it made of the local time
// and the zone of one reading for every later reading in the same second:
// the platform's conversion changes only from one second to the next.
std::int64_t ReadWallClock(LocalTime* local = nullptr, int* zoneMinutes = nullptr);
void LocalTimeOf(std::time_t when, LocalTime* out);
std::uint64_t CurrentProcessId();
std::uint64_t CurrentThreadId();
// True while the table's id entries are the platform's own: the ids of a
// thread then change only in the child of a fork, so a caller may keep them
// until the next one.
bool SystemIdsInPlace();
std::uint32_t EffectiveUserId();
int ModuleFileName(char* out, std::size_t size);
// Writes a terminated text to standard output as it stands.
void PrintToStandardOutput(const char* text);
void LowerThreadPriority();
// 0 when the thread runs; it must be joined with JoinThread.
int StartThread(void (*body)(void*), void* argument, KovaThread** thread);
int JoinThread(KovaThread* thread);
void SleepMilliseconds(int milliseconds);
std::int64_t MonotonicSeconds();
int RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());
int ReadEnvironment(const char* name, char* out, std::size_t size);
FileTrust TrustOfFile(const FileInfo& info);

// The open file's descriptor as the system numbers it (a handle on
// Windows), for a write that cannot go through the table (the crash report,
// adapter/crash.h); -1 for none.
std::intptr_t RawDescriptor(const KovaFile* file);

// True for the errno values that say the disk, or the account's quota on it,
// is full.
bool IsDiskFull(int error);

// True while the process ends with its other threads gone already, so that
// a lock one of them held is never released and a thread is never waited
// for: on Windows, when a DLL is detached at process exit. Never on Linux,
// where the static objects go at exit while the other threads still run.
bool OtherThreadsAreGone();

// The adapter's part of the library's fork handlers (run after the engine's
// locks are taken): the C library's time-zone conversion takes a lock of
// its own, which a fork must not catch held by another thread; and the child
// forgets the process and thread ids it inherited.
void PrepareFork();
void ParentAfterFork();
void ChildAfterFork();

}  // namespace velmora::adapter

#endif
