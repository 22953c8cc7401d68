// SPDX-License-Identifier: MIT
// The POSIX implementation of every entry of the Os() table: the table's
// defaults on Linux. The calls over the table are in adapter.cpp.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/os_table.h"
#include "adapter/path_map.h"

namespace velmora::adapter {

// An open file is a plain descriptor: each append is one write(2), so a line
// handed over whole reaches the kernel whole, and nothing is buffered here.
struct KovaFile {
  explicit KovaFile(int descriptor) : fd(descriptor) {}
  int fd;
  // A file opened kUnnamed on a file system without unnamed files: its
  // temporary name, in the directory `directory` (a descriptor of its own),
  // until linkAt names it; removed when the file is closed before that.
  // Both are gone once it has its name.
  std::string temporary;
  int directory = -1;
};

// The whole listing is read when the directory is opened and sorted by name,
// since callers rely on ascending byte order and readdir(3) gives none.
struct KovaDir {
  std::vector<std::string> names;
  std::size_t next = 0;
};

struct KovaDirFd {
  int fd;
};

struct KovaThread {
  pthread_t id;
};

namespace {

constexpr int kBackgroundNice = 10;

// A native form of an engine path, in a buffer on the stack.
class NativePath {
 public:
  explicit NativePath(const char* enginePath) { ok_ = ToNativePath(enginePath, buf_, sizeof buf_); }
  bool ok() const { return ok_; }
  const char* c_str() const { return buf_; }

 private:
  char buf_[kNativePathSize];
  bool ok_;
};

void FillInfo(const struct stat& st, FileInfo* info) {
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->modified = st.st_mtim.tv_sec;
  info->modifiedNanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info->device = static_cast<std::uint64_t>(st.st_dev);
  info->inode = static_cast<std::uint64_t>(st.st_ino);
  info->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  info->links = static_cast<std::uint32_t>(st.st_nlink);
  info->owner = static_cast<std::uint32_t>(st.st_uid);
  info->group = static_cast<std::uint32_t>(st.st_gid);
  info->kind = S_ISREG(st.st_mode)   ? FileInfo::kRegular
               : S_ISDIR(st.st_mode) ? FileInfo::kDirectory
               : S_ISLNK(st.st_mode) ? FileInfo::kSymlink
                                     : FileInfo::kOther;
}

// Keeps a freshly opened descriptor only when it is a regular file: what
// someone else put under a log's name (a FIFO, a device, a directory) is
// never written to or read from. A file opened to append to must have one
// name: a log file has one, and a second is a hard link someone made to
// another file (which O_NOFOLLOW does not stop).
KovaFile* AdoptRegularFile(int fd, bool appending = false) {
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (appending && st.st_nlink > 1)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? EMLINK : ENXIO;
    ::close(fd);
    errno = error;
    return nullptr;
  }
  auto* file = new (std::nothrow) KovaFile{fd};
  if (file == nullptr) {
    ::close(fd);
    errno = ENOMEM;
  }
  return file;
}

KovaFile* PosixFopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  NativePath native(path);
  if (!native.ok() || native.c_str()[0] == '\0') return nullptr;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (mode[0]) {
    case 'a':
      flags |= O_CREAT | O_APPEND | (std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY);
      break;
    case 'w':
      flags |= O_CREAT | O_TRUNC | (std::strchr(mode, '+') != nullptr ? O_RDWR : O_WRONLY);
      break;
    case 'r':
      flags |= std::strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd;
  do {
    fd = ::open(native.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return AdoptRegularFile(fd, mode[0] == 'a');
}

int PosixFclose(KovaFile* file) {
  if (file == nullptr) return -1;
  if (file->directory >= 0) {
    if (!file->temporary.empty()) ::unlinkat(file->directory, file->temporary.c_str(), 0);
    ::close(file->directory);
  }
  const int rc = ::close(file->fd);
  delete file;
  return rc == 0 ? 0 : -1;
}

// Takes back the `done` bytes that a failed write put at the end of the
// file. A disk that fills up (or the process's file size limit) lets a write
// through in part and fails the rest; cut back, the file ends where it ended
// before, at the end of a whole line. The descriptor appends, so its
// position is the end of what this write put there.
void TakeBack(int fd, std::size_t done) {
  const int error = errno;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(done)) {
    while (::ftruncate(fd, end - static_cast<off_t>(done)) != 0 && errno == EINTR) {
    }
  }
  errno = error;
}

// write(2) as the system call itself rather than through the C library's
// wrapper, which makes each call a cancellation point: a thread cancelled
// inside the write of a batch of the commit queue would leave every other
// thread waiting for that batch for good. A line's write is no place to end
// a thread; and the call is the same, less the wrapper's cancellation steps.
inline ssize_t WriteOnce(int fd, const void* data, std::size_t size) {
  return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

// What follows a write that did not take all of `size` bytes at once (`n`
// of them, or -1): the rest written, or, when the write fails, what went
// through cut back.
[[gnu::noinline, gnu::cold]] long FinishWrite(KovaFile* file, const char* p, std::size_t size, ssize_t n) {
  std::size_t done = 0;
  for (;;) {
    if (n < 0) {
      if (errno != EINTR) {
        if (done > 0) TakeBack(file->fd, done);
        return -1;
      }
    } else {
      done += static_cast<std::size_t>(n);
    }
    if (done >= size) return static_cast<long>(done);
    n = WriteOnce(file->fd, p + done, size - done);
  }
}

long PosixFwrite(KovaFile* file, const void* data, std::size_t size) {
  if (file == nullptr) return -1;
  if (size == 0) return 0;
  // Nearly always one write takes it all.
  const ssize_t n = WriteOnce(file->fd, data, size);
  if (n >= 0 && static_cast<std::size_t>(n) == size) return static_cast<long>(n);
  return FinishWrite(file, static_cast<const char*>(data), size, n);
}

long PosixFread(KovaFile* file, void* data, std::size_t size) {
  if (file == nullptr) return -1;
  for (;;) {
    const ssize_t n = ::read(file->fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

int PosixFflush(KovaFile* file) { return file == nullptr ? -1 : 0; }

// fsync(2) and fdatasync(2) are not restarted after a signal handler on
// every system; EINTR there means nothing was promised yet, so they are
// asked again.
template <typename Sync>
int SyncDescriptor(int fd, Sync sync) {
  int rc;
  do {
    rc = sync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int PosixSyncData(KovaFile* file) {
  if (file == nullptr) return -1;
  return SyncDescriptor(file->fd, ::fdatasync);
}

int PosixSyncFile(KovaFile* file) {
  if (file == nullptr) return -1;
  return SyncDescriptor(file->fd, ::fsync);
}

int PosixFseek(KovaFile* file, long offset, int origin) {
  if (file == nullptr) return -1;
  return ::lseek(file->fd, offset, origin) < 0 ? -1 : 0;
}

long PosixFtell(KovaFile* file) {
  if (file == nullptr) return -1;
  return static_cast<long>(::lseek(file->fd, 0, SEEK_CUR));
}

int PosixStat(const char* path, FileInfo* info) {
  NativePath native(path);
  struct stat st {};
  if (!native.ok() || ::stat(native.c_str(), &st) != 0) return -1;
  if (info != nullptr) FillInfo(st, info);
  return 0;
}

int PosixRemove(const char* path) {
  NativePath native(path);
  if (!native.ok()) return -1;
  return ::unlink(native.c_str()) == 0 ? 0 : -1;
}

// Copies the whole file; a target that cannot be written completely is
// removed again, so a failed copy never leaves a partial file behind.
int PosixCopyFile(const char* from, const char* to) {
  NativePath a(from);
  NativePath b(to);
  if (!a.ok() || !b.ok() || a.c_str()[0] == '\0' || b.c_str()[0] == '\0') return -1;
  const int in = ::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return -1;
  const int out = ::open(b.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  KovaFile target{out};
  char buf[64 * 1024];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (PosixFwrite(&target, buf, static_cast<std::size_t>(n)) != n) {
      ok = false;
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(b.c_str());
    return -1;
  }
  return 0;
}

int PosixAccess(const char* path, int mode) {
  NativePath native(path);
  if (!native.ok()) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return ::access(native.c_str(), mode);
}

int PosixMkdir(const char* path, unsigned mode) {
  NativePath native(path);
  if (!native.ok()) return -1;
  return ::mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : -1;
}

KovaDir* PosixOpendir(const char* path) {
  NativePath native(path);
  if (!native.ok()) return nullptr;
  DIR* d = ::opendir(native.c_str()[0] == '\0' ? "." : native.c_str());
  if (d == nullptr) return nullptr;
  auto listing = std::make_unique<KovaDir>();
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    listing->names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(listing->names.begin(), listing->names.end(),
            [](const std::string& x, const std::string& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; });
  return listing.release();
}

int PosixReaddir(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result) {
  if (dir == nullptr || entry == nullptr || result == nullptr) return -1;
  if (dir->next >= dir->names.size()) {
    *result = nullptr;
    return 0;
  }
  entry->name = dir->names[dir->next++].c_str();
  *result = entry;
  return 0;
}

int PosixClosedir(KovaDir* dir) {
  delete dir;
  return 0;
}

int PosixGetcwd(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  char native[kNativePathSize];
  if (::getcwd(native, sizeof native) == nullptr) {
    out[0] = '\0';
    return -1;
  }
  return FromNativePath(native, out, size) ? 0 : -1;
}

void FillLocalTime(const struct tm& tm, int millisecond, LocalTime* out) {
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  out->millisecond = millisecond;
}

// Broken-down local time of the current second, kept per thread: a line
// needs the local time and the zone, and localtime_r costs more than the rest
// of a line's formatting. The cache follows the clock second by second, so a
// change of zone (daylight saving) shows from the next second on.
struct SecondCache {
  std::time_t second = -1;
  struct tm tm {};
};

// Held around every localtime_r, and by the fork handlers: the conversion
// takes the C library's time-zone lock, which a child forked while another
// thread holds it would never get.
std::mutex& TimeConversionLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

void ConvertToLocalTime(std::time_t when, struct tm* out) {
  std::lock_guard<std::mutex> lock(TimeConversionLock());
  ::localtime_r(&when, out);
}

const struct tm& LocalTimeOfSecond(std::time_t second) {
  thread_local SecondCache cache;
  if (cache.second != second) {
    ConvertToLocalTime(second, &cache.tm);
    cache.second = second;
  }
  return cache.tm;
}

void PosixLocalTime(LocalTime* now) {
  if (now == nullptr) return;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  FillLocalTime(LocalTimeOfSecond(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000), now);
}

int PosixTimezoneMinutes() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int>(LocalTimeOfSecond(ts.tv_sec).tm_gmtoff / 60);
}

// Apart from PosixWallClock, which runs for every line and needs it once a
// second: the reading alone then stays a call of few instructions.
[[gnu::noinline]] void LocalTimeOfReading(std::time_t second, int millisecond, LocalTime* local, int* zoneMinutes) {
  const struct tm& tm = LocalTimeOfSecond(second);
  FillLocalTime(tm, millisecond, local);
  *zoneMinutes = static_cast<int>(tm.tm_gmtoff / 60);
}

std::int64_t PosixWallClock(LocalTime* local, int* zoneMinutes) {
  if (Load(g_os.localTime) != &PosixLocalTime || Load(g_os.timezoneMinutes) != &PosixTimezoneMinutes) return -1;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return -1;
  const int millisecond = static_cast<int>(ts.tv_nsec / 1000000);
  if (local != nullptr && zoneMinutes != nullptr) LocalTimeOfReading(ts.tv_sec, millisecond, local, zoneMinutes);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + millisecond;
}

// The process and thread ids are asked of the kernel once and kept; a fork
// gives the child new ones, so the child forgets what it inherited (only the
// forking thread lives on in the child, and the handler runs on it).
std::atomic<std::uint64_t> g_processId{0};
thread_local std::uint64_t t_threadId = 0;

void ForgetIdsInChild() {
  g_processId.store(0, std::memory_order_relaxed);
  t_threadId = 0;
}

// Registered when the library is loaded, before any thread can ask for an
// id. Registering at the first id instead would leave a fork in another
// thread a moment (inside pthread_atfork, under a static's guard) in which
// the child inherits the guard taken and waits for it for good at its own
// first id, or the parent deadlocks when that first id is asked under a
// lock its fork handlers take.
[[maybe_unused]] const bool g_idsForgottenInChild = ::pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0;

std::uint32_t PosixEffectiveUserId() { return static_cast<std::uint32_t>(::geteuid()); }

std::uint64_t PosixProcessId() {
  std::uint64_t pid = g_processId.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint64_t>(::getpid());
    g_processId.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

std::uint64_t PosixThreadId() {
  if (t_threadId == 0) {
    t_threadId = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  }
  return t_threadId;
}

int PosixModuleFileName(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  char native[kNativePathSize];
  const ssize_t n = ::readlink("/proc/self/exe", native, sizeof native - 1);
  if (n < 0) {
    out[0] = '\0';
    return -1;
  }
  native[n] = '\0';
  return FromNativePath(native, out, size) ? 0 : -1;
}

void PosixLocalTimeOf(std::time_t when, LocalTime* out) {
  if (out == nullptr) return;
  struct tm tm {};
  ConvertToLocalTime(when, &tm);
  FillLocalTime(tm, 0, out);
}

long PosixFsize(KovaFile* file) {
  struct stat st {};
  if (file == nullptr || ::fstat(file->fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

long PosixStandardOutput(const char* text, std::size_t size) {
  // Unbuffered, like every other write of the adapter, so a line is out
  // before the thread that wrote it goes on.
  KovaFile out{STDOUT_FILENO};
  return PosixFwrite(&out, text, size);
}

// Background work yields the cores to the threads that log: a higher nice
// value for this thread alone (Linux schedules threads by their own nice).
void PosixLowerThreadPriority() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kBackgroundNice);
}

KovaDirFd* PosixOpenDirectory(const char* path) {
  NativePath native(path);
  if (!native.ok()) return nullptr;
  int fd;
  do {
    fd = ::open(native.c_str()[0] == '\0' ? "." : native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  auto* dir = new (std::nothrow) KovaDirFd{fd};
  if (dir == nullptr) ::close(fd);
  return dir;
}

int PosixCloseDirectory(KovaDirFd* dir) {
  if (dir == nullptr) return -1;
  const int rc = ::close(dir->fd);
  delete dir;
  return rc == 0 ? 0 : -1;
}

// A directory's entries are made durable by fsync of a descriptor of it
// (opened read-only, which Linux allows).
int PosixSyncDirectory(KovaDirFd* dir) {
  if (dir == nullptr) return -1;
  return SyncDescriptor(dir->fd, ::fsync);
}

KovaDirFd* PosixDuplicateDirectory(KovaDirFd* dir) {
  if (dir == nullptr) return nullptr;
  const int fd = ::fcntl(dir->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto* copy = new (std::nothrow) KovaDirFd{fd};
  if (copy == nullptr) ::close(fd);
  return copy;
}

// A single component: no separator, not empty, not "." or "..".
bool IsPlainName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

// A file opened kUnnamed where the file system has no O_TMPFILE: created
// exclusively under a temporary name of its own, ".<name>.<pid>.<n>".
KovaFile* OpenTemporary(KovaDirFd* dir, const char* name, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temporary = "." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    int fd;
    do {
      fd = ::openat(dir->fd, temporary.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return nullptr;
    KovaFile* file = AdoptRegularFile(fd);
    const int directory = file != nullptr ? ::fcntl(dir->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (directory < 0) {
      const int error = errno;
      PosixFclose(file);
      ::unlinkat(dir->fd, temporary.c_str(), 0);
      errno = error;
      return nullptr;
    }
    file->temporary = temporary;
    file->directory = directory;
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

KovaFile* PosixOpenAt(KovaDirFd* dir, const char* name, OpenHow how, unsigned mode) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return nullptr;
  }
  if (how == OpenHow::kUnnamed) {
    int fd;
    do {
      fd = ::openat(dir->fd, ".", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return AdoptRegularFile(fd);
    // EOPNOTSUPP: no unnamed files on this file system; EISDIR or EINVAL: a
    // kernel that does not know O_TMPFILE.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return nullptr;
    return OpenTemporary(dir, name, mode);
  }
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (how) {
    case OpenHow::kAppend:
      flags |= O_RDWR | O_APPEND;
      break;
    case OpenHow::kCreateAppend:
      flags |= O_RDWR | O_APPEND | O_CREAT | O_EXCL;
      break;
    case OpenHow::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
    case OpenHow::kRead:
      flags |= O_RDONLY;
      break;
    case OpenHow::kUnnamed:
      break;
  }
  int fd;
  do {
    fd = ::openat(dir->fd, name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return AdoptRegularFile(fd, how == OpenHow::kAppend || how == OpenHow::kCreateAppend);
}

int PosixStatAt(KovaDirFd* dir, const char* name, FileInfo* info) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (::fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (info != nullptr) FillInfo(st, info);
  return 0;
}

int PosixRenameAt(KovaDirFd* dir, const char* from, const char* to) {
  if (dir == nullptr || !IsPlainName(from) || !IsPlainName(to)) {
    errno = EINVAL;
    return -1;
  }
  if (::renameat2(dir->fd, from, dir->fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the no-replace rename: a hard link fails just as
  // surely on an existing name, and the old name goes afterwards.
  if (::linkat(dir->fd, from, dir->fd, to, 0) != 0) return -1;
  ::unlinkat(dir->fd, from, 0);
  return 0;
}

int PosixLinkAt(KovaFile* file, KovaDirFd* dir, const char* name) {
  if (file == nullptr || dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  if (file->directory >= 0) {
    // Under a temporary name: moved to the name, never replacing one.
    if (::renameat2(file->directory, file->temporary.c_str(), dir->fd, name, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) return -1;
      if (::linkat(file->directory, file->temporary.c_str(), dir->fd, name, 0) != 0) return -1;
      ::unlinkat(file->directory, file->temporary.c_str(), 0);
    }
    file->temporary.clear();
    ::close(file->directory);
    file->directory = -1;
    return 0;
  }
  // An unnamed file is linked through its entry in /proc, which needs no
  // privilege; without /proc, through the descriptor itself, which needs
  // the privilege to read any directory.
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", file->fd);
  if (::linkat(AT_FDCWD, procPath, dir->fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return -1;
  return ::linkat(file->fd, "", dir->fd, name, AT_EMPTY_PATH) == 0 ? 0 : -1;
}

int PosixUnlinkAt(KovaDirFd* dir, const char* name) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  return ::unlinkat(dir->fd, name, 0) == 0 ? 0 : -1;
}

KovaDir* PosixListAt(KovaDirFd* dir, const char* part) {
  if (dir == nullptr) return nullptr;
  // A descriptor of its own, since reading a listing moves the offset.
  const int fd = ::openat(dir->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return nullptr;
  }
  auto listing = std::make_unique<KovaDir>();
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (part != nullptr && std::strstr(e->d_name, part) == nullptr) continue;
    listing->names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(listing->names.begin(), listing->names.end(),
            [](const std::string& x, const std::string& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; });
  return listing.release();
}

int PosixStatDirectory(KovaDirFd* dir, FileInfo* info) {
  struct stat st {};
  if (dir == nullptr || ::fstat(dir->fd, &st) != 0) return -1;
  if (info != nullptr) FillInfo(st, info);
  return 0;
}

int PosixLockDirectory(KovaDirFd* dir, bool take) {
  if (dir == nullptr) return -1;
  int rc;
  do {
    rc = ::flock(dir->fd, take ? LOCK_EX | LOCK_NB : LOCK_UN);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : -1;
}

int PosixFileInfo(KovaFile* file, FileInfo* info) {
  struct stat st {};
  if (file == nullptr || ::fstat(file->fd, &st) != 0) return -1;
  if (info != nullptr) FillInfo(st, info);
  return 0;
}

KovaFile* PosixDuplicate(KovaFile* file) {
  if (file == nullptr) return nullptr;
  const int fd = ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto* copy = new (std::nothrow) KovaFile{fd};
  if (copy == nullptr) ::close(fd);
  return copy;
}

int PosixLockFile(KovaFile* file, FileLock lock) {
  if (file == nullptr) return -1;
  struct flock request {};
  request.l_type = lock == FileLock::kShared ? F_RDLCK : F_WRLCK;
  request.l_whence = SEEK_SET;
  if (::fcntl(file->fd, F_OFD_SETLK, &request) == 0) return 0;
  if (errno == EACCES) errno = EAGAIN;
  return -1;
}

int PosixCopyOwnerAndMode(KovaFile* file, const FileInfo* like) {
  if (file == nullptr || like == nullptr) return -1;
  mode_t mode = static_cast<mode_t>(like->mode & 0777);
  // Only a privileged process may give a file away; others keep the owner
  // and may still be allowed the group. A group that cannot be given is not
  // given its permissions either: they were granted to another group.
  if (::fchown(file->fd, static_cast<uid_t>(like->owner), static_cast<gid_t>(like->group)) != 0 &&
      ::fchown(file->fd, static_cast<uid_t>(-1), static_cast<gid_t>(like->group)) != 0) {
    mode &= static_cast<mode_t>(~070);
  }
  return ::fchmod(file->fd, mode) == 0 ? 0 : -1;
}

int PosixCopyModifiedTime(KovaFile* file, const FileInfo* like) {
  if (file == nullptr || like == nullptr) return -1;
  const timespec times[2] = {{0, UTIME_OMIT}, {like->modified, static_cast<long>(like->modifiedNanoseconds)}};
  return ::futimens(file->fd, times) == 0 ? 0 : -1;
}

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

void* RunThread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.argument);
  return nullptr;
}

int PosixStartThread(void (*body)(void*), void* argument, KovaThread** thread) {
  if (body == nullptr || thread == nullptr) return -1;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  auto* handle = new (std::nothrow) KovaThread{};
  if (start == nullptr || handle == nullptr) {
    delete start;
    delete handle;
    return -1;
  }
  // The new thread inherits the signal mask of the one that creates it.
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const int rc = ::pthread_create(&handle->id, nullptr, &RunThread, start);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (rc != 0) {
    delete start;
    delete handle;
    return -1;
  }
  *thread = handle;
  return 0;
}

int PosixJoinThread(KovaThread* thread) {
  if (thread == nullptr) return -1;
  const int rc = ::pthread_join(thread->id, nullptr);
  delete thread;
  return rc == 0 ? 0 : -1;
}

void PosixSleepMilliseconds(int milliseconds) {
  timespec left{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

std::int64_t PosixMonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

int PosixEnvironment(const char* name, char* out, std::size_t size) {
  // secure_getenv: a set-user-id or set-group-id program sees no variable,
  // so whoever starts it cannot steer it through its environment.
  const char* value = ::secure_getenv(name);
  if (value == nullptr) return -1;
  const std::size_t length = std::strlen(value);
  if (length >= size) return -2;
  std::memcpy(out, value, length + 1);
  return static_cast<int>(length);
}

FileTrust PosixFileTrust(const FileInfo* info) {
  if (info->kind != FileInfo::kRegular) return FileTrust::kNotRegular;
  if (info->owner != static_cast<std::uint32_t>(::geteuid()) && info->owner != 0) return FileTrust::kForeignOwner;
  if ((info->mode & (S_IWGRP | S_IWOTH)) != 0) return FileTrust::kWritableByOthers;
  return FileTrust::kTrusted;
}

int PosixAtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child);
}

}  // namespace

// The defaults of the table.
OsCalls g_os{
    {&PosixFopen},
    {&PosixFclose},
    {&PosixFwrite},
    {&PosixFread},
    {&PosixFflush},
    {&PosixSyncData},
    {&PosixSyncFile},
    {&PosixSyncDirectory},
    {&PosixFseek},
    {&PosixFtell},
    {&PosixStat},
    {&PosixRemove},
    {&PosixCopyFile},
    {&PosixAccess},
    {&PosixMkdir},
    {&PosixOpendir},
    {&PosixReaddir},
    {&PosixClosedir},
    {&PosixGetcwd},
    {&PosixLocalTime},
    {&PosixTimezoneMinutes},
    {&PosixProcessId},
    {&PosixThreadId},
    {&PosixEffectiveUserId},
    {&PosixModuleFileName},
    {&PosixLocalTimeOf},
    {&PosixFsize},
    {&PosixStandardOutput},
    {&PosixLowerThreadPriority},
    {&PosixOpenDirectory},
    {&PosixCloseDirectory},
    {&PosixDuplicateDirectory},
    {&PosixOpenAt},
    {&PosixStatAt},
    {&PosixRenameAt},
    {&PosixLinkAt},
    {&PosixUnlinkAt},
    {&PosixListAt},
    {&PosixStatDirectory},
    {&PosixLockDirectory},
    {&PosixFileInfo},
    {&PosixDuplicate},
    {&PosixLockFile},
    {&PosixCopyOwnerAndMode},
    {&PosixCopyModifiedTime},
    {&PosixStartThread},
    {&PosixJoinThread},
    {&PosixSleepMilliseconds},
    {&PosixMonotonicSeconds},
    {&PosixAtFork},
    {&PosixEnvironment},
    {&PosixFileTrust},
    {&PosixWallClock},
};

bool SystemIdsInPlace() { return Load(g_os.processId) == &PosixProcessId && Load(g_os.threadId) == &PosixThreadId; }

std::intptr_t RawDescriptor(const KovaFile* file) {
  return file == nullptr ? -1 : static_cast<std::intptr_t>(file->fd);
}

bool IsDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

bool OtherThreadsAreGone() { return false; }

void PrepareFork() { TimeConversionLock().lock(); }
void ParentAfterFork() { TimeConversionLock().unlock(); }
// Held since before the fork by the forking thread, the child's one thread,
// which lets it go (a plain mutex has no owner to check). The ids are
// forgotten here as well as in the adapter's own handler, which does it also
// for processes whose library handlers are not registered.
void ChildAfterFork() {
  TimeConversionLock().unlock();
  ForgetIdsInChild();
}

}  // namespace velmora::adapter
