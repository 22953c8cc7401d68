// SPDX-License-Identifier: MIT
// The calls over the Os() table: the KOVA_* operations and the platform
// services the floors above use. Each calls the table's current entry; the
// entries' defaults are the platform's (posix_calls.cpp, win32_calls.cpp).

#include "adapter/adapter.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "adapter/os_table.h"

namespace velmora::adapter {

// Hands each operation to a function pointer read from g_os at the moment of the call, so an entry
// swapped through Os() is used from the next call on. Two calls in a row may therefore reach
// different functions if a swap falls between them. The thin wrappers pass arguments and results
// through untouched, null handles included. The rest add work of their own around the entry:
// formatting, narrowing a size or refusing null arguments. The three string helpers use no entry
// at all.
OsCalls& Os() { return g_os; }

KovaFile* KOVA_Fopen(const char* path, const char* mode) { return Load(g_os.fopen)(path, mode); }
int KOVA_Fclose(KovaFile* file) { return Load(g_os.fclose)(file); }

// Builds the whole text first and hands it over in one call to the fwrite entry, the one
// KOVA_Fwrite uses, so replacing that entry affects both.
int KOVA_Fprintf(KovaFile* file, const char* format, ...) {
  if (file == nullptr || format == nullptr) return -1;
  std::va_list args;
  va_start(args, format);
  long written;
  // The match is exact: "%s\n" takes the other branch. Here the text needs no buffer, and percent
  // signs inside it are not interpreted.
  if (std::strcmp(format, "%s") == 0) {
    // The engine's only use: one terminated text, written as it stands.
    const char* text = va_arg(args, const char*);
    // A null text gives -1 without reaching the entry; an empty one still calls it, with size 0.
    written = text == nullptr ? -1 : Load(g_os.fwrite)(file, text, std::strlen(text));
  } else {
    // vsnprintf uses up the argument list it is given, so the measuring pass works on a copy and
    // args stays unread for the second pass.
    std::va_list measure;
    va_copy(measure, args);
    // With no buffer, vsnprintf only returns the length without the NUL. For "%d-%d" with 12 and
    // 345 n is 6, so 7 bytes are allocated and 6 are written.
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A format error (n below 0) allocates nothing, and the nothrow form turns lack of memory into
    // null, so both end as -1 instead of an exception.
    std::unique_ptr<char[]> text(n < 0 ? nullptr : new (std::nothrow) char[static_cast<std::size_t>(n) + 1]);
    // The null test must come first, since it keeps the second pass from using a missing buffer.
    // That pass must give n again; otherwise nothing is written.
    written = text == nullptr || std::vsnprintf(text.get(), static_cast<std::size_t>(n) + 1, format, args) != n
                  ? -1
                  : Load(g_os.fwrite)(file, text.get(), static_cast<std::size_t>(n));
  }
  // Failures above set written instead of returning, so that both branches reach this va_end.
  va_end(args);
  return written < 0 ? -1 : static_cast<int>(written);
}

long KOVA_Fwrite(KovaFile* file, const void* data, std::size_t size) { return Load(g_os.fwrite)(file, data, size); }
long KOVA_Fread(KovaFile* file, void* data, std::size_t size) { return Load(g_os.fread)(file, data, size); }
int KOVA_Fflush(KovaFile* file) { return Load(g_os.fflush)(file); }
int KOVA_SyncData(KovaFile* file) { return Load(g_os.syncData)(file); }
int KOVA_SyncFile(KovaFile* file) { return Load(g_os.syncFile)(file); }
int KOVA_SyncDirectory(KovaDirFd* dir) { return Load(g_os.syncDirectory)(dir); }
int KOVA_Fseek(KovaFile* file, long offset, int origin) { return Load(g_os.fseek)(file, offset, origin); }
long KOVA_Ftell(KovaFile* file) { return Load(g_os.ftell)(file); }
long KOVA_Fsize(KovaFile* file) { return Load(g_os.fsize)(file); }

// Writes *size only on success; after -1 the caller's value is as it was. A size beyond 32 bits is
// capped and still returns 0: a file of 5368709120 bytes gives 4294967295, which thus means "this
// size or more".
int KOVA_GetFileSize(const char* path, std::uint32_t* size) {
  if (size == nullptr) return -1;
  FileInfo info{};
  if (Load(g_os.stat)(path, &info) != 0) return -1;
  *size = info.size > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(info.size);
  return 0;
}

int KOVA_Stat(const char* path, FileInfo* info) { return Load(g_os.stat)(path, info); }
int KOVA_Remove(const char* path) { return Load(g_os.remove)(path); }
int KOVA_CopyFile(const char* from, const char* to) { return Load(g_os.copyFile)(from, to); }
int KOVA_Access(const char* path, int mode) { return Load(g_os.access)(path, mode); }
int KOVA_MkDir(const char* path, unsigned mode) { return Load(g_os.mkdir)(path, mode); }
KovaDir* KOVA_OpenDir(const char* path) { return Load(g_os.opendir)(path); }
int KOVA_ReadDir_S(KovaDir* dir, KovaDirEntry* entry, KovaDirEntry** result) {
  return Load(g_os.readdir)(dir, entry, result);
}
int KOVA_CloseDir(KovaDir* dir) { return Load(g_os.closedir)(dir); }
KovaDirFd* KOVA_OpenDirectory(const char* path) { return Load(g_os.openDirectory)(path); }
int KOVA_CloseDirectory(KovaDirFd* dir) { return Load(g_os.closeDirectory)(dir); }
KovaDirFd* KOVA_DupDirectory(KovaDirFd* dir) { return Load(g_os.duplicateDirectory)(dir); }
KovaFile* KOVA_OpenAt(KovaDirFd* dir, const char* name, OpenHow how, unsigned mode) {
  return Load(g_os.openAt)(dir, name, how, mode);
}
int KOVA_StatAt(KovaDirFd* dir, const char* name, FileInfo* info) { return Load(g_os.statAt)(dir, name, info); }
int KOVA_RenameAt(KovaDirFd* dir, const char* from, const char* to) { return Load(g_os.renameAt)(dir, from, to); }
int KOVA_LinkAt(KovaFile* file, KovaDirFd* dir, const char* name) { return Load(g_os.linkAt)(file, dir, name); }
int KOVA_UnlinkAt(KovaDirFd* dir, const char* name) { return Load(g_os.unlinkAt)(dir, name); }
KovaDir* KOVA_ListAt(KovaDirFd* dir, const char* part) { return Load(g_os.listAt)(dir, part); }
int KOVA_StatDirectory(KovaDirFd* dir, FileInfo* info) { return Load(g_os.statDirectory)(dir, info); }
int KOVA_LockDirectory(KovaDirFd* dir, bool take) { return Load(g_os.lockDirectory)(dir, take); }
int KOVA_Fstat(KovaFile* file, FileInfo* info) { return Load(g_os.fileInfo)(file, info); }
KovaFile* KOVA_Dup(KovaFile* file) { return Load(g_os.duplicate)(file); }
int KOVA_LockFile(KovaFile* file, FileLock lock) { return Load(g_os.lockFile)(file, lock); }
int KOVA_CopyOwnerAndMode(KovaFile* file, const FileInfo* like) { return Load(g_os.copyOwnerAndMode)(file, like); }
int KOVA_CopyModifiedTime(KovaFile* file, const FileInfo* like) { return Load(g_os.copyModifiedTime)(file, like); }
int KOVA_GetCwd(char* out, std::size_t size) { return Load(g_os.getcwd)(out, size); }
int KOVA_GetTimezone() { return Load(g_os.timezoneMinutes)(); }

// The result points into text and is valid only as long as text is. An empty part matches at the
// start and returns text itself; null means not found or a null argument.
const char* KOVA_StrStr(const char* text, const char* part) {
  if (text == nullptr || part == nullptr) return nullptr;
  return std::strstr(text, part);
}

// A null on either side gives 0, the same as equal texts, so 0 alone does not show that both were
// present.
int KOVA_StrCmp(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return std::strcmp(a, b);
}

std::size_t KOVA_StrLen(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

void GetLocalTime(LocalTime* now) { Load(g_os.localTime)(now); }
std::int64_t ReadWallClock(LocalTime* local, int* zoneMinutes) { return Load(g_os.wallClock)(local, zoneMinutes); }
void LocalTimeOf(std::time_t when, LocalTime* out) { Load(g_os.localTimeOf)(when, out); }
std::uint64_t CurrentProcessId() { return Load(g_os.processId)(); }
std::uint32_t EffectiveUserId() { return Load(g_os.effectiveUserId)(); }
std::uint64_t CurrentThreadId() { return Load(g_os.threadId)(); }
int ModuleFileName(char* out, std::size_t size) { return Load(g_os.moduleFileName)(out, size); }

void LowerThreadPriority() { Load(g_os.lowerThreadPriority)(); }
// The argument travels as a bare pointer, so what it points to must stay valid for as long as body
// uses it.
int StartThread(void (*body)(void*), void* argument, KovaThread** thread) {
  return Load(g_os.startThread)(body, argument, thread);
}
int JoinThread(KovaThread* thread) { return Load(g_os.joinThread)(thread); }
void SleepMilliseconds(int milliseconds) { Load(g_os.sleepMilliseconds)(milliseconds); }
std::int64_t MonotonicSeconds() { return Load(g_os.monotonicSeconds)(); }
int RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)()) {
  return Load(g_os.atFork)(prepare, parent, child);
}

int ReadEnvironment(const char* name, char* out, std::size_t size) {
  // Refused here, so the entry gets a buffer with room for at least the NUL. The result is the
  // same -1 as for a variable that is not set.
  if (name == nullptr || out == nullptr || size == 0) return -1;
  return Load(g_os.environment)(name, out, size);
}
// The entry receives only info, with no path or handle, so the verdict is about the file as it was
// when info was filled.
FileTrust TrustOfFile(const FileInfo& info) { return Load(g_os.fileTrust)(&info); }

// Adds no line break, and drops the entry's result, so a failed write goes unreported.
void PrintToStandardOutput(const char* text) {
  if (text != nullptr) Load(g_os.standardOutput)(text, std::strlen(text));
}

}  // namespace velmora::adapter
