// SPDX-License-Identifier: MIT
// velmora-log.exe and velmora-cat.exe as Windows users run them: separate
// processes started with CreateProcess, fed through pipes, with log
// directories given as drive-letter paths. The programs are found beside
// this test program.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

std::string ProgramDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string text(path, n);
  return text.substr(0, text.find_last_of('\\'));
}

std::string Quote(const std::string& argument) { return "\"" + argument + "\""; }

// Asks `done` every 20 ms until it says yes, for at most `seconds`.
bool Eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A tool started with CreateProcess: its standard input a pipe (or
// nothing), its output and error output in files of the test.
class Tool {
 public:
  Tool(const std::string& program, const std::vector<std::string>& args, bool pipeInput = true)
      : outPath_(files_.path() + "\\out.txt"), errPath_(files_.path() + "\\err.txt") {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = CreateFileA(outPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    const HANDLE err = CreateFileA(errPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE inputRead = nullptr;
    if (pipeInput) {
      CreatePipe(&inputRead, &input_, &inherit, 0);
      SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    } else {
      inputRead =
          CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    }
    std::string command = Quote(ProgramDirectory() + "\\" + program);
    for (const std::string& arg : args) command += " " + Quote(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    started_ = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    CloseHandle(inputRead);
    CloseHandle(out);
    CloseHandle(err);
    if (started_) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
    }
  }
  ~Tool() {
    CloseInput();
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) TerminateProcess(process_, 99);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool started() const { return started_ != FALSE; }

  void Write(const std::string& text) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(input_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    ASSERT_EQ(written, text.size());
  }
  void CloseInput() {
    if (input_ != nullptr) CloseHandle(input_);
    input_ = nullptr;
  }
  // The exit code, or -1 when the tool has not ended within `seconds`.
  long Wait(int seconds = 60) {
    if (WaitForSingleObject(process_, static_cast<DWORD>(seconds) * 1000) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<long>(code);
  }
  std::string Out() const { return ReadFile(outPath_); }
  std::string Err() const { return ReadFile(errPath_); }

 private:
  TempDir files_;
  std::string outPath_;
  std::string errPath_;
  HANDLE input_ = nullptr;
  HANDLE process_ = nullptr;
  BOOL started_ = FALSE;
};

struct Finished {
  long code;
  std::string out;
  std::string err;
};

Finished RunCat(const std::vector<std::string>& args) {
  Tool cat("velmora-cat.exe", args, false);
  EXPECT_TRUE(cat.started());
  const long code = cat.Wait();
  return {code, cat.Out(), cat.Err()};
}

// Input lines that compress badly, so that every rotated file makes an
// archive of the size the library keeps: "line <n> <random hex>".
std::string Lines(int first, int count) {
  static std::mt19937_64 random(2026);
  std::string text;
  for (int n = first; n < first + count; ++n) {
    text += "line " + std::to_string(n) + " ";
    for (int i = 0; i < 6; ++i) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random()));
      text += hex;
    }
    text += "\n";
  }
  return text;
}

// The numbers of the "line <n> ..." messages of velmora-cat's output, in
// the order printed.
std::vector<int> LineNumbers(const std::string& output) {
  std::vector<int> numbers;
  for (std::size_t at = output.find("][line "); at != std::string::npos; at = output.find("][line ", at + 1)) {
    numbers.push_back(static_cast<int>(std::strtol(output.c_str() + at + 7, nullptr, 10)));
  }
  return numbers;
}

std::vector<int> Range(int first, int count) {
  std::vector<int> numbers(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = first + i;
  return numbers;
}

bool HasRotatedFile(const std::string& directory) {
  const auto names = ListDir(directory);
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n.find("_old.log") != std::string::npos; });
}

std::size_t ArchiveCount(const std::string& directory) {
  const auto names = ListDir(directory);
  return static_cast<std::size_t>(std::count_if(
      names.begin(), names.end(), [](const std::string& n) { return n.find(".zip") != std::string::npos; }));
}

// Feeds velmora-log `bursts` bursts of `perBurst` lines, a second apart so
// that each crosses a rotation (a log rotates at most once a second), and
// waits until each burst is in the live file and every rotated file is
// archived before the input ends.
void LogInBursts(Tool& log, const std::string& directory, int bursts, int perBurst) {
  for (int b = 0; b < bursts; ++b) {
    log.Write(Lines(b * perBurst, perBurst));
    const std::string last = "[line " + std::to_string((b + 1) * perBurst - 1) + " ";
    ASSERT_TRUE(Eventually([&] { return ReadFile(directory + "\\velmora_sdk.log").find(last) != std::string::npos; }))
        << log.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  ASSERT_TRUE(Eventually([&] { return !HasRotatedFile(directory); })) << "a rotated file was not archived";
}

TEST(VelmoraToolsOnWindows, LogsAcrossRotationsAndCatPrintsEveryLineOnceInOrder) {
  TempDir root;
  const std::string directory = root.path() + "\\logs";
  Tool log("velmora-log.exe", {"--dir", directory, "--max-kb", "8", "--keep", "100"});
  ASSERT_TRUE(log.started());
  LogInBursts(log, directory, 4, 120);
  log.CloseInput();
  ASSERT_EQ(log.Wait(), 0) << log.Err();
  EXPECT_GE(ArchiveCount(directory), 3u);

  const Finished all = RunCat({directory});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(LineNumbers(all.out), Range(0, 480));
  // Lines end in LF unless asked for the files' own CR LF.
  EXPECT_EQ(all.out.find('\r'), std::string::npos);

  // --grep takes a POSIX extended expression; the live file named alone is
  // printed alone.
  const Finished grep = RunCat({"--grep", "\\[line (7|470) ", directory});
  EXPECT_EQ(grep.code, 0) << grep.err;
  EXPECT_EQ(LineNumbers(grep.out), (std::vector<int>{7, 470}));
  const Finished live = RunCat({directory + "\\velmora_sdk.log"});
  EXPECT_EQ(live.code, 0) << live.err;
  ASSERT_FALSE(LineNumbers(live.out).empty());
  EXPECT_EQ(LineNumbers(live.out).back(), 479);
}

// The follower keeps the live file open while the writer rotates it: it
// opens files so that they can be renamed and removed meanwhile.
TEST(VelmoraToolsOnWindows, FollowingALogDoesNotHoldUpItsRotations) {
  TempDir root;
  const std::string directory = root.path() + "\\logs";
  Tool log("velmora-log.exe", {"--dir", directory, "--max-kb", "8", "--keep", "100"});
  ASSERT_TRUE(log.started());
  log.Write(Lines(1000, 1));
  ASSERT_TRUE(Eventually([&] { return velmora::test::FileExists(directory + "\\velmora_sdk.log"); }));
  Tool follow("velmora-cat.exe", {"--follow", directory}, false);
  ASSERT_TRUE(follow.started());
  ASSERT_TRUE(Eventually([&] { return follow.Out().find("[line 1000 ") != std::string::npos; })) << follow.Err();

  LogInBursts(log, directory, 3, 120);
  EXPECT_GE(ArchiveCount(directory), 2u);
  ASSERT_TRUE(Eventually([&] { return follow.Out().find("[line 359 ") != std::string::npos; })) << follow.Err();
  std::vector<int> expected{1000};
  const std::vector<int> rest = Range(0, 360);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(LineNumbers(follow.Out()), expected);
  log.CloseInput();
  EXPECT_EQ(log.Wait(), 0) << log.Err();
}

// A process that ends while its archive thread still compresses loses no
// line: the rotated file stays, and the next start archives it.
TEST(VelmoraToolsOnWindows, AnArchiveCutShortByTheExitIsFinishedByTheNextStart) {
  TempDir root;
  const std::string directory = root.path() + "\\logs";
  // Some 3 MiB of lines in one burst: the rotation at 2 MiB leaves its
  // archive thread little time before the input ends.
  const int count = 20000;
  {
    Tool log("velmora-log.exe", {"--dir", directory, "--max-kb", "2048", "--keep", "100"});
    ASSERT_TRUE(log.started());
    log.Write(Lines(0, count));
    log.CloseInput();
    ASSERT_EQ(log.Wait(), 0) << log.Err();
  }
  {
    Tool log("velmora-log.exe", {"--dir", directory, "--max-kb", "2048", "--keep", "100"});
    ASSERT_TRUE(log.started());
    log.Write(Lines(count, 1));
    ASSERT_TRUE(Eventually([&] { return !HasRotatedFile(directory); })) << "the rotated file was not archived";
    log.CloseInput();
    ASSERT_EQ(log.Wait(), 0) << log.Err();
  }
  const Finished all = RunCat({directory});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(LineNumbers(all.out), Range(0, count + 1));
}

// velmora-log serves a named pipe to one writer after another; a writer's
// last line ends with its end of input.
TEST(VelmoraToolsOnWindows, ServesANamedPipeToOneWriterAfterAnother) {
  TempDir root;
  const std::string directory = root.path() + "\\logs";
  const std::string pipe = "\\\\.\\pipe\\velmora-log-test-" + std::to_string(GetCurrentProcessId());
  Tool log("velmora-log.exe", {"--fifo", pipe, "--dir", directory});
  ASSERT_TRUE(log.started());
  const auto writeAsWriter = [&pipe](const std::string& text) {
    HANDLE writer = INVALID_HANDLE_VALUE;
    ASSERT_TRUE(Eventually([&] {
      writer = CreateFileA(pipe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      return writer != INVALID_HANDLE_VALUE;
    }));
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(writer);
  };
  writeAsWriter("first writer, line 1\nfirst writer, no line end");
  writeAsWriter("second writer\n");
  const std::string file = directory + "\\velmora_sdk.log";
  ASSERT_TRUE(Eventually([&] { return ReadFile(file).find("[second writer]") != std::string::npos; })) << log.Err();
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("[first writer, line 1]\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[first writer, no line end]\r\n"), std::string::npos) << text;
}

TEST(VelmoraToolsOnWindows, ReportsLogDirectoriesItCannotUse) {
  TempDir root;
  const std::string file = root.path() + "\\plain-file";
  { std::ofstream(file) << "not a directory"; }
  const struct {
    std::string directory;
    const char* error;
  } kCases[] = {
      {file, "not a directory"},
      {file + "\\logs", "cannot create log directory"},
  };
  for (const auto& c : kCases) {
    Tool log("velmora-log.exe", {"--dir", c.directory});
    ASSERT_TRUE(log.started());
    log.CloseInput();
    EXPECT_EQ(log.Wait(), 1) << c.directory;
    EXPECT_NE(log.Err().find(c.error), std::string::npos) << c.directory << ": " << log.Err();
  }
}

}  // namespace
