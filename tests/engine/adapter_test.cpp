// SPDX-License-Identifier: MIT
// The POSIX adapter: what the engine relies on from each operation.

#include "adapter/adapter.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "adapter/path_map.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::adapter {
namespace {

using test::EnginePath;
using test::ReadFile;
using test::TempDir;

// Checks the path mapping on plain strings, then the KOVA_ file, directory and access calls on
// real files in a temporary directory for each test. Paths go in through EnginePath, while
// contents are read back by native path, so the calls must also translate separators correctly.
// The last test compares process and thread ids with the kernel's, in the parent and in a forked
// child.
TEST(PathMap, TurnsSeparatorsAtTheBoundaryOnly) {
  const struct {
    const char* engine;
    const char* native;
  } cases[] = {{"\\srv\\app\\x.log", "/srv/app/x.log"}, {"rel\\a.log", "rel/a.log"}, {"a.log", "a.log"}, {"", ""}};
  for (const auto& c : cases) {
    char out[64];
    ASSERT_TRUE(ToNativePath(c.engine, out, sizeof out));
    EXPECT_STREQ(out, c.native);
    ASSERT_TRUE(FromNativePath(c.native, out, sizeof out));
    EXPECT_STREQ(out, c.engine);
  }
  // "/abcd" needs 6 bytes with its terminator. The call must fail and leave an empty string, not a
  // cut path that names something else.
  char small[4];
  EXPECT_FALSE(ToNativePath("\\abcd", small, sizeof small));
  EXPECT_STREQ(small, "");
}

TEST(Adapter, ListsNamesInAscendingByteOrder) {
  TempDir dir;
  for (const char* name : {"b.log", "a_2.zip", "B.log", "a_1.zip", "_x"}) {
    KovaFile* f = KOVA_Fopen(EnginePath(dir.File(name)).c_str(), "w");
    ASSERT_NE(f, nullptr);
    KOVA_Fclose(f);
  }
  KovaDir* listing = KOVA_OpenDir(EnginePath(dir.path() + "/").c_str());
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  KovaDirEntry entry{};
  KovaDirEntry* found = nullptr;
  while (KOVA_ReadDir_S(listing, &entry, &found) == 0 && found != nullptr) names.emplace_back(found->name);
  KOVA_CloseDir(listing);
  // Plain byte values decide: B (0x42), _ (0x5F), a (0x61), b (0x62). A locale-aware sort would
  // order these differently.
  EXPECT_EQ(names, (std::vector<std::string>{"B.log", "_x", "a_1.zip", "a_2.zip", "b.log"}));
  EXPECT_EQ(KOVA_OpenDir(EnginePath(dir.File("missing")).c_str()), nullptr);
}

TEST(Adapter, OpenModesAppendTruncateAndRead) {
  TempDir dir;
  const std::string path = EnginePath(dir.File("f.log"));
  for (const char* mode : {"ab+", "a+"}) {
    KovaFile* f = KOVA_Fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KOVA_Fprintf(f, "%s", mode), static_cast<int>(std::string(mode).size()));
    // Compared while the file is still open, so the written bytes must already be visible to a
    // second reader: 3 after the first pass, 5 after the second, which appends.
    EXPECT_EQ(KOVA_Fsize(f), static_cast<long>(ReadFile(dir.File("f.log")).size()));
    KOVA_Fclose(f);
  }
  EXPECT_EQ(ReadFile(dir.File("f.log")), "ab+a+");
  KovaFile* reader = KOVA_Fopen(path.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  char buf[16] = {};
  // The buffer holds 16 bytes and the file 5; a short read returns the bytes it got.
  EXPECT_EQ(KOVA_Fread(reader, buf, sizeof buf), 5);
  KOVA_Fclose(reader);
  // Opening with "w" and closing without a write is enough to empty the file.
  KOVA_Fclose(KOVA_Fopen(path.c_str(), "w"));
  EXPECT_EQ(ReadFile(dir.File("f.log")), "");
  // Opening a file for append does not create its missing parent directories.
  EXPECT_EQ(KOVA_Fopen(EnginePath(dir.File("no/such/dir.log")).c_str(), "ab+"), nullptr);
}

TEST(Adapter, AccessReportsMissingPathsWithEnoent) {
  TempDir dir;
  // Cleared first so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_NE(KOVA_Access(EnginePath(dir.File("missing")).c_str(), 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KOVA_Access(EnginePath(dir.path()).c_str(), 0), 0);
}

TEST(Adapter, IdsAreTheKernelsAlsoAfterFork) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(CurrentThreadId(), static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  // The parent has already asked for both ids, so a value cached there would be inherited by the
  // child and differ from the kernel's answer.
  velmora::test::ChildProcess child([] {
    const bool same = CurrentProcessId() == static_cast<std::uint64_t>(::getpid()) &&
                      CurrentThreadId() == static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return same ? 0 : 1;
  });
  ASSERT_TRUE(child.running());
  EXPECT_EQ(child.Wait(), 0) << "a forked child reported its parent's ids";
}

}  // namespace
}  // namespace velmora::adapter
