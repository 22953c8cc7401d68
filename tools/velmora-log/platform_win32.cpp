// SPDX-License-Identifier: MIT
// velmora-log on Windows: its input, standard input or a named pipe
// (\\.\pipe\NAME) that velmora-log creates and serves to one writer after
// another. Ctrl+C, Ctrl+Break and the closing of the console stop it: the
// read in progress is cancelled and what was read is logged. Windows has no
// SIGHUP: the log is not reopened on request, and a --config file is read
// again only when the library's own look finds it changed. Paths are the
// system's own (drive letters, network names, '\' or '/'), in the active
// code page.

#include <windows.h>

#include <atomic>
#include <string>

#include "platform.h"

namespace velmora_log {
namespace {

constexpr DWORD kReadSize = 64 * 1024;

std::atomic<bool> g_stopRequested{false};
// The thread that reads, whose read a stop request cancels.
HANDLE g_reader = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stopRequested = true;
      if (g_reader != nullptr) CancelSynchronousIo(g_reader);
      return TRUE;
    default:
      return FALSE;
  }
}

std::string ErrorText(DWORD error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

// Reads one writer's input to its end (or a stop request); false (reported)
// on a read that failed or a log that could not be opened.
bool ReadToEnd(HANDLE input, const char* name, const InputSink& sink) {
  static char buffer[kReadSize];
  while (!g_stopRequested) {
    DWORD n = 0;
    if (!ReadFile(input, buffer, kReadSize, &n, nullptr)) {
      const DWORD error = GetLastError();
      // The writer's end of a pipe closed: its end of input.
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF || error == ERROR_OPERATION_ABORTED) break;
      Fail(std::string("cannot read ") + name + ": " + ErrorText(error));
      return false;
    }
    if (n == 0) break;
    if (!sink.consume(buffer, n)) return false;
  }
  return true;
}

}  // namespace

const char kFifoHelp[] =
    "      --fifo PATH        serve the named pipe PATH (\\\\.\\pipe\\NAME) instead of standard input, to\n"
    "                         one writer after another, until Ctrl+C or Ctrl+Break\n";
const char kRequestsHelp[] = "";

void HoldRequests() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_reader, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

int ReadInput(const std::string& fifo, const InputSink& sink) {
  if (fifo.empty()) {
    const bool read = ReadToEnd(GetStdHandle(STD_INPUT_HANDLE), "standard input", sink);
    sink.finish();
    return read ? kExitOk : kExitFailure;
  }
  const HANDLE pipe = CreateNamedPipeA(fifo.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kReadSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    Fail("cannot create named pipe '" + fifo + "': " + ErrorText(GetLastError()));
    return kExitFailure;
  }
  int status = kExitOk;
  // One writer after another, until a stop request.
  while (!g_stopRequested) {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      if (g_stopRequested) break;
      Fail("cannot wait for a writer of the named pipe: " + ErrorText(GetLastError()));
      status = kExitFailure;
      break;
    }
    const bool read = ReadToEnd(pipe, "the named pipe", sink);
    // A writer's last line ends with its end of input.
    sink.finish();
    if (!read) {
      status = kExitFailure;
      break;
    }
    DisconnectNamedPipe(pipe);
  }
  sink.finish();
  CloseHandle(pipe);
  return status;
}

bool AbsoluteDirectory(const std::string& text, std::string* path, std::string* why) {
  // Joined to the current directory (or drive), '/' made '\', "." and ".."
  // resolved.
  char full[MAX_PATH + 1];
  const DWORD n = GetFullPathNameA(text.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) {
    *why = n == 0 ? ErrorText(GetLastError()) : "the path is too long";
    return false;
  }
  *path = std::string(full, n);
  // A trailing separator goes, but a drive's root keeps its own.
  while (path->size() > 1 && path->back() == '\\' && (*path)[path->size() - 2] != ':') path->pop_back();
  return true;
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  return directory.back() == '\\' ? directory + name : directory + "\\" + name;
}

PathKind KindOf(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kDirectory : PathKind::kOther;
}

bool MakeDirectories(const std::string& path, std::string* why) {
  const PathKind kind = KindOf(path);
  if (kind != PathKind::kMissing) {
    if (kind == PathKind::kDirectory) return true;
    *why = "not a directory";
    return false;
  }
  const std::size_t separator = path.find_last_of('\\');
  if (separator != std::string::npos && separator > 0 && path[separator - 1] != ':' && path[separator - 1] != '\\' &&
      !MakeDirectories(path.substr(0, separator), why)) {
    return false;
  }
  if (!CreateDirectoryA(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    *why = ErrorText(GetLastError());
    return false;
  }
  if (KindOf(path) != PathKind::kDirectory) {
    *why = "not a directory";
    return false;
  }
  return true;
}

bool CanMakeDirectories(const std::string& path, std::string* why) {
  // Up the path as MakeDirectories goes down it: a drive's root or a
  // network share ends the walk.
  std::string above = path;
  for (;;) {
    const std::size_t separator = above.find_last_of('\\');
    if (separator == std::string::npos) {
      *why = "no directory above it";
      return false;
    }
    const bool root = separator == 0 || above[separator - 1] == ':' || above[separator - 1] == '\\';
    above.erase(root ? separator + 1 : separator);
    switch (KindOf(above)) {
      case PathKind::kDirectory:
        return CanWrite(above, true, why);
      case PathKind::kOther:
        *why = "not a directory";
        return false;
      case PathKind::kMissing:
        if (!root) continue;
        *why = ErrorText(GetLastError());
        return false;
    }
  }
}

bool CanWrite(const std::string& path, bool directory, std::string* why) {
  // Access rights are tried, not read: a file is made in the directory and
  // goes again when closed, or the file is opened for appending as the
  // library opens it.
  const std::string target =
      directory ? JoinPath(path, ".velmora-log-" + std::to_string(GetCurrentProcessId()) + ".probe") : path;
  const HANDLE file =
      CreateFileA(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  directory ? CREATE_NEW : OPEN_EXISTING,
                  directory ? FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *why = ErrorText(GetLastError());
    return false;
  }
  CloseHandle(file);
  return true;
}

}  // namespace velmora_log
