// SPDX-License-Identifier: MIT
// Temporary directories and the file helpers of the tests (temp_dir.h).

#include "support/temp_dir.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

#include "adapter/adapter.h"

namespace velmora::test {

namespace fs = std::filesystem;

// Tries up to 100 random names. A name already taken and a failed creation both lead to the next
// try; after the last one it throws, so a constructed object has a directory.
TempDir::TempDir() {
  // A name nobody has: made by this very call (create_directory is false
  // for one that exists).
  static std::mt19937_64 random{std::random_device{}()};
  // The generator is shared by every TempDir in the process, and drawing a number changes its
  // state, so the draw happens under this lock.
  static std::mutex lock;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    {
      std::lock_guard<std::mutex> hold(lock);
      // The mask keeps 48 bits, which is 12 hex digits: 13 characters of prefix, 12 digits and the
      // terminator take 26 of the 32 bytes.
      std::snprintf(name, sizeof name, "velmora-test-%012llx",
                    static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    }
    std::error_code ec;
    if (fs::create_directory(base / name, ec)) {
      fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = (base / name).string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor; the result is ignored.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string ReadFile(const std::string& path) {
  // Binary mode keeps CR LF as it is on Windows, where text mode would turn it into LF and
  // SplitCrLf would find no line ends.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives an end iterator, so the result is empty.
  for (const auto& entry : fs::directory_iterator(path, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      // "a\r\nb" gives "a" and "b", while "a\r\n" gives just "a": the loop ends before an empty
      // last piece is added.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

std::size_t OpenHandleCount() {
#if defined(_WIN32)
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
#else
  // The listing itself holds a descriptor open and counts it, so compare two results rather than
  // reading one as exact.
  return ListDir("/proc/self/fd").size();
#endif
}

bool SetModified(const std::string& path, std::time_t when) {
  adapter::KovaFile* file = adapter::KOVA_Fopen(EnginePath(path).c_str(), "a");
  if (file == nullptr) return false;
  adapter::FileInfo like{};
  like.modified = when;
  const bool set = adapter::KOVA_CopyModifiedTime(file, &like) == 0;
  // The close comes first in the condition so that it also runs when setting the time failed.
  return adapter::KOVA_Fclose(file) == 0 && set;
}

std::string EnginePath(const std::string& nativePath) {
  std::string out = nativePath;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace velmora::test
