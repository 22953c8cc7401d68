// SPDX-License-Identifier: MIT
// velmora-cat on Windows (system.h). Every file is opened with
// FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, zip archives too,
// so that reading a log never keeps the writer from rotating its live file
// or pruning an archive.
// A file's identity is its volume's serial number and its file index.
// Regular expressions are std::regex's POSIX extended grammar.

#include <fcntl.h>
#include <io.h>  // the C runtime's descriptors of handles
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <regex>
#include <utility>

#include "system.h"

namespace velmora::cat {

namespace {

// Does the work of system.h through Win32 handles, while callers see C runtime descriptors and
// errno values. Paths are opened by OpenHandle, and failures of the file and output calls go
// through ErrnoOf, which lets shared code test for ENOENT as it does on Linux. A stop arrives in
// OnConsoleEvent, which sets a flag for StopRequested and an event for WaitForStopRequest;
// InstallStopHandlers must have created that event before the first wait. The questions about the
// reader of standard output have fixed answers here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochInFileTime = 116444736000000000LL;

// Several Windows codes fold into one errno value: a missing directory, an invalid name and an
// unreachable network share all count as ENOENT. A code not listed becomes EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

HANDLE OpenHandle(const std::string& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS: a directory can be opened for its status.
  return CreateFileA(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

int StatusOfHandle(HANDLE handle, FileStatus* status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return ErrnoOf(GetLastError());
  status->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The file type check keeps pipes and consoles from counting as regular files.
  status->regular = !status->directory && GetFileType(handle) == FILE_TYPE_DISK;
  status->device = info.dwVolumeSerialNumber;
  // The high half is widened before the shift, since shifting a 32-bit DWORD by 32 is undefined.
  // High 1 and low 2 give 4294967298.
  status->inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  status->size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  const std::int64_t written = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
  // From 100 ns ticks since 1601 to nanoseconds since 1970: a time 10000000 ticks after the epoch
  // gives 1000000000, one second.
  status->modifiedNs = (written - kEpochInFileTime) * 100;
  return 0;
}

// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<bool> g_stopRequested{false};
HANDLE g_stopEvent = nullptr;
std::uint64_t g_bytesWrittenOut = 0;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The flag is set before the event, so that a waiter woken by the event finds
      // StopRequested() true.
      g_stopRequested = true;
      SetEvent(g_stopEvent);
      // TRUE marks the event as handled; for Ctrl+C the default handler would otherwise end the
      // process.
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int StatusOfPath(const std::string& path, FileStatus* status) {
  // Asking for the attributes alone gives the status of a file whose content may not be read.
  const HANDLE handle = OpenHandle(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return ErrnoOf(GetLastError());
  const int result = StatusOfHandle(handle, status);
  CloseHandle(handle);
  return result;
}

int StatusOfFile(int fd, FileStatus* status) {
  // The handle is only borrowed: it still belongs to the descriptor and must not be closed here.
  return StatusOfHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), status);
}

int OpenForReading(const std::string& path) {
  const HANDLE handle = OpenHandle(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return -1;
  }
  // On success the descriptor takes over the handle, and CloseFile releases both. On failure the
  // handle is still owned here and has to be closed.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

void CloseFile(int fd) { _close(fd); }

long ReadAt(int fd, char* data, std::size_t size, std::int64_t offset) {
  OVERLAPPED at{};
  // The offset travels in two 32-bit halves: 4294967301 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD n = 0;
  // Capped at the largest value of a 32-bit long, which is what long is on Windows, so the count
  // never turns negative. Callers may therefore get less than they asked for.
  const DWORD want = static_cast<DWORD>(size < 0x7FFFFFFF ? size : 0x7FFFFFFF);
  if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), data, want, &n, &at)) return static_cast<long>(n);
  const DWORD error = GetLastError();
  // With an explicit offset, a read at or past the end fails with this code; it becomes the 0 that
  // callers take as the end.
  if (error == ERROR_HANDLE_EOF) return 0;
  errno = ErrnoOf(error);
  return -1;
}

int ListDirectory(const std::string& directory, std::vector<std::string>* names) {
  names->clear();
  WIN32_FIND_DATAA entry{};
  const HANDLE find = FindFirstFileA(JoinPath(directory, "*").c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // No name matching "*" means an empty directory, not a missing one, so this code is caught
    // before ErrnoOf would make it ENOENT. A missing directory gives ERROR_PATH_NOT_FOUND instead.
    return error == ERROR_FILE_NOT_FOUND ? 0 : ErrnoOf(error);
  }
  do {
    names->emplace_back(entry.cFileName);
  } while (FindNextFileA(find, &entry));
  // FindNextFileA returns false both at the end and on failure; the code is read before FindClose
  // can replace it.
  const DWORD error = GetLastError();
  FindClose(find);
  return error == ERROR_NO_MORE_FILES ? 0 : ErrnoOf(error);
}

const char kSeparator = '\\';

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.empty() || IsSeparator(directory.back()) ? directory + name : directory + kSeparator + name;
}

std::string WithoutTrailingSeparators(const std::string& path) {
  std::string trimmed = path;
  // "C:\" keeps its separator: "C:" alone is the current directory of C:.
  while (trimmed.size() > 1 && IsSeparator(trimmed.back()) && trimmed[trimmed.size() - 2] != ':') trimmed.pop_back();
  return trimmed;
}

void SplitPath(const std::string& path, std::string* directory, std::string* name) {
  // The last separator or drive colon divides the path: "logs\a.log" gives "logs" and "a.log",
  // while "C:\a.log" keeps the root "C:\".
  const std::size_t at = path.find_last_of("\\/:");
  if (at == std::string::npos) {
    *directory = ".";
    *name = path;
    return;
  }
  *name = path.substr(at + 1);
  // The added dot matters to JoinPath, which puts a separator after a colon: "C:." and "a.log"
  // join to "C:.\a.log", whereas "C:" would lead to the root of the drive.
  if (path[at] == ':') {
    *directory = path.substr(0, at + 1) + ".";  // "C:name": the current directory of C:
  } else if (at == 0 || (at == 2 && path[1] == ':')) {
    *directory = path.substr(0, at + 1);  // a root
  } else {
    *directory = path.substr(0, at);
  }
}

// Microsoft's gmtime_s takes the destination first, the reverse of gmtime_r.
void UtcFields(std::time_t moment, std::tm* fields) { gmtime_s(fields, &moment); }

bool WriteOut(const char* data, std::size_t size) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    // WriteFile takes a 32-bit length, so large data goes out in pieces of at most 1 GiB.
    const DWORD want = static_cast<DWORD>(size - done < 0x40000000 ? size - done : 0x40000000);
    if (!WriteFile(out, data + done, want, &n, nullptr)) {
      errno = ErrnoOf(GetLastError());
      return false;
    }
    done += n;
    g_bytesWrittenOut += n;
  }
  return true;
}

std::uint64_t BytesWrittenOut() { return g_bytesWrittenOut; }

// Whether a pipe's reader has taken what was written is not known on the
// writing end here: what was written counts as handed on.
Handover WaitUntilOutputTaken() { return Handover::kTaken; }
bool OutputHasReader() { return false; }
bool OutputReaderGone() { return false; }

const char kStopRequestsHelp[] = "Ctrl+C or Ctrl+Break";

void InstallStopHandlers() {
  // A manual-reset event, at first not set. It is created before the handler is registered,
  // because the handler signals it.
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool StopRequested() { return g_stopRequested; }

// The event stays set once a stop is requested: no request is lost between
// StopRequested() and the wait.
void WaitForStopRequest(int ms) { WaitForSingleObject(g_stopEvent, static_cast<DWORD>(ms)); }

struct Pattern::Compiled {
  std::regex regex;
};

Pattern::Pattern() = default;
Pattern::~Pattern() = default;

bool Pattern::Compile(const std::string& text, std::string* why) {
  try {
    // The expression is built before compiled_ is assigned, so one that throws leaves the earlier
    // pattern in place.
    compiled_ = std::make_unique<Compiled>(Compiled{std::regex(text, std::regex::extended | std::regex::nosubs)});
  } catch (const std::regex_error& e) {
    *why = e.what();
    return false;
  }
  return true;
}

bool Pattern::Matches(char* text, std::size_t size) const {
  const char* const begin = text;
  // The search is bounded by `size`, so the byte after the text is neither read as an end mark nor
  // written, and a NUL inside the text does not end it.
  return std::regex_search(begin, begin + size, compiled_->regex);
}

}  // namespace velmora::cat
