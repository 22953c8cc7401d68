// SPDX-License-Identifier: MIT
// What velmora-log does differently on each platform, with one
// implementation per platform (platform_posix.cpp, platform_win32.cpp):
// where its lines come from, standard input or a named pipe opened again for
// each writer, and the requests that come meanwhile: to stop (SIGINT and
// SIGTERM on Linux, Ctrl+C or Ctrl+Break on Windows) and, on Linux, to
// reopen the log and read the settings file again (SIGHUP); and how the log
// directory's path is made absolute and checked before the library is given
// it.

#ifndef VELMORA_TOOLS_VELMORA_LOG_PLATFORM_H
#define VELMORA_TOOLS_VELMORA_LOG_PLATFORM_H

#include <cstddef>
#include <functional>
#include <string>

namespace velmora_log {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What the input is handed to.
struct InputSink {
  // Bytes as they are read; false (reported) when the log, opened at the
  // first of them, cannot be opened.
  std::function<bool(const char* data, std::size_t size)> consume;
  std::function<void()> finish;         // a writer's input ended: the text in hand is a line
  std::function<void()> endLineInHand;  // the log is about to be reopened
  std::function<bool()> reopenLog;      // false (reported) when the log cannot be opened again
};

// Lines of the help text: the --fifo option's, and what the requests do
// (a line of its own after the last sentence, starting with its line end;
// may be empty).
extern const char kFifoHelp[];
extern const char kRequestsHelp[];

// Holds the stop and reopen requests from now on until the input is waited
// for, so that nothing read before one is lost.
void HoldRequests();

// Reads `fifo` (empty: standard input) until its end, a stop request or an
// error, which it reports; returns the exit status.
int ReadInput(const std::string& fifo, const InputSink& sink);

// `text` made absolute against the current directory, in the form the
// library takes (no trailing separator but a root's), or false with `why`
// when the library cannot use such a path.
bool AbsoluteDirectory(const std::string& text, std::string* path, std::string* why);

// `directory` followed by `name`.
std::string JoinPath(const std::string& directory, const std::string& name);

enum class PathKind { kMissing, kDirectory, kOther };
PathKind KindOf(const std::string& path);

// Creates the directory and the missing ones above it; false with `why`.
bool MakeDirectories(const std::string& path, std::string* why);

// Whether MakeDirectories could create the missing directory `path`: the
// nearest existing path above it is a directory in which entries can be
// made. Creates nothing; false with `why`.
bool CanMakeDirectories(const std::string& path, std::string* why);

// Whether files can be made in the directory `path` (or, when it is a
// file, written): false with `why`.
bool CanWrite(const std::string& path, bool directory, std::string* why);

// Reports a failure on standard error (main.cpp).
void Fail(const std::string& what);

}  // namespace velmora_log

#endif
