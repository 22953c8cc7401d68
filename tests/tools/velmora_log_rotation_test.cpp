// SPDX-License-Identifier: MIT
// Rotation and archiving through velmora-log with small limits: nothing read
// is lost across the live file, the archives and the rotated files kept, and
// when the tool has exited every archive thread has finished its work.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace velmora::tools::test {
namespace {

using velmora::test::ListDir;
using velmora::test::ReadFile;
using velmora::test::TempDir;

// The files one log leaves in its directory.
struct LogFiles {
  std::vector<std::string> zips;     // velmora_sdk_<stamp>.zip, in name order
  std::vector<std::string> rotated;  // velmora_sdk_<stamp>_old.log kept, in name order
  std::vector<std::string> others;
};

LogFiles Classify(const std::string& directory) {
  LogFiles files;
  for (const std::string& name : ListDir(directory)) {
    if (MatchesRegex(name, R"(velmora_sdk_[0-9]{14}\.zip)")) {
      files.zips.push_back(name);
    } else if (MatchesRegex(name, R"(velmora_sdk_[0-9]{14}_old\.log)")) {
      files.rotated.push_back(name);
    } else if (name != "velmora_sdk.log") {
      files.others.push_back(name);
    }
  }
  return files;
}

std::string StampOf(const std::string& name) { return name.substr(sizeof("velmora_sdk_") - 1, 14); }

// The log text of an archive: its one entry, checked by unzip -t first.
std::string ArchiveText(const std::string& directory, const std::string& zip) {
  const std::string path = directory + "/" + zip;
  EXPECT_EQ(Shell("unzip -tq " + Quote(path) + " >/dev/null 2>&1").exitCode, 0) << zip << " fails unzip -t";
  const std::vector<std::string> entries = ZipEntries(path);
  EXPECT_EQ(entries, std::vector<std::string>{"velmora_sdk.log_" + StampOf(zip) + ".log"}) << zip;
  return entries.size() == 1 ? ZipEntry(path, entries[0]) : std::string();
}

// The log text of a rotated file that was kept: the archive thread gave up
// on it and appended why (an archive under 2048 bytes is not trusted), so it
// has finished with it.
std::string RotatedText(const std::string& directory, const std::string& name) {
  std::string text = ReadFile(directory + "/" + name);
  const std::size_t note = text.find("LigOneImpl : ");
  EXPECT_NE(note, std::string::npos) << name << " was kept without a failure line";
  if (note == std::string::npos) return text;
  EXPECT_NE(text.find("IfCompressIsOK failed", note), std::string::npos) << text.substr(note);
  EXPECT_EQ(text.back(), '\n');
  text.erase(note);
  return text;
}

// Every message, in order: the archives and kept rotated files by their
// stamps, then the live file. Each file starts with a header line.
std::vector<std::string> AllMessages(const std::string& directory, const LogFiles& files) {
  std::vector<std::pair<std::string, std::string>> byStamp;  // (stamp, text)
  for (const std::string& zip : files.zips) byStamp.emplace_back(StampOf(zip), ArchiveText(directory, zip));
  for (const std::string& old : files.rotated) byStamp.emplace_back(StampOf(old), RotatedText(directory, old));
  std::sort(byStamp.begin(), byStamp.end());
  byStamp.emplace_back("live", ReadFile(directory + "/velmora_sdk.log"));

  std::vector<std::string> messages;
  for (const auto& [stamp, text] : byStamp) {
    const std::vector<LogLine> lines = ParseLog(text);
    EXPECT_TRUE(!lines.empty() && lines[0].header) << stamp << " does not start with a header";
    for (const std::string& m : Messages(lines)) messages.push_back(m);
  }
  return messages;
}

// Feeds the bursts to velmora-log with a pause of more than a second between
// them: a log rotates at most once per second, because the names of
// rotated files and archives carry the second. Returns the input lines.
std::vector<std::string> LogInBursts(const std::vector<std::string>& args, const std::vector<int>& bursts) {
  RunningTool tool(args);
  std::vector<std::string> lines;
  for (std::size_t b = 0; b < bursts.size(); ++b) {
    if (b > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string text;
    for (int i = 0; i < bursts[b]; ++i) {
      // Varied text, so that archives of large rotated files exceed the
      // 2048 bytes below which an archive is not trusted.
      lines.push_back("burst " + std::to_string(b) + " line " + std::to_string(i) + " " +
                      std::to_string((i * 2654435761u) ^ (b * 40503u)));
      text += lines.back() + "\n";
    }
    tool.Write(text);
  }
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.Err(), "");
  return lines;
}

TEST(VelmoraLogRotation, EveryLineOnceAcrossLiveFileArchivesAndKeptRotatedFiles) {
  TempDir dir;
  // The last burst is one line: its message rotates the file of the burst
  // before, and the input ends at once, while that archive is being made.
  const std::vector<std::string> input =
      LogInBursts({"--dir", dir.path(), "--max-kb", "1", "--keep", "100"}, {3000, 3000, 1});

  const LogFiles files = Classify(dir.path());
  EXPECT_TRUE(files.others.empty()) << files.others.front();
  EXPECT_GE(files.zips.size(), 2u) << "the rotations of the large files must give archives";
  for (const std::string& old : files.rotated) {
    for (const std::string& zip : files.zips) EXPECT_NE(StampOf(old), StampOf(zip)) << old << " beside " << zip;
  }
  EXPECT_EQ(AllMessages(dir.path(), files), input);
}

TEST(VelmoraLogRotation, KeepsAtMostTheNewestArchives) {
  TempDir dir;
  // The short forms of --dir, --max-kb and --keep.
  const std::vector<std::string> input = LogInBursts({"-d", dir.path(), "-s1", "-k", "2"}, {2000, 2000, 2000, 1});

  const LogFiles files = Classify(dir.path());
  EXPECT_TRUE(files.others.empty());
  EXPECT_EQ(files.zips.size() + files.rotated.size(), 2u);
  // What is left is the end of the input, without a gap.
  const std::vector<std::string> kept = AllMessages(dir.path(), files);
  ASSERT_LE(kept.size(), input.size());
  ASSERT_GT(kept.size(), 2000u);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), input.end() - static_cast<std::ptrdiff_t>(kept.size())));
}

}  // namespace
}  // namespace velmora::tools::test
