// SPDX-License-Identifier: MIT
// Location resolution on any argument, with a stand-in file system behind the
// adapter (no directory is really made): ResolveLocation,
// NormalizeRelativeDirectory, SplitPath and MakeDirectories never write past
// their 260-byte areas, which sit right before a page that may not be touched
// and right after a pattern that must stay, and always leave a terminated
// text in them.
//
// Input: one byte of choices, then the argument, the current directory and
// the executable's path, separated by NUL bytes.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "engine/location.h"

namespace {

using namespace velmora;

constexpr std::size_t kArea = 260;
constexpr std::size_t kPatternSize = 64;
constexpr unsigned char kPattern = 0xA5;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_location: %s\n", what);
  std::abort();
}

// A 260-byte area at the very end of a readable page, the next page without
// access, and a known pattern in the bytes before it.
class GuardedArea {
 public:
  GuardedArea() {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    base_ = static_cast<unsigned char*>(
        ::mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED || ::mprotect(base_ + page_, page_, PROT_NONE) != 0) Fail("no guarded area");
    area_ = reinterpret_cast<char*>(base_ + page_ - kArea);
  }
  ~GuardedArea() { ::munmap(base_, 2 * page_); }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;

  // Fills the area with `fill` bytes, its first byte NUL when `empty`.
  char* Reset(unsigned char fill, bool empty) {
    std::memset(area_ - kPatternSize, kPattern, kPatternSize);
    std::memset(area_, fill, kArea);
    if (empty) area_[0] = '\0';
    return area_;
  }
  // Aborts unless the pattern before the area is whole and, when
  // `terminated`, the area holds a NUL.
  void Check(bool terminated) const {
    for (std::size_t i = 0; i < kPatternSize; ++i) {
      if (static_cast<unsigned char>(area_[-1 - static_cast<std::ptrdiff_t>(i)]) != kPattern) {
        Fail("written before the area");
      }
    }
    if (terminated && std::memchr(area_, '\0', kArea) == nullptr) Fail("no terminated text in the area");
  }

 private:
  std::size_t page_ = 0;
  unsigned char* base_ = nullptr;
  char* area_ = nullptr;
};

// The stand-in file system: directories that exist, what was made, the
// current directory and the executable.
struct Disk {
  std::set<std::string> present;
  std::string cwd;
  std::string exe;
  bool cwdFails = false;
  bool mkdirFails = false;
  bool accessDenied = false;
  int made = 0;
};
Disk g_disk;

std::string Key(const char* path) {
  std::string key = path;
  if (key.size() > 1 && key.back() == '\\') key.pop_back();
  return key;
}

int StandInAccess(const char* path, int) {
  if (path == nullptr) Fail("access without a path");
  if (g_disk.present.count(Key(path)) != 0) return 0;
  errno = g_disk.accessDenied ? EACCES : ENOENT;
  return -1;
}

int StandInMkdir(const char* path, unsigned) {
  if (path == nullptr) Fail("mkdir without a path");
  if (std::strlen(path) >= 4096) Fail("mkdir with a path longer than a native path");
  if (++g_disk.made > 512) Fail("more directories made than one path has");
  if (g_disk.mkdirFails) {
    errno = EACCES;
    return -1;
  }
  g_disk.present.insert(Key(path));
  return 0;
}

int Copy(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0 || text.size() >= size) return -1;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

int StandInGetcwd(char* out, std::size_t size) {
  if (g_disk.cwdFails) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return -1;
  }
  return Copy(g_disk.cwd, out, size);
}

int StandInModuleFileName(char* out, std::size_t size) { return Copy(g_disk.exe, out, size); }

// The pieces of the input, split at NUL bytes.
std::vector<std::string> Split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back().push_back(static_cast<char>(data[i]));
    }
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static adapter::ScopedOverride access(adapter::Os().access, &StandInAccess);
  static adapter::ScopedOverride mkdir(adapter::Os().mkdir, &StandInMkdir);
  static adapter::ScopedOverride getcwd(adapter::Os().getcwd, &StandInGetcwd);
  static adapter::ScopedOverride module(adapter::Os().moduleFileName, &StandInModuleFileName);
  static GuardedArea first, second;

  const unsigned choice = data[0];
  std::vector<std::string> parts = Split(data + 1, size - 1);
  parts.resize(3);
  const std::string& argument = parts[0];
  g_disk = Disk{};
  g_disk.cwd = parts[1].empty() ? "\\srv\\app" : parts[1];
  g_disk.exe = parts[2].empty() ? "\\opt\\velmora\\bin\\prog" : parts[2];
  g_disk.cwdFails = (choice & 0x04) != 0;
  g_disk.mkdirFails = (choice & 0x08) != 0;
  g_disk.accessDenied = (choice & 0x10) != 0;
  // Some directories exist already: the current one and those above it.
  std::string above;
  for (const char c : g_disk.cwd) {
    if (c == '\\' && !above.empty()) g_disk.present.insert(above);
    above.push_back(c);
  }
  g_disk.present.insert(g_disk.cwd);
  // Filled areas that are not terminated test that every operation writes a
  // whole text or leaves one.
  const bool empty = (choice & 0x20) != 0;

  switch (choice & 0x03) {
    case 0: {
      char* directory = first.Reset(0, true);
      char* name = second.Reset(0, true);
      engine::ResolveLocation(argument.c_str(), directory, name);
      first.Check(true);
      second.Check(true);
      const std::size_t length = std::strlen(directory);
      if (length > 0 && directory[length - 1] != '\\') Fail("a directory without its final separator");
      break;
    }
    case 1: {
      char* directory = first.Reset('d', empty);
      char* name = second.Reset('n', empty);
      engine::SplitPath(argument.c_str(), (choice & 0x40) != 0 ? nullptr : directory,
                        (choice & 0x80) != 0 ? nullptr : name);
      first.Check(empty);
      second.Check(empty);
      break;
    }
    case 2: {
      char* out = first.Reset('o', empty);
      engine::NormalizeRelativeDirectory(argument.c_str(), g_disk.cwd.c_str(), out);
      first.Check(empty);
      break;
    }
    default: {
      // With every mkdir failing, a path that needed one is not there.
      if (engine::MakeDirectories(argument.c_str()) && g_disk.mkdirFails && g_disk.made > 0) {
        Fail("MakeDirectories reported a path as made although its mkdir failed");
      }
      break;
    }
  }
  return 0;
}
