// SPDX-License-Identifier: MIT
// Where Windows' files behave otherwise than Linux's: a file another process
// has open without FILE_SHARE_DELETE cannot be moved, so its rotation is put
// off and nothing is lost; and names that differ only in case are one name.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive_support.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::archive {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::FixedPlatform;
using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

// velmora_file_holder (file_holder.cpp), started beside this program: it
// holds the file open without FILE_SHARE_DELETE until Release().
class Holder {
 public:
  explicit Holder(const std::string& path) {
    char self[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string program(self, n);
    program = program.substr(0, program.find_last_of('\\')) + "\\velmora_file_holder.exe";
    std::string command = "\"" + program + "\" \"" + path + "\"";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE inputRead = nullptr;
    HANDLE outputWrite = nullptr;
    CreatePipe(&inputRead, &input_, &inherit, 0);
    CreatePipe(&output_, &outputWrite, &inherit, 0);
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inputRead;
    startup.hStdOutput = outputWrite;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
      CloseHandle(process.hThread);
      process_ = process.hProcess;
    }
    CloseHandle(inputRead);
    CloseHandle(outputWrite);
  }
  ~Holder() {
    Release();
    CloseHandle(output_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // True once the holder has the file open.
  bool Holding() {
    char said[5] = {};
    DWORD n = 0;
    return process_ != nullptr && ::ReadFile(output_, said, sizeof said, &n, nullptr) && n == sizeof said &&
           std::string(said, n) == "held\n";
  }
  // Ends its input and waits until it has closed the file and ended.
  void Release() {
    if (input_ != nullptr) CloseHandle(input_);
    input_ = nullptr;
    if (process_ != nullptr) {
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    process_ = nullptr;
  }

 private:
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  HANDLE process_ = nullptr;
};

std::int64_t g_monotonic = 100;
std::int64_t TestMonotonic() { return g_monotonic; }

class WindowsFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    LogCategory::GetInstance().LogUnit();
    WaitForArchiveThreads();
  }
  void At(int second) {
    FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 30, second, 0});
    g_monotonic = 100 + second;
  }
  // Lines of about 500 bytes that compress poorly, so that the archives of
  // 16 KiB files pass their check.
  static void Log(int first, int last) {
    for (int n = first; n < last; ++n) {
      std::string text = "line " + std::to_string(n) + " ";
      std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 17;
      for (int i = 0; i < 500; ++i) {
        h = h * 1664525u + 1013904223u;
        text += static_cast<char>('0' + (h >> 24) % 75);
      }
      LogCategory::GetInstance().LogPrint(PRIORITY_INFO, text, "Run", "windows_files_test.cpp", n);
    }
  }
  // The numbers of the lines in every file and entry of the directory.
  std::vector<int> Numbers() const {
    std::vector<int> numbers;
    for (const auto& name : ListDir(dir_.path())) {
      std::vector<std::string> texts;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
        for (const auto& entry : test::ReadZip(dir_.File(name))) texts.push_back(entry.data);
      } else {
        texts.push_back(ReadFile(dir_.File(name)));
      }
      for (const auto& text : texts) {
        for (const auto& line : velmora::test::Messages(velmora::test::ParseLog(text))) {
          numbers.push_back(std::stoi(line.substr(5)));
        }
      }
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
  }

  TempDir dir_;
  FixedPlatform platform_;
  adapter::ScopedOverride<std::int64_t (*)()> monotonic_{adapter::Os().monotonicSeconds, &TestMonotonic};
};

TEST_F(WindowsFilesTest, AFileHeldWithoutShareDeleteIsRotatedOnceItIsLetGo) {
  LogCategory::GetInstance().LogInit(dir_.path(), 16, 100, 3);
  At(0);
  Log(0, 5);
  // Another program has the live file open and does not let others move it.
  Holder holder(dir_.File("velmora_sdk.log"));
  ASSERT_TRUE(holder.Holding());
  for (int s = 1; s <= 3; ++s) {
    At(s);
    Log(s * 100, s * 100 + 40);  // over the limit: a rotation is due every second
  }
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"velmora_sdk.log"})) << "moved while held";
  holder.Release();
  At(4);
  Log(400, 440);
  LogCategory::GetInstance().LogUnit();
  WaitForArchiveThreads();
  std::vector<int> expected;
  for (int n = 0; n < 5; ++n) expected.push_back(n);
  for (int s = 1; s <= 4; ++s) {
    for (int n = s * 100; n < s * 100 + 40; ++n) expected.push_back(n);
  }
  EXPECT_EQ(Numbers(), expected);
  EXPECT_GT(ListDir(dir_.path()).size(), 1u) << "never rotated";
}

// A live file and an archive name in another case are the same names: the
// log joins the existing file, and the rotation waits for a free name.
TEST_F(WindowsFilesTest, NamesThatDifferOnlyInCaseAreOneName) {
  test::WriteFile(dir_.File("VELMORA_SDK.LOG"),
                  std::string(velmora::test::kHeaderStart) + "2024-03-15 09:29:59.000\r\n");
  test::WriteFile(dir_.File("VELMORA_SDK_20240315093001.ZIP"), "someone's");
  LogCategory::GetInstance().LogInit(dir_.path(), 16, 100, 3);
  At(0);
  Log(0, 5);
  EXPECT_EQ(ListDir(dir_.path()), (std::vector<std::string>{"VELMORA_SDK.LOG", "VELMORA_SDK_20240315093001.ZIP"}));
  EXPECT_EQ(velmora::test::Messages(velmora::test::ParseLog(ReadFile(dir_.File("VELMORA_SDK.LOG")))).size(), 5u);
  At(1);
  Log(100, 140);  // due, but this second's archive name is taken
  At(2);
  Log(200, 240);
  LogCategory::GetInstance().LogUnit();
  WaitForArchiveThreads();
  EXPECT_EQ(ReadFile(dir_.File("VELMORA_SDK_20240315093001.ZIP")), "someone's");
  bool rotatedAtTwo = false;
  for (const auto& name : ListDir(dir_.path())) rotatedAtTwo |= name.find("20240315093002") != std::string::npos;
  EXPECT_TRUE(rotatedAtTwo) << testing::PrintToString(ListDir(dir_.path()));
}

}  // namespace
}  // namespace velmora::archive
