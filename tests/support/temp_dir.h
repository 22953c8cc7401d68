// SPDX-License-Identifier: MIT
// Temporary directories and the file helpers of the tests.

#ifndef VELMORA_TESTS_SUPPORT_TEMP_DIR_H
#define VELMORA_TESTS_SUPPORT_TEMP_DIR_H

#include <ctime>
#include <string>
#include <vector>

namespace velmora::test {

// A fresh directory under the system's temporary directory, removed with its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Names in a directory, sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string& path);
// Splits a text into lines at "\r\n"; a last piece without line end is kept.
std::vector<std::string> SplitCrLf(const std::string& text);
// Turns "/" into "\\": the engine's form of a native path.
std::string EnginePath(const std::string& nativePath);
// How many descriptors (on Windows: handles) the process has open.
std::size_t OpenHandleCount();
// Gives the file the modification time `when` (seconds since the epoch);
// false when it cannot. Through the adapter, so on every platform alike.
bool SetModified(const std::string& path, std::time_t when);

}  // namespace velmora::test

#endif
