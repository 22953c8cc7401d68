// SPDX-License-Identifier: MIT
// The engine operations that nothing the library exports calls.

#include "engine/auxiliary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive_support.h"
#include "engine/log_one_impl.h"
#include "support/temp_dir.h"

namespace velmora::engine {
namespace {

using adapter::ScopedOverride;
using velmora::test::ListDir;
using velmora::test::TempDir;

// Exercises three operations: removing a log's rotated files, reading the live file's size and
// comparing a level with the threshold. Removal is judged by the directory listing that remains,
// or, where it must not begin, by this counter. For that the test puts CountedOpenDir in the
// adapter's opendir slot; it counts each call and forwards it to the function saved in
// g_realOpenDir.
std::atomic<int> g_listings{0};
decltype(adapter::Os().opendir.load()) g_realOpenDir;
adapter::KovaDir* CountedOpenDir(const char* path) {
  ++g_listings;
  return g_realOpenDir(path);
}

TEST(RemoveStaleRotatedFilesTest, RemovesOnlyTheLogsRotatedFiles) {
  const std::vector<std::string> present = {
      "velmora_sdk.log",
      "velmora_sdk_20240312113000_old.log",
      "velmora_sdk_20240312113000.zip",
      "velmora_api_20240312113000_old.log",
      "web.log",
      "web_20240312113000_old.log",
      "web.main.log",
      "web.main_20240312113000_old.log",
  };
  // The removed lists hold only "_old.log" names: the zip with the same stem and time stays, as do
  // the live logs.
  const struct {
    const char* name;
    bool engineForm;
    std::vector<std::string> removed;
  } cases[] = {
      {"velmora_sdk.log", true, {"velmora_sdk_20240312113000_old.log"}},
      {"velmora_sdk.log", false, {"velmora_sdk_20240312113000_old.log"}},
      // The stem is cut at the first ".": web.log's files go too.
      {"web.main.log", true, {"web_20240312113000_old.log", "web.main_20240312113000_old.log"}},
      // A rotated file named by the path itself stays.
      {"web_20240312113000_old.log", true, {}},
  };
  // Each case starts from a full set of files in its own directory, since the call deletes some of
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.engineForm ? " with \\" : " with /"));
    TempDir dir;
    for (const auto& name : present) archive::test::WriteFile(dir.File(name), "x");
    const std::string path = c.engineForm ? archive::test::Engine(dir.File(c.name)) : dir.File(c.name);
    RemoveStaleRotatedFiles(path.c_str());
    std::vector<std::string> expected;
    for (const auto& name : present) {
      if (std::find(c.removed.begin(), c.removed.end(), name) == c.removed.end()) expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListDir(dir.path()), expected);
  }
}

TEST(RemoveStaleRotatedFilesTest, DoesNothingWithoutADirectoryOrStem) {
  TempDir dir;
  // Saved before the override. Loaded afterwards, it would be CountedOpenDir itself, which would
  // then call itself without end.
  g_realOpenDir = adapter::Os().opendir.load();
  ScopedOverride opendir(adapter::Os().opendir, &CountedOpenDir);
  // The first three paths have no directory or only a leading separator; ".log" has nothing before
  // its dot and "trace" has no dot at all.
  const std::string cases[] = {"app.log", "\\app.log", "/app.log", archive::test::Engine(dir.File(".log")),
                               archive::test::Engine(dir.File("trace"))};
  for (const auto& path : cases) {
    g_listings = 0;
    RemoveStaleRotatedFiles(path.c_str());
    EXPECT_EQ(g_listings, 0) << path;
  }
  // A null path must simply return; no count is checked here.
  RemoveStaleRotatedFiles(nullptr);
}

TEST(CurrentLogSizeTest, GivesTheLiveFilesSizeOrZero) {
  TempDir dir;
  archive::test::StandInLog log(dir.path(), "app.log", 1, 1);
  // Nothing has been written yet, so the size is 0.
  EXPECT_EQ(CurrentLogSize(log), 0u);
  log.Write(std::string(1234, 'x'));
  EXPECT_EQ(CurrentLogSize(log), 1234u);
}

TEST(LevelEnabledTest, ComparesWithTheThreshold) {
  // A level is enabled when it is at or below the threshold: 3 passes 3, 4 does not. A threshold
  // of -1 shuts out even level 0, and 9 lets 4 through.
  const struct {
    std::int32_t threshold;
    std::int32_t level;
    bool enabled;
  } cases[] = {{3, 3, true}, {3, 4, false}, {2, 0, true}, {-1, 0, false}, {9, 4, true}};
  LogOneImpl log;
  for (const auto& c : cases) {
    // One log serves all rows, so each new threshold must replace the last: the row with 9 follows
    // the one with -1.
    log.SetLevel(c.threshold);
    EXPECT_EQ(LevelEnabled(log, c.level), c.enabled) << c.threshold << " " << c.level;
  }
}

}  // namespace
}  // namespace velmora::engine
