// SPDX-License-Identifier: MIT
// What the rotation and archive tests share (archive_support.h).

#include "archive_support.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>

#include "archive/live_file.h"
#include "support/temp_dir.h"

namespace velmora::archive::test {

namespace {

// Gives the tests a log to rotate, ways to read back what became of it, and a capture of printed
// output. StandInLog opens its directory and file at the first write and swaps the file when a
// rotation asks for it. ReadZip and ArchivedContent then look at the results on disk. The captured
// text lives in one global buffer under a mutex, because the hook is a plain function pointer and
// can carry no object.
std::mutex g_outputMutex;
std::string g_output;

// Reports the full size, so the caller sees a complete write.
long CaptureOutput(const char* text, std::size_t size) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  g_output.append(text, size);
  return static_cast<long>(size);
}

}  // namespace

StandInLog::StandInLog(const std::string& nativeDirectory, const std::string& fileName, std::int32_t maxFileSize,
                       std::int32_t backupCount)
    : nativeDirectory_(nativeDirectory),
      directory_(Engine(nativeDirectory) + "\\"),
      fileName_(fileName),
      maxFileSize_(maxFileSize),
      backupCount_(backupCount) {}

// The call is qualified because virtual dispatch no longer reaches a derived class here; the file
// goes before its directory.
StandInLog::~StandInLog() {
  StandInLog::CloseFile();
  if (dir_ != nullptr) adapter::KOVA_CloseDirectory(dir_);
}

void StandInLog::CloseFile() {
  if (file_ != nullptr) adapter::KOVA_Fclose(file_);
  // The null lets Open work again and makes a second close harmless.
  file_ = nullptr;
}

void StandInLog::Open(const adapter::FileInfo* previous) {
  if (dir_ == nullptr) dir_ = adapter::KOVA_OpenDirectory(directory_.c_str());
  // An open file is kept, so repeated writes append through one handle.
  if (file_ != nullptr || dir_ == nullptr) return;
  // The file a rotation leads to starts with its header, as the writer's.
  static constexpr char kHeader[] = "HEADER\r\n";
  // Only a reopening after a rotation passes a header; sizeof minus 1 leaves out its NUL.
  OpenLiveFile(dir_, fileName_.c_str(), previous, previous != nullptr ? kHeader : nullptr, sizeof kHeader - 1, &file_);
}

void StandInLog::ReopenLiveFile(const adapter::FileInfo& previous) {
  // Must come first, since Open returns early while a file is open.
  CloseFile();
  Open(&previous);
}

void StandInLog::RecordPendingArchive(const ArchiveJob& job) {
  recorded = job;
  ++records;
}

void StandInLog::Write(const std::string& text) {
  Open(nullptr);
  // Goes through "%s" so that a percent sign in the text stays plain text.
  adapter::KOVA_Fprintf(file_, "%s", text.c_str());
}

std::vector<ZipEntry> ReadZip(const std::string& nativePath) {
  std::vector<ZipEntry> entries;
  unzFile zip = unzOpen64(nativePath.c_str());
  if (zip == nullptr) return entries;
  bool ok = true;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[512] = {};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzOpenCurrentFile(zip) != UNZ_OK) {
      ok = false;
      break;
    }
    ZipEntry entry{name, std::string(), static_cast<std::uint32_t>(info.dosDate),
                   static_cast<int>(info.compression_method)};
    char buffer[65536];
    int n;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
      entry.data.append(buffer, static_cast<std::size_t>(n));
    // Closing an entry that was read to its end also checks its CRC, so damaged data fails here; a
    // negative n is a failed read.
    if (unzCloseCurrentFile(zip) != UNZ_OK || n < 0) {
      ok = false;
      break;
    }
    entries.push_back(std::move(entry));
  }
  unzClose(zip);
  if (!ok) entries.clear();
  return entries;
}

std::string ArchivedContent(const std::string& nativeDirectory, const std::string& stem) {
  const std::string rotated = nativeDirectory + "/" + stem + "_old.log";
  // The rotated file wins over an archive; without it, anything but exactly one entry gives an
  // empty string.
  if (velmora::test::FileExists(rotated)) return velmora::test::ReadFile(rotated);
  const auto entries = ReadZip(nativeDirectory + "/" + stem + ".zip");
  return entries.size() == 1 ? entries[0].data : std::string();
}

std::string VariedLines(std::size_t bytes, unsigned seed) {
  std::string text;
  // The same seed gives the same text on every run; the unsigned arithmetic wraps at 32 bits.
  std::uint32_t state = seed * 2654435761u + 1;
  char line[128];
  for (unsigned i = 0; text.size() < bytes; ++i) {
    state = state * 1664525u + 1013904223u;
    std::snprintf(line, sizeof line, "[2024-03-15 09:30:05.%03u008:00][INFO][conn.cpp:%u Connect][%08" PRIx32 "]\r\n",
                  i % 1000, i, state);
    text += line;
  }
  // Cuts to the exact length, so the last line may end in the middle.
  text.resize(bytes);
  return text;
}

void WriteFile(const std::string& nativePath, const std::string& content) {
  // Binary mode keeps "\r\n" and the byte count as given.
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Engine(const std::string& nativePath) { return velmora::test::EnginePath(nativePath); }

CapturedOutput::CapturedOutput() : output_(adapter::Os().standardOutput, &CaptureOutput) {
  // The hook is already installed by the initializer; clearing here drops what an earlier capture
  // left.
  std::lock_guard<std::mutex> lock(g_outputMutex);
  g_output.clear();
}

CapturedOutput::~CapturedOutput() = default;

std::string CapturedOutput::Text() const {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  return g_output;
}

}  // namespace velmora::archive::test
