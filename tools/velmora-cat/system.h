// SPDX-License-Identifier: MIT
// What velmora-cat asks of the operating system, with one implementation per
// platform (system_posix.cpp, system_win32.cpp): files read without keeping
// the writer from renaming or removing them (zip archives too), their
// identity, directory listings, standard output, the stop requests of
// --follow, and regular expressions. Failures are errno values on both
// platforms, so that the callers tell a missing file from another failure
// the same way.

#ifndef VELMORA_TOOLS_VELMORA_CAT_SYSTEM_H
#define VELMORA_TOOLS_VELMORA_CAT_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace velmora::cat {

// Which file a name or a descriptor leads to, and what changes when it is
// written.
struct FileStatus {
  bool directory = false;
  bool regular = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;  // with `device`, the file's identity; 0 when the system gives none
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // since the epoch
};

// 0, or the errno value of the failure (ENOENT for a missing file).
int StatusOfPath(const std::string& path, FileStatus* status);
int StatusOfFile(int fd, FileStatus* status);

// A read-only descriptor, or -1 with errno set. The writer may rename and
// remove the file while it is open.
int OpenForReading(const std::string& path);
void CloseFile(int fd);
// Up to `size` bytes from `offset` on: their count (0 at the end), or -1
// with errno set.
long ReadAt(int fd, char* data, std::size_t size, std::int64_t offset);

// The names in a directory, "." and ".." among them or not: 0, or the errno
// value.
int ListDirectory(const std::string& directory, std::vector<std::string>* names);

// Paths: the separator the system's own paths use, and every character that
// separates.
extern const char kSeparator;
bool IsSeparator(char c);
// The path without separators at its end, but a root's own.
std::string WithoutTrailingSeparators(const std::string& path);
// `name` in `directory`.
std::string JoinPath(const std::string& directory, const std::string& name);
// The directory part of a path ("." for a bare name) and its last name.
void SplitPath(const std::string& path, std::string* directory, std::string* name);

// The calendar fields of a moment in UTC.
void UtcFields(std::time_t moment, std::tm* fields);

// Writes all of it to standard output; false with errno set.
bool WriteOut(const char* data, std::size_t size);
// The bytes WriteOut has written so far.
std::uint64_t BytesWrittenOut();

// Whether the reader of standard output has taken what was written to it:
// when standard output is a pipe or a stream socket, waits until nothing
// written is left unread in it. kReaderGone when the reader closed its end
// (what it had not read is lost with it), kStopped when a stop was requested
// meanwhile. Other outputs (files, terminals; every output on Windows) are
// taken as soon as they are written.
enum class Handover { kTaken, kReaderGone, kStopped };
Handover WaitUntilOutputTaken();
// Whether standard output has a reader that takes what is written from it
// (a pipe or a stream socket), and so may still hold, unhandled, what it has
// taken. False on Windows.
bool OutputHasReader();
// Whether that reader has closed its end; false for other outputs.
bool OutputReaderGone();

// The stop requests of --follow: SIGINT and SIGTERM on Linux, Ctrl+C,
// Ctrl+Break and the closing of the console on Windows. None is lost between
// StopRequested() and the wait that follows it.
extern const char kStopRequestsHelp[];  // how the help text names them
void InstallStopHandlers();
bool StopRequested();
// Waits `ms`, or less when a stop is requested.
void WaitForStopRequest(int ms);

// A POSIX extended regular expression, searched for in a line.
class Pattern {
 public:
  Pattern();
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // False with `why` when `text` is no regular expression.
  bool Compile(const std::string& text, std::string* why);
  // Whether the text matches. The byte after it may be written while
  // matching and is restored.
  bool Matches(char* text, std::size_t size) const;

 private:
  struct Compiled;
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace velmora::cat

#endif
