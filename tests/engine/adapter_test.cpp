// SPDX-License-Identifier: MIT
// The POSIX adapter: what the engine relies on from each operation.

#include "adapter/adapter.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter/path_map.h"
#include "engine/log_one_impl.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::adapter {
namespace {

using test::EnginePath;
using test::ReadFile;
using test::TempDir;

// Each pair is converted both ways, so for these paths one mapping must undo the other:
// "rel\a.log" becomes "rel/a.log" and comes back unchanged. A name without separators passes
// through as it is.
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
  // "\abcd" needs 6 bytes with its terminator and only 4 are given. The call must fail rather than
  // leave a cut path such as "/ab", which could name another file.
  char small[4];
  EXPECT_FALSE(ToNativePath("\\abcd", small, sizeof small));
  EXPECT_STREQ(small, "");
}

// The files are created out of order, so the sorting must come from the listing. By byte value 'B'
// (0x42) precedes '_' (0x5F), 'a' (0x61) and 'b' (0x62); a comparison that ignored case would put
// "B.log" elsewhere.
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
  // The end of the listing is a return of 0 with `found` null, while an error is a nonzero return;
  // the loop stops on either.
  KovaDirEntry entry{};
  KovaDirEntry* found = nullptr;
  while (KOVA_ReadDir_S(listing, &entry, &found) == 0 && found != nullptr) names.emplace_back(found->name);
  KOVA_CloseDir(listing);
  EXPECT_EQ(names, (std::vector<std::string>{"B.log", "_x", "a_1.zip", "a_2.zip", "b.log"}));
  EXPECT_EQ(KOVA_OpenDir(EnginePath(dir.File("missing")).c_str()), nullptr);
}

TEST(Adapter, OpenModesAppendTruncateAndRead) {
  TempDir dir;
  const std::string path = EnginePath(dir.File("f.log"));
  // The first pass creates the file and the second must add to it: the size goes from 3 to 5
  // bytes. It is compared with a separate read of the file while `f` is still open.
  for (const char* mode : {"ab+", "a+"}) {
    KovaFile* f = KOVA_Fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(KOVA_Fprintf(f, "%s", mode), static_cast<int>(std::string(mode).size()));
    EXPECT_EQ(KOVA_Fsize(f), static_cast<long>(ReadFile(dir.File("f.log")).size()));
    KOVA_Fclose(f);
  }
  EXPECT_EQ(ReadFile(dir.File("f.log")), "ab+a+");
  KovaFile* reader = KOVA_Fopen(path.c_str(), "rb");
  ASSERT_NE(reader, nullptr);
  char buf[16] = {};
  // Asking for 16 bytes of a 5-byte file returns the count read, not an error.
  EXPECT_EQ(KOVA_Fread(reader, buf, sizeof buf), 5);
  KOVA_Fclose(reader);
  // Opening with "w" empties the file even though nothing is written before the close.
  KOVA_Fclose(KOVA_Fopen(path.c_str(), "w"));
  EXPECT_EQ(ReadFile(dir.File("f.log")), "");
  EXPECT_EQ(KOVA_Fopen(EnginePath(dir.File("no/such/dir.log")).c_str(), "ab+"), nullptr);
}

TEST(Adapter, AccessReportsMissingPathsWithEnoent) {
  TempDir dir;
  // Cleared first, so that a value left by an earlier call cannot pass for this one's ENOENT.
  errno = 0;
  EXPECT_NE(KOVA_Access(EnginePath(dir.File("missing")).c_str(), 0), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(KOVA_Access(EnginePath(dir.path()).c_str(), 0), 0);
}

TEST(Adapter, IdsAreTheKernelsAlsoAfterFork) {
  EXPECT_EQ(CurrentProcessId(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(CurrentThreadId(), static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  // The child compares the ids itself and hands the verdict back as its exit status, since a
  // failed expectation in its memory would not reach the parent.
  velmora::test::ChildProcess child([] {
    const bool same = CurrentProcessId() == static_cast<std::uint64_t>(::getpid()) &&
                      CurrentThreadId() == static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return same ? 0 : 1;
  });
  ASSERT_TRUE(child.running());
  EXPECT_EQ(child.Wait(), 0) << "a forked child reported its parent's ids";
}

TEST(Adapter, LinesCarryTheIdsOfTheProcessAndThreadThatWriteThem) {
  // The writing thread keeps its ids text between lines; the child of a
  // fork is another process, and its thread another thread.
  velmora::test::TempDir dir;
  engine::LogOneImpl writer(dir.File("ids.log").c_str());
  // The message holds ids asked for at the moment of writing, so each line carries the values its
  // own prefix is checked against.
  const auto line = [&writer] {
    writer.Printf("", "f", "a.cpp", 1, 2, "%llu %llu", static_cast<unsigned long long>(::getpid()),
                  static_cast<unsigned long long>(::syscall(SYS_gettid)));
  };
  // This first line makes the writer form its ids text before the fork, so the child starts with a
  // copy of the parent's.
  line();
  velmora::test::ChildProcess child([&line] {
    line();
    return 0;
  });
  ASSERT_TRUE(child.running());
  // Waiting here fixes the order: lines[1] and lines[3] are the parent's, lines[2] the child's.
  ASSERT_EQ(child.Wait(), 0);
  line();
  const std::vector<std::string> lines = velmora::test::SplitCrLf(velmora::test::ReadFile(dir.File("ids.log")));
  ASSERT_EQ(lines.size(), 4u);  // the header and three lines
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // "...[P=<pid>, T=<tid>][<pid> <tid>]"
    const std::size_t ids = lines[i].find("[P=");
    // The message is only digits and a space, so the last '[' in the line is the one that opens
    // it.
    const std::size_t text = lines[i].rfind('[');
    ASSERT_NE(ids, std::string::npos) << lines[i];
    unsigned long long pid = 0, tid = 0, textPid = 0, textTid = 0;
    ASSERT_EQ(std::sscanf(lines[i].c_str() + ids, "[P=%llu, T=%llu]", &pid, &tid), 2) << lines[i];
    ASSERT_EQ(std::sscanf(lines[i].c_str() + text, "[%llu %llu]", &textPid, &textTid), 2) << lines[i];
    EXPECT_EQ(pid, textPid) << lines[i];
    EXPECT_EQ(tid, textTid) << lines[i];
  }
  // Shows that the second line really came from another process; the loop alone would also pass if
  // all three had the same ids.
  EXPECT_NE(lines[2].substr(lines[2].find("[P=")), lines[1].substr(lines[1].find("[P=")));
}

}  // namespace
}  // namespace velmora::adapter
