// SPDX-License-Identifier: MIT
// A power cut while eight threads log: what the storage held at the moment
// of the cut is all that is left. With Durability::kDisk every call that had
// returned has its message there; with kKernel the messages not yet written
// back by the kernel are lost, which the test shows without requiring it.
//
// The log directory is on an ext4 file system in an image file, mounted
// through a loop device. The child (power_cut_child.cpp) reports each
// returned call through a pipe, which the cut does not touch. After it is
// killed, the image is copied at once: the copy holds what the loop device
// had been given, the file system's own page cache left out, which is what
// a disk keeps when the power goes. The copy is mounted (ext4 replays its
// journal, as after a reboot) and searched. Needs root, losetup, mount and
// mkfs.ext4; skipped, saying why, without them.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "archive_support.h"
#include "crash_message.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::reliability {
namespace {

using velmora::test::FileExists;
using velmora::test::ListDir;
using velmora::test::Quote;
using velmora::test::ReadFile;
using velmora::test::Shell;

constexpr int kThreads = 8;
constexpr const char* kImageSize = "48M";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Succeeds(const std::string& command) { return Shell(command + " >/dev/null 2>&1").exitCode == 0; }

// An ext4 image mounted at a directory through a loop device of its own,
// unmounted and detached when it goes.
class MountedImage {
 public:
  MountedImage(const std::string& image, const std::string& at) : at_(at) {
    std::filesystem::create_directories(at);
    const auto loop = Shell("losetup -f --show " + Quote(image) + " 2>/dev/null");
    if (loop.exitCode != 0 || loop.out.empty()) return;
    loop_ = loop.out.substr(0, loop.out.find('\n'));
    mounted_ = Succeeds("mount -t ext4 " + Quote(loop_) + " " + Quote(at));
  }
  ~MountedImage() { Unmount(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  bool mounted() const { return mounted_; }
  void Unmount() {
    if (mounted_) Succeeds("umount " + Quote(at_));
    if (!loop_.empty()) Succeeds("losetup -d " + Quote(loop_));
    mounted_ = false;
    loop_.clear();
  }

 private:
  std::string at_;
  std::string loop_;
  bool mounted_ = false;
};

struct Cut {
  std::set<std::pair<int, long>> returned;  // calls the child reported as returned
  std::map<std::pair<int, long>, int> found;
  int rotations = 0;
  int brokenLines = 0;  // lines torn by the cut (a page of the file half written back)
  std::vector<std::string> problems;
};

// Reads every message of the log directory `dir` of the copy: live file,
// rotated files and zips; a rotation whose rotated file is still there is
// read from it (its zip may be cut short, or the same).
void Search(const std::string& dir, Cut* cut) {
  const auto scan = [cut](const std::string& name, const std::string& text) {
    const TextReport report = ScanText(text, [&](const LogLine& line) {
      int t = -1;
      long n = -1;
      if (std::sscanf(line.message.substr(0, 32).c_str(), "c %d %ld", &t, &n) != 2 ||
          line.message != CrashMessage(t, n)) {
        cut->problems.push_back("foreign message in " + name + ": " + line.message.substr(0, 60));
        return;
      }
      ++cut->found[{t, n}];
    });
    cut->brokenLines += static_cast<int>(report.brokenLines.size()) + (report.tornAtEnd ? 1 : 0);
  };
  for (const std::string& name : ListDir(dir)) {
    const std::string path = dir + "/" + name;
    if (EndsWith(name, ".zip")) {
      ++cut->rotations;
      if (FileExists(dir + "/" + RotationOf(name) + "_old.log")) continue;
      const auto entries = archive::test::ReadZip(path);
      if (entries.size() != 1) cut->problems.push_back(name + " has no readable entry and its rotated file is gone");
      for (const auto& entry : entries) scan(name, entry.data);
    } else if (EndsWith(name, "_old.log")) {
      if (!FileExists(dir + "/" + RotationOf(name) + ".zip")) ++cut->rotations;
      scan(name, ReadFile(path));
    } else if (EndsWith(name, ".log")) {
      scan(name, ReadFile(path));
    }
  }
}

class PowerCutTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a power cut is simulated on a loop device, which needs root";
    for (const char* tool : {"losetup", "mount", "umount", "mkfs.ext4"}) {
      if (!Succeeds(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // Runs the child on a fresh image for `runFor`, kills it, cuts the power
  // and searches the copy.
  Cut RunAndCut(const std::string& durability, std::chrono::milliseconds runFor) {
    Cut cut;
    const std::string image = root_.File("disk.img");
    const std::string copy = root_.File("after-cut.img");
    if (!Succeeds(std::string("truncate -s ") + kImageSize + " " + Quote(image)) ||
        !Succeeds("mkfs.ext4 -q -F " + Quote(image))) {
      cut.problems.push_back("the ext4 image could not be made");
      return cut;
    }
    {
      MountedImage disk(image, root_.File("disk"));
      if (!disk.mounted()) {
        skipped_ = "no loop device could be attached and mounted here";
        return cut;
      }
      const std::string dir = root_.File("disk/logs");
      std::filesystem::create_directories(dir);
      velmora::test::ChildOptions options;
      options.output = velmora::test::Stream::Pipe();
      velmora::test::ChildProcess child({VELMORA_POWER_CUT_CHILD, dir, durability, std::to_string(kThreads)}, options);
      if (!child.running()) {
        cut.problems.push_back("the child could not be started");
        return cut;
      }
      std::string reported;
      std::thread reader([&reported, &child] { reported = child.ReadOutput(); });
      std::this_thread::sleep_for(runFor);
      child.Signal(SIGKILL);
      child.Wait();
      reader.join();
      // The cut: what the loop device holds now, nothing of the page cache
      // of the file system on it.
      std::error_code error;
      std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing, error);
      if (error) cut.problems.push_back("the image could not be copied: " + error.message());
      // "<t> <n>\n" each; strtol, since sscanf measures the whole rest of
      // the text at every call.
      for (const char* at = reported.c_str(); *at != '\0';) {
        char* end = nullptr;
        const long t = std::strtol(at, &end, 10);
        const long n = std::strtol(end, &end, 10);
        if (*end != '\n') break;
        cut.returned.emplace(static_cast<int>(t), n);
        at = end + 1;
      }
    }
    MountedImage after(copy, root_.File("after"));
    if (!after.mounted()) {
      cut.problems.push_back("the copy of the image does not mount");
      return cut;
    }
    Search(root_.File("after/logs"), &cut);
    return cut;
  }

  velmora::test::TempDir root_;
  std::string skipped_;
};

TEST_P(PowerCutTest, ReturnedCallsAfterAPowerCut) {
  const std::string durability = GetParam();
  // Past the first second, so that the files have rotated and archive runs
  // have removed rotated files.
  std::mt19937 random(std::random_device{}());
  const std::chrono::milliseconds runFor(std::uniform_int_distribution<int>(1200, 1800)(random));
  const Cut cut = RunAndCut(durability, runFor);
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  for (const auto& p : cut.problems) ADD_FAILURE() << p;

  long missing = 0;
  std::string firstMissing;
  for (const auto& id : cut.returned) {
    if (cut.found.count(id) != 0) continue;
    if (++missing == 1) firstMissing = std::to_string(id.first) + " " + std::to_string(id.second);
  }
  long duplicated = 0;
  for (const auto& [id, times] : cut.found) duplicated += times > 1;
  std::printf(
      "power cut (%s): killed after %lld ms; %zu calls had returned, %ld of them lost; %zu messages found, "
      "%ld more than once; %d rotations; %d torn lines\n",
      durability.c_str(), static_cast<long long>(runFor.count()), cut.returned.size(), missing, cut.found.size(),
      duplicated, cut.rotations, cut.brokenLines);
  EXPECT_GT(cut.returned.size(), 0u) << "the child returned from no call";
  if (durability == "disk") {
    EXPECT_EQ(missing, 0) << "a returned call's message is gone after the cut, the first " << firstMissing;
    EXPECT_EQ(duplicated, 0);
    EXPECT_GT(cut.rotations, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Durability, PowerCutTest, ::testing::Values("disk", "kernel"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace velmora::reliability
