// SPDX-License-Identifier: MIT
// What the rotation and archive tests share: a stand-in for the writer, a
// zip reader, captured standard output and log-like file contents.

#ifndef VELMORA_TESTS_ARCHIVE_ARCHIVE_SUPPORT_H
#define VELMORA_TESTS_ARCHIVE_ARCHIVE_SUPPORT_H

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/rotation.h"

namespace velmora::archive::test {

// A RotatingFile over a real file, opened for appending as the writer opens
// its own; a file it creates starts with the line "HEADER\r\n".
class StandInLog : public RotatingFile {
 public:
  StandInLog(const std::string& nativeDirectory, const std::string& fileName, std::int32_t maxFileSize,
             std::int32_t backupCount);
  virtual ~StandInLog();
  StandInLog(const StandInLog&) = delete;
  StandInLog& operator=(const StandInLog&) = delete;

  const char* Directory() const override { return directory_.c_str(); }
  const char* FileName() const override { return fileName_.c_str(); }
  std::int32_t MaxFileSize() const override { return maxFileSize_; }
  std::int32_t BackupCount() const override { return backupCount_; }
  adapter::KovaFile* OpenFile() const override { return file_; }
  adapter::KovaDirFd* OpenDirectory() const override { return dir_; }
  long CurrentSize() const override { return adapter::KOVA_Fsize(file_); }
  void CloseFile() override;
  void ReopenLiveFile(const adapter::FileInfo& previous) override;
  void RecordPendingArchive(const ArchiveJob& job) override;
  RotationState& Rotation() override { return rotation_; }

  // Opens the live file and appends the text, as a message would.
  void Write(const std::string& text);
  std::string LivePath() const { return nativeDirectory_ + "/" + fileName_; }

  ArchiveJob recorded{};
  int records = 0;

 protected:
  adapter::KovaFile* file_ = nullptr;
  adapter::KovaDirFd* dir_ = nullptr;

 private:
  void Open(const adapter::FileInfo* previous);

  std::string nativeDirectory_;
  std::string directory_;  // engine form, ending in "\\"
  std::string fileName_;
  std::int32_t maxFileSize_;
  std::int32_t backupCount_;
  RotationState rotation_;
};

struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t dosDateTime;
  int method;
};

// Every entry of an archive, read back with minizip's unzip interface; empty
// when it cannot be opened or an entry cannot be read whole.
std::vector<ZipEntry> ReadZip(const std::string& nativePath);

// The content a rotation moved aside, wherever the archive thread left it:
// "<stem>_old.log" when it stayed, else the one entry of "<stem>.zip".
std::string ArchivedContent(const std::string& nativeDirectory, const std::string& stem);

// Lines like a log's with varied numbers, so that they do not compress to
// almost nothing; `bytes` long.
std::string VariedLines(std::size_t bytes, unsigned seed = 1);

// Writes the file anew with the content.
void WriteFile(const std::string& nativePath, const std::string& content);

// The engine form of a native path.
std::string Engine(const std::string& nativePath);

// Collects what the archive code prints to standard output while it lives.
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::string Text() const;

 private:
  adapter::ScopedOverride<long (*)(const char*, std::size_t)> output_;
};

// Local time as the adapter gives it.
inline adapter::LocalTime At(int year, int month, int day, int hour, int minute, int second) {
  return adapter::LocalTime{year, month, day, hour, minute, second, 0};
}

}  // namespace velmora::archive::test

#endif
