// SPDX-License-Identifier: MIT
// Rotation as the writer runs it before a message.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "archive/archive.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/fixed_platform.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using velmora::test::FixedPlatform;
using velmora::test::ReadFile;
using velmora::test::TempDir;

// Drives a real engine::LogOneImpl through Printf and compares the live file and the archives with
// text built by Header and Line. The writer checks the size before it writes, so the message that
// finds the file full becomes the first line of the next one. The clock stands still unless a test
// moves it, which fixes both the time stamps and the archive names.
std::string Header(const char* time) {
  return std::string(velmora::test::kHeaderStart) + "2024-03-15 " + time + "\r\n";
}
// Source, line and function repeat what Print passes, and its level 2 appears as INFO.
std::string Line(const char* time, const char* message) {
  return std::string("[2024-03-15 ") + time + "008:00][INFO][a.cpp:1 f][P=4120, T=7764][" + message + "]\r\n";
}

class WriterRotationTest : public ::testing::Test {
 protected:
  WriterRotationTest() { FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 5)); }
  void TearDown() override { WaitForArchiveThreads(); }
  std::string Live() const { return ReadFile(dir_.File("app.log")); }
  static void Print(engine::LogOneImpl& writer, const char* message) {
    writer.Printf("", "f", "a.cpp", 1, 2, "%s", message);
  }

  TempDir dir_;
  FixedPlatform platform_;
};

TEST_F(WriterRotationTest, NewFileStartsWithHeaderThenTheMessageThatRotatedIt) {
  engine::LogOneImpl writer(dir_.File("app.log").c_str());
  writer.SetMaxFileSizeKB(1);
  // The loop stops with the file at 1024 bytes or more and not yet rotated; the next message does
  // that.
  do {
    Print(writer, "filler");
  } while (std::filesystem::file_size(dir_.File("app.log")) < 1024);
  const std::string before = Live();
  Print(writer, "trigger");
  EXPECT_EQ(Live(), Header("09:30:05.000") + Line("09:30:05.000", "trigger"));
  WaitForArchiveThreads();
  // Compares only as many bytes as were in the file before, so text added at its end does not
  // matter.
  EXPECT_EQ(test::ArchivedContent(dir_.path(), "app_20240315093005").substr(0, before.size()), before);
}

// "two" moves "one" away, but "three" finds this second's names taken and stays beside "two".
// "four" comes a second later and rotates both.
TEST_F(WriterRotationTest, LimitZeroRotatesAtEveryMessageOncePerSecond) {
  engine::LogOneImpl writer(dir_.File("app.log").c_str());
  writer.SetMaxFileSizeKB(0);
  // Leaves room for both archives, which are read at the end.
  writer.SetBackupCount(3);
  Print(writer, "one");
  Print(writer, "two");
  Print(writer, "three");
  EXPECT_EQ(Live(), Header("09:30:05.000") + Line("09:30:05.000", "two") + Line("09:30:05.000", "three"));

  FixedPlatform::SetTime(test::At(2024, 3, 15, 9, 30, 6));
  Print(writer, "four");
  EXPECT_EQ(Live(), Header("09:30:06.000") + Line("09:30:06.000", "four"));
  WaitForArchiveThreads();
  const std::string first = Header("09:30:05.000") + Line("09:30:05.000", "one");
  EXPECT_EQ(test::ArchivedContent(dir_.path(), "app_20240315093005").substr(0, first.size()), first);
  const std::string second = Header("09:30:05.000") + Line("09:30:05.000", "two") + Line("09:30:05.000", "three");
  EXPECT_EQ(test::ArchivedContent(dir_.path(), "app_20240315093006").substr(0, second.size()), second);
}

}  // namespace
}  // namespace velmora::archive
