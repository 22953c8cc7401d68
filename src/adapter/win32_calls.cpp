// SPDX-License-Identifier: MIT
// The Windows implementation of every entry of the Os() table: the table's
// defaults in the Windows build. Paths are native here: the engine's "\\"
// form is Windows' own. Files are opened with every share mode (read, write
// and delete), so that a rotation can move a file that another handle has
// open and a reader can follow it; a "directory" of the *At operations is
// its path with a handle that keeps it identified.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/os_table.h"

namespace velmora::adapter {

struct KovaFile {
  explicit KovaFile(HANDLE h) : handle(h) {}
  HANDLE handle;
  // A file opened kUnnamed: its temporary name (a full path) until linkAt
  // gives it its own; removed when it is closed before that.
  std::string temporary;
};

struct KovaDir {
  std::vector<std::string> names;
  std::size_t next = 0;
};

struct KovaDirFd {
  HANDLE handle;
  std::string path;  // ends in "\\" (empty: the current directory)
};

struct KovaThread {
  HANDLE handle;
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The byte that the advisory locks lock: far beyond any log file's end, so
// that Windows' byte-range locks, which are mandatory, never stand in the
// way of a read or a write.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// errno for the calling thread's last Windows error, as the floors above
// read failures.
void SetErrnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      errno = ENOENT;
      break;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
      errno = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EAGAIN;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_TOO_MANY_OPEN_FILES:
      errno = EMFILE;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    default:
      errno = EIO;
      break;
  }
}

std::uint64_t Join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// Seconds since 1601 in 100 ns steps, and the same since the epoch.
constexpr std::uint64_t kEpochIn100ns = 116444736000000000ULL;

void SplitFileTime(const FILETIME& ft, std::time_t* seconds, std::uint32_t* nanoseconds) {
  const std::uint64_t ticks = Join(ft.dwHighDateTime, ft.dwLowDateTime);
  const std::uint64_t since = ticks > kEpochIn100ns ? ticks - kEpochIn100ns : 0;
  *seconds = static_cast<std::time_t>(since / 10000000ULL);
  *nanoseconds = static_cast<std::uint32_t>(since % 10000000ULL * 100);
}

FILETIME FileTimeOf(std::time_t seconds, std::uint32_t nanoseconds) {
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds) * 10000000ULL + nanoseconds / 100 + kEpochIn100ns;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

void FillInfo(const BY_HANDLE_FILE_INFORMATION& in, FileInfo* info) {
  info->size = Join(in.nFileSizeHigh, in.nFileSizeLow);
  SplitFileTime(in.ftLastWriteTime, &info->modified, &info->modifiedNanoseconds);
  // A file is told by its index alone: the volume serial number is not
  // reported alike for every handle of one file (wine gives 0 for a handle
  // whose file was renamed since it was opened), and a log's files all lie
  // on its directory's volume.
  info->device = 0;
  info->inode = Join(in.nFileIndexHigh, in.nFileIndexLow);
  const bool directory = (in.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool readOnly = (in.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  info->mode = directory ? 0755u : (readOnly ? 0444u : 0666u);
  info->links = in.nNumberOfLinks;
  info->owner = 0;
  info->group = 0;
  if ((in.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info->kind = FileInfo::kSymlink;
  } else {
    info->kind = directory ? FileInfo::kDirectory : FileInfo::kRegular;
  }
}

int InfoOfHandle(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION in{};
  if (!GetFileInformationByHandle(h, &in)) {
    SetErrnoFromLastError();
    return -1;
  }
  if (info != nullptr) FillInfo(in, info);
  return 0;
}

// What is at a path, the path's last component not followed when it is a
// link (a reparse point).
int InfoOfPath(const std::string& path, FileInfo* info) {
  const HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return -1;
  }
  const int rc = InfoOfHandle(h, info);
  CloseHandle(h);
  return rc;
}

// Keeps a freshly opened handle only when it is a regular file (and, for a
// file opened to append to, one with a single name: see adapter.h).
KovaFile* AdoptRegularFile(HANDLE h, bool appending) {
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return nullptr;
  }
  FileInfo info{};
  if (InfoOfHandle(h, &info) != 0 || info.kind != FileInfo::kRegular || (appending && info.links > 1)) {
    const int error = info.kind == FileInfo::kDirectory ? EISDIR : (info.kind == FileInfo::kRegular ? EMLINK : ENXIO);
    CloseHandle(h);
    errno = error;
    return nullptr;
  }
  auto* file = new (std::nothrow) KovaFile(h);
  if (file == nullptr) {
    CloseHandle(h);
    errno = ENOMEM;
  }
  return file;
}

struct OpenMode {
  DWORD access;
  DWORD disposition;
  bool appending;
};

HANDLE OpenHandle(const std::string& path, const OpenMode& how) {
  return CreateFileA(path.c_str(), how.access, kShareAll, nullptr, how.disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Appending without FILE_WRITE_DATA: every write goes to the end of the
// file, whoever else appends.
constexpr DWORD kAppendAccess = GENERIC_READ | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

KovaFile* Win32Fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || path[0] == '\0') return nullptr;
  OpenMode how{};
  switch (mode[0]) {
    case 'a':
      how = {kAppendAccess, OPEN_ALWAYS, true};
      break;
    case 'w':
      how = {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, false};
      break;
    case 'r':
      how = {GENERIC_READ | (std::strchr(mode, '+') != nullptr ? GENERIC_WRITE : 0u), OPEN_EXISTING, false};
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  return AdoptRegularFile(OpenHandle(path, how), how.appending);
}

int Win32Fclose(KovaFile* file) {
  if (file == nullptr) return -1;
  const bool closed = CloseHandle(file->handle) != 0;
  if (!file->temporary.empty()) DeleteFileA(file->temporary.c_str());
  delete file;
  return closed ? 0 : -1;
}

long Win32Fwrite(KovaFile* file, const void* data, std::size_t size) {
  if (file == nullptr) return -1;
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!WriteFile(file->handle, p + done, chunk, &written, nullptr)) {
      SetErrnoFromLastError();
      return -1;
    }
    done += written;
  }
  return static_cast<long>(done);
}

long Win32Fread(KovaFile* file, void* data, std::size_t size) {
  if (file == nullptr) return -1;
  DWORD read = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(file->handle, data, chunk, &read, nullptr)) {
    SetErrnoFromLastError();
    return -1;
  }
  return static_cast<long>(read);
}

int Win32Fflush(KovaFile* file) { return file == nullptr ? -1 : 0; }

// FlushFileBuffers writes the file's data and its size (and its other
// attributes) to the storage: Windows has no call for the data alone.
int Win32SyncData(KovaFile* file) {
  if (file == nullptr) return -1;
  if (::FlushFileBuffers(file->handle)) return 0;
  SetErrnoFromLastError();
  return -1;
}

int Win32SyncFile(KovaFile* file) { return Win32SyncData(file); }

// Nothing to do: FlushFileBuffers takes no directory handle opened for
// reading, and NTFS writes the changes of a directory's names through its
// own journal. Documented in docs/durability.md.
int Win32SyncDirectory(KovaDirFd* dir) { return dir == nullptr ? -1 : 0; }

int Win32Fseek(KovaFile* file, long offset, int origin) {
  if (file == nullptr) return -1;
  const DWORD method = origin == SEEK_END ? FILE_END : (origin == SEEK_CUR ? FILE_CURRENT : FILE_BEGIN);
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return SetFilePointerEx(file->handle, distance, nullptr, method) ? 0 : -1;
}

long Win32Ftell(KovaFile* file) {
  if (file == nullptr) return -1;
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  if (!SetFilePointerEx(file->handle, zero, &at, FILE_CURRENT)) return -1;
  return static_cast<long>(at.QuadPart);
}

int Win32Stat(const char* path, FileInfo* info) {
  if (path == nullptr) return -1;
  // Unlike InfoOfPath, stat follows a link at the path's end.
  const HANDLE h =
      CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return -1;
  }
  const int rc = InfoOfHandle(h, info);
  CloseHandle(h);
  return rc;
}

int Win32Remove(const char* path) {
  if (path == nullptr) return -1;
  if (DeleteFileA(path)) return 0;
  SetErrnoFromLastError();
  return -1;
}

int Win32CopyFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  // Never over an existing file: the target must be new.
  if (CopyFileA(from, to, TRUE)) return 0;
  SetErrnoFromLastError();
  return -1;
}

int Win32Access(const char* path, int /*mode*/) {
  if (path == nullptr) return -1;
  if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) return 0;
  SetErrnoFromLastError();
  return -1;
}

int Win32Mkdir(const char* path, unsigned /*mode*/) {
  if (path == nullptr) return -1;
  if (CreateDirectoryA(path, nullptr)) return 0;
  SetErrnoFromLastError();
  return -1;
}

// The names in a directory that contain `part` (all when it is null), in
// ascending byte order, "." and ".." left out.
KovaDir* ListNames(const std::string& directory, const char* part) {
  WIN32_FIND_DATAA found{};
  const std::string pattern = (directory.empty() ? std::string(".\\") : directory) + "*";
  const HANDLE h = FindFirstFileA(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return new (std::nothrow) KovaDir;
    SetErrnoFromLastError();
    return nullptr;
  }
  auto listing = std::make_unique<KovaDir>();
  do {
    const char* name = found.cFileName;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (part != nullptr && std::strstr(name, part) == nullptr) continue;
    listing->names.emplace_back(name);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  std::sort(listing->names.begin(), listing->names.end(),
            [](const std::string& x, const std::string& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; });
  return listing.release();
}

std::string WithSeparator(const char* path) {
  std::string p = path == nullptr ? "" : path;
  if (!p.empty() && p.back() != '\\' && p.back() != '/') p += '\\';
  return p;
}

KovaDir* Win32Opendir(const char* path) {
  if (path == nullptr) return nullptr;
  return ListNames(WithSeparator(path), nullptr);
}

int Win32Readdir(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result) {
  if (dir == nullptr || entry == nullptr || result == nullptr) return -1;
  if (dir->next >= dir->names.size()) {
    *result = nullptr;
    return 0;
  }
  entry->name = dir->names[dir->next++].c_str();
  *result = entry;
  return 0;
}

int Win32Closedir(KovaDir* dir) {
  delete dir;
  return 0;
}

int Win32Getcwd(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  const DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), out);
  if (n == 0 || n >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void FillLocalTime(const SYSTEMTIME& st, LocalTime* out) {
  out->year = st.wYear;
  out->month = st.wMonth;
  out->day = st.wDay;
  out->hour = st.wHour;
  out->minute = st.wMinute;
  out->second = st.wSecond;
  out->millisecond = st.wMilliseconds;
}

void Win32LocalTime(LocalTime* now) {
  if (now == nullptr) return;
  SYSTEMTIME st{};
  GetLocalTime(&st);
  FillLocalTime(st, now);
}

int Win32TimezoneMinutes() {
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias;  // UTC = local + bias, in minutes
  if (which == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  if (which == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  return static_cast<int>(-bias);
}

std::int64_t Win32WallClock(LocalTime* local, int* zoneMinutes) {
  if (Load(g_os.localTime) != &Win32LocalTime || Load(g_os.timezoneMinutes) != &Win32TimezoneMinutes) return -1;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER ticks{};
  ticks.LowPart = now.dwLowDateTime;
  ticks.HighPart = now.dwHighDateTime;
  // 100-ns ticks since 1601-01-01, 11644473600 s before the epoch.
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  if (ticks.QuadPart < kEpochTicks) return -1;
  const std::int64_t milliseconds = static_cast<std::int64_t>((ticks.QuadPart - kEpochTicks) / 10000);
  if (local != nullptr && zoneMinutes != nullptr) {
    SYSTEMTIME utc{};
    SYSTEMTIME st{};
    if (!FileTimeToSystemTime(&now, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &st)) return -1;
    FillLocalTime(st, local);
    *zoneMinutes = Win32TimezoneMinutes();
  }
  return milliseconds;
}

std::uint64_t Win32ProcessId() { return GetCurrentProcessId(); }
std::uint64_t Win32ThreadId() { return GetCurrentThreadId(); }
// Windows has no uid: every file counts as the process's own, and no
// directory as one that anyone may write (see statDirectory's modes).
std::uint32_t Win32EffectiveUserId() { return 0; }

int Win32ModuleFileName(char* out, std::size_t size) {
  if (out == nullptr || size == 0) return -1;
  const DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size));
  if (n == 0 || n >= size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

void Win32LocalTimeOf(std::time_t when, LocalTime* out) {
  if (out == nullptr) return;
  const FILETIME utc = FileTimeOf(when < 0 ? 0 : when, 0);
  FILETIME local{};
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
    *out = LocalTime{1980, 1, 1, 0, 0, 0, 0};
    return;
  }
  FillLocalTime(st, out);
}

long Win32Fsize(KovaFile* file) {
  if (file == nullptr) return -1;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file->handle, &size)) return -1;
  return static_cast<long>(size.QuadPart);
}

long Win32StandardOutput(const char* text, std::size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !WriteFile(out, text, static_cast<DWORD>(size), &written, nullptr)) {
    return -1;
  }
  return static_cast<long>(written);
}

void Win32LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

KovaDirFd* Win32OpenDirectory(const char* path) {
  if (path == nullptr) return nullptr;
  const std::string dir = WithSeparator(path);
  const HANDLE h = CreateFileA(dir.empty() ? "." : dir.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    SetErrnoFromLastError();
    return nullptr;
  }
  FileInfo info{};
  if (InfoOfHandle(h, &info) != 0 || info.kind != FileInfo::kDirectory) {
    CloseHandle(h);
    errno = ENOTDIR;
    return nullptr;
  }
  auto* d = new (std::nothrow) KovaDirFd{h, dir};
  if (d == nullptr) CloseHandle(h);
  return d;
}

int Win32CloseDirectory(KovaDirFd* dir) {
  if (dir == nullptr) return -1;
  CloseHandle(dir->handle);
  delete dir;
  return 0;
}

HANDLE Duplicate(HANDLE h) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    SetErrnoFromLastError();
    return nullptr;
  }
  return copy;
}

KovaDirFd* Win32DuplicateDirectory(KovaDirFd* dir) {
  if (dir == nullptr) return nullptr;
  const HANDLE h = Duplicate(dir->handle);
  if (h == nullptr) return nullptr;
  auto* d = new (std::nothrow) KovaDirFd{h, dir->path};
  if (d == nullptr) CloseHandle(h);
  return d;
}

bool IsPlainName(const char* name) {
  return name != nullptr && name[0] != '\0' && std::strpbrk(name, "\\/:") == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

std::string In(const KovaDirFd* dir, const char* name) { return dir->path + name; }

// A file opened kUnnamed: Windows has no unnamed files, so it is made under
// a temporary name of its own, ".<name>.<pid>.<n>", that linkAt moves.
KovaFile* OpenTemporary(KovaDirFd* dir, const char* name) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char temporary[64];
    std::snprintf(temporary, sizeof temporary, ".%.32s.%lu.%u", name, GetCurrentProcessId(),
                  counter.fetch_add(1, std::memory_order_relaxed));
    const std::string path = In(dir, temporary);
    const HANDLE h = OpenHandle(path, {kAppendAccess, CREATE_NEW, true});
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) continue;
    KovaFile* file = AdoptRegularFile(h, true);
    if (file != nullptr) file->temporary = path;
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

KovaFile* Win32OpenAt(KovaDirFd* dir, const char* name, OpenHow how, unsigned /*mode*/) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return nullptr;
  }
  switch (how) {
    case OpenHow::kAppend:
      return AdoptRegularFile(OpenHandle(In(dir, name), {kAppendAccess, OPEN_EXISTING, true}), true);
    case OpenHow::kCreateAppend:
      return AdoptRegularFile(OpenHandle(In(dir, name), {kAppendAccess, CREATE_NEW, true}), true);
    case OpenHow::kCreateExclusive:
      return AdoptRegularFile(OpenHandle(In(dir, name), {GENERIC_READ | GENERIC_WRITE, CREATE_NEW, false}), false);
    case OpenHow::kRead:
      return AdoptRegularFile(OpenHandle(In(dir, name), {GENERIC_READ, OPEN_EXISTING, false}), false);
    case OpenHow::kUnnamed:
      return OpenTemporary(dir, name);
  }
  errno = EINVAL;
  return nullptr;
}

int Win32StatAt(KovaDirFd* dir, const char* name, FileInfo* info) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  return InfoOfPath(In(dir, name), info);
}

// A move that never replaces an existing name: MoveFileExA without
// MOVEFILE_REPLACE_EXISTING fails on one.
int MoveNoReplace(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), 0)) return 0;
  SetErrnoFromLastError();
  return -1;
}

int Win32RenameAt(KovaDirFd* dir, const char* from, const char* to) {
  if (dir == nullptr || !IsPlainName(from) || !IsPlainName(to)) {
    errno = EINVAL;
    return -1;
  }
  return MoveNoReplace(In(dir, from), In(dir, to));
}

int Win32LinkAt(KovaFile* file, KovaDirFd* dir, const char* name) {
  if (file == nullptr || dir == nullptr || !IsPlainName(name) || file->temporary.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (MoveNoReplace(file->temporary, In(dir, name)) != 0) return -1;
  file->temporary.clear();
  return 0;
}

int Win32UnlinkAt(KovaDirFd* dir, const char* name) {
  if (dir == nullptr || !IsPlainName(name)) {
    errno = EINVAL;
    return -1;
  }
  if (DeleteFileA(In(dir, name).c_str())) return 0;
  SetErrnoFromLastError();
  return -1;
}

KovaDir* Win32ListAt(KovaDirFd* dir, const char* part) {
  if (dir == nullptr) return nullptr;
  return ListNames(dir->path, part);
}

int Win32StatDirectory(KovaDirFd* dir, FileInfo* info) {
  if (dir == nullptr) return -1;
  return InfoOfHandle(dir->handle, info);
}

// The directory's rotation lock: a named mutex of the session, named by the
// directory's path (upper case, as Windows compares names), held by the
// calling thread while it rotates. Never waited for.
std::string LockName(const std::string& path) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const char c : path) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : (c == '/' ? '\\' : c);
    hash = (hash ^ static_cast<unsigned char>(upper)) * 1099511628211ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "Local\\velmora-rotation-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// The rotation locks the calling thread holds. Kept in a plain array: a
// thread_local object with a destructor (a std::vector) is destroyed at the
// thread's exit by the mingw-w64 runtime at a moment when its storage can be
// gone already, which crashed threads that had rotated as they ended. A
// thread holds one rotation lock at a time; a few more are room to spare.
struct HeldMutex {
  KovaDirFd* dir;
  HANDLE mutex;
};
constexpr int kMostHeldRotationLocks = 8;
thread_local HeldMutex t_heldRotationLocks[kMostHeldRotationLocks];
thread_local int t_heldRotationLockCount = 0;

int Win32LockDirectory(KovaDirFd* dir, bool take) {
  if (dir == nullptr) return -1;
  HeldMutex* const held = t_heldRotationLocks;
  int& count = t_heldRotationLockCount;
  if (!take) {
    for (int i = 0; i < count; ++i) {
      if (held[i].dir != dir) continue;
      ReleaseMutex(held[i].mutex);
      CloseHandle(held[i].mutex);
      held[i] = held[--count];
      return 0;
    }
    return -1;
  }
  if (count == kMostHeldRotationLocks) {
    errno = ENOLCK;
    return -1;
  }
  char full[MAX_PATH];
  const DWORD n = GetFullPathNameA(dir->path.empty() ? "." : dir->path.c_str(), sizeof full, full, nullptr);
  const HANDLE mutex = CreateMutexA(nullptr, FALSE, LockName(n > 0 && n < sizeof full ? full : dir->path).c_str());
  if (mutex == nullptr) {
    SetErrnoFromLastError();
    return -1;
  }
  const DWORD got = WaitForSingleObject(mutex, 0);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    CloseHandle(mutex);
    errno = EWOULDBLOCK;
    return -1;
  }
  held[count++] = HeldMutex{dir, mutex};
  return 0;
}

int Win32FileInfo(KovaFile* file, FileInfo* info) {
  if (file == nullptr) return -1;
  return InfoOfHandle(file->handle, info);
}

KovaFile* Win32Duplicate(KovaFile* file) {
  if (file == nullptr) return nullptr;
  const HANDLE h = Duplicate(file->handle);
  if (h == nullptr) return nullptr;
  auto* copy = new (std::nothrow) KovaFile(h);
  if (copy == nullptr) CloseHandle(h);
  return copy;
}

bool LockByte(HANDLE h, bool exclusive) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return LockFileEx(h, flags, 0, 1, 0, &at) != 0;
}

void UnlockByte(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  UnlockFileEx(h, 0, 1, 0, &at);
}

// The lock byte of the open file: shared for "a writer has it open",
// exclusive for "nobody else has it open". Windows does not turn a shared
// lock into an exclusive one: the shared one goes first and comes back
// when the exclusive one cannot be had.
int Win32LockFile(KovaFile* file, FileLock lock) {
  if (file == nullptr) return -1;
  if (lock == FileLock::kShared) {
    if (LockByte(file->handle, false)) return 0;
    errno = EAGAIN;
    return -1;
  }
  if (LockByte(file->handle, true)) return 0;
  UnlockByte(file->handle);
  if (LockByte(file->handle, true)) return 0;
  LockByte(file->handle, false);
  errno = EAGAIN;
  return -1;
}

// Windows files carry no owner and mode of this kind: nothing to copy.
int Win32CopyOwnerAndMode(KovaFile* file, const FileInfo* like) { return file == nullptr || like == nullptr ? -1 : 0; }

int Win32CopyModifiedTime(KovaFile* file, const FileInfo* like) {
  if (file == nullptr || like == nullptr) return -1;
  const FILETIME when = FileTimeOf(like->modified, like->modifiedNanoseconds);
  return SetFileTime(file->handle, nullptr, nullptr, &when) ? 0 : -1;
}

struct ThreadStart {
  void (*body)(void*);
  void* argument;
};

DWORD WINAPI RunThread(LPVOID start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.body(s.argument);
  return 0;
}

int Win32StartThread(void (*body)(void*), void* argument, KovaThread** thread) {
  if (body == nullptr || thread == nullptr) return -1;
  auto* start = new (std::nothrow) ThreadStart{body, argument};
  auto* handle = new (std::nothrow) KovaThread{};
  if (start == nullptr || handle == nullptr) {
    delete start;
    delete handle;
    return -1;
  }
  handle->handle = CreateThread(nullptr, 0, &RunThread, start, 0, nullptr);
  if (handle->handle == nullptr) {
    delete start;
    delete handle;
    return -1;
  }
  *thread = handle;
  return 0;
}

int Win32JoinThread(KovaThread* thread) {
  if (thread == nullptr) return -1;
  const bool joined = WaitForSingleObject(thread->handle, INFINITE) == WAIT_OBJECT_0;
  CloseHandle(thread->handle);
  delete thread;
  return joined ? 0 : -1;
}

void Win32SleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds < 0 ? 0 : milliseconds)); }

std::int64_t Win32MonotonicSeconds() { return static_cast<std::int64_t>(GetTickCount64() / 1000); }

// Windows has no fork: there is nothing to register.
int Win32AtFork(void (*)(), void (*)(), void (*)()) { return 0; }

int Win32Environment(const char* name, char* out, std::size_t size) {
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableA(name, out, static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD)));
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return -1;
    out[0] = '\0';
    return 0;
  }
  // A value that does not fit: the length it needs, with its NUL.
  if (length >= size) return -2;
  return static_cast<int>(length);
}

// Windows files have no owner and mode of this kind: the kind is all that is
// told (FillInfo reports a reparse point as a link).
FileTrust Win32FileTrust(const FileInfo* info) {
  return info->kind == FileInfo::kRegular ? FileTrust::kTrusted : FileTrust::kNotRegular;
}

}  // namespace

// The defaults of the table.
OsCalls g_os{
    {&Win32Fopen},
    {&Win32Fclose},
    {&Win32Fwrite},
    {&Win32Fread},
    {&Win32Fflush},
    {&Win32SyncData},
    {&Win32SyncFile},
    {&Win32SyncDirectory},
    {&Win32Fseek},
    {&Win32Ftell},
    {&Win32Stat},
    {&Win32Remove},
    {&Win32CopyFile},
    {&Win32Access},
    {&Win32Mkdir},
    {&Win32Opendir},
    {&Win32Readdir},
    {&Win32Closedir},
    {&Win32Getcwd},
    {&Win32LocalTime},
    {&Win32TimezoneMinutes},
    {&Win32ProcessId},
    {&Win32ThreadId},
    {&Win32EffectiveUserId},
    {&Win32ModuleFileName},
    {&Win32LocalTimeOf},
    {&Win32Fsize},
    {&Win32StandardOutput},
    {&Win32LowerThreadPriority},
    {&Win32OpenDirectory},
    {&Win32CloseDirectory},
    {&Win32DuplicateDirectory},
    {&Win32OpenAt},
    {&Win32StatAt},
    {&Win32RenameAt},
    {&Win32LinkAt},
    {&Win32UnlinkAt},
    {&Win32ListAt},
    {&Win32StatDirectory},
    {&Win32LockDirectory},
    {&Win32FileInfo},
    {&Win32Duplicate},
    {&Win32LockFile},
    {&Win32CopyOwnerAndMode},
    {&Win32CopyModifiedTime},
    {&Win32StartThread},
    {&Win32JoinThread},
    {&Win32SleepMilliseconds},
    {&Win32MonotonicSeconds},
    {&Win32AtFork},
    {&Win32Environment},
    {&Win32FileTrust},
    {&Win32WallClock},
};

bool SystemIdsInPlace() { return Load(g_os.processId) == &Win32ProcessId && Load(g_os.threadId) == &Win32ThreadId; }

std::intptr_t RawDescriptor(const KovaFile* file) {
  return file == nullptr ? -1 : reinterpret_cast<std::intptr_t>(file->handle);
}

bool IsDiskFull(int error) { return error == ENOSPC; }

bool OtherThreadsAreGone() {
  // Process exit ends every other thread before the DLLs are detached; the
  // loader reports that it is detaching them for the exit.
  using ShutdownInProgress = BOOLEAN(WINAPI*)();
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const auto inProgress = ntdll != nullptr ? reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void (*)()>(
                                                 GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                                           : nullptr;
  return inProgress != nullptr && inProgress() != FALSE;
}

void PrepareFork() {}
void ParentAfterFork() {}
void ChildAfterFork() {}

}  // namespace velmora::adapter
