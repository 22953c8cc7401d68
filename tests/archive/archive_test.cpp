// SPDX-License-Identifier: MIT
// The archive thread's body: what a good archive holds, and that every
// failure keeps the rotated file with its line and removes the archive.

#include "archive/archive.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/zip_ops.h"
#include "archive_support.h"
#if !defined(_WIN32)
#include "support/child_process.h"
#endif
#include "support/temp_dir.h"

namespace velmora::archive {
namespace {

using adapter::ScopedOverride;
using test::CapturedOutput;
using test::ReadZip;
using velmora::test::FileExists;
using velmora::test::ReadFile;
using velmora::test::TempDir;

constexpr const char* kEntry = "app.log_20240315093005.log";

class ArchiveTest : public ::testing::Test {
 protected:
  std::string RotatedPath() const { return dir_.File("app_20240315093005_old.log"); }
  std::string ZipPath() const { return dir_.File("app_20240315093005.zip"); }
  // Both paths go in as engine paths, while the tests look at the same files through native ones.
  // A test that needs another target overwrites zipPath in the returned job.
  ArchiveJob Job(std::int32_t level = 9) const {
    ArchiveJob job{};
    std::snprintf(job.logPath, sizeof job.logPath, "%s", test::Engine(RotatedPath()).c_str());
    std::snprintf(job.zipPath, sizeof job.zipPath, "%s", test::Engine(ZipPath()).c_str());
    std::snprintf(job.entryName, sizeof job.entryName, "%s", kEntry);
    job.level = level;
    return job;
  }
  // A rotated file whose archive is well over 2048 bytes.
  std::string WriteRotated(std::size_t bytes = 300 * 1024) const {
    // The seed is left at its default, so equal sizes give equal contents; the returned copy is
    // what tests compare against after the file has changed or gone.
    const std::string content = test::VariedLines(bytes);
    test::WriteFile(RotatedPath(), content);
    return content;
  }
  // Sets the file's modification time; returns it.
  static std::time_t SetModified(const std::string& path, std::time_t when) {
    EXPECT_TRUE(velmora::test::SetModified(path, when));
    return when;
  }
  static std::uint32_t DosTimeOf(std::time_t when) {
    adapter::LocalTime t{};
    adapter::LocalTimeOf(when, &t);
    // Packs year since 1980, month, day, hour, minute and half seconds. 2024-03-15 09:30:05 gives
    // 44, 3, 15, 9, 30 and 2, so 0x586F4BC2; the odd second is lost.
    return static_cast<std::uint32_t>(((t.year - 1980) << 25) | (t.month << 21) | (t.day << 16) | (t.hour << 11) |
                                      (t.minute << 5) | (t.second / 2));
  }

  // GoogleTest builds a new fixture for each test, so files of one test do not meet those of
  // another.
  TempDir dir_;
};

TEST_F(ArchiveTest, ArchivesTheRotatedFileAsOneEntryAndRemovesIt) {
  const struct {
    std::int32_t level;
    // The zip compression method expected for the level: 9 must give deflate (8), and 0 must give
    // a stored entry (0).
    int method;
  } cases[] = {{9, 8}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string content = WriteRotated();
    // Set after the write, which would itself change the time, and kept in a variable because the
    // file is gone when the entry is checked.
    const std::time_t modified = SetModified(RotatedPath(), 1710495005);
    EXPECT_EQ(ArchiveRotatedLog(Job(c.level)), 0);
    EXPECT_FALSE(FileExists(RotatedPath()));
    const auto entries = ReadZip(ZipPath());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, kEntry);
    EXPECT_EQ(entries[0].data, content);
    EXPECT_EQ(entries[0].method, c.method);
    EXPECT_EQ(entries[0].dosDateTime, DosTimeOf(modified));
    // Both cases use the same name, so the second must not find the first one's archive.
    std::remove(ZipPath().c_str());
  }
}

TEST_F(ArchiveTest, KeepsTheRotatedFileWhenItsArchiveIsUnder2048Bytes) {
  // One line repeated to about 20000 bytes deflates to far less than 2048, unlike the varied lines
  // of WriteRotated.
  std::string content;
  while (content.size() < 20000) content += "[INFO][conn.cpp:57 Connect][link up]\r\n";
  test::WriteFile(RotatedPath(), content);
  // The result is 0 although the archive is discarded: a caller cannot tell from it whether a zip
  // exists.
  EXPECT_EQ(ArchiveRotatedLog(Job()), 0);
  EXPECT_FALSE(FileExists(ZipPath()));
  const std::string kept = ReadFile(RotatedPath());
  // rfind with position 0 can match only at the start, so this is a starts-with test. It also
  // makes the offset into `kept` below valid.
  ASSERT_EQ(kept.rfind(content, 0), 0u);
  int size = 0;
  ASSERT_EQ(std::sscanf(kept.c_str() + content.size(),
                        "LigOneImpl : IfCompressIsOK failed, ifCompressOK(1), newZipFileSize(%d)\n", &size),
            1)
      << kept.substr(content.size());
  EXPECT_GT(size, 0);
  EXPECT_LT(size, 2048);
  // sscanf counts only the number it converted and says nothing about the text after it, so the
  // line end is checked on its own.
  EXPECT_EQ(kept.back(), '\n');
}

// Linux only: the zip tools run in a shell, and the mode is a Unix mode.
#if !defined(_WIN32)
std::string RunCommand(const std::string& command) { return velmora::test::Shell(command).out; }

TEST_F(ArchiveTest, UnzipToolReadsTheArchive) {
  // A missing unzip fails this test, whereas the extraction tests below skip a tool that is not
  // installed.
  ASSERT_EQ(velmora::test::Shell("unzip -v > /dev/null 2>&1").exitCode, 0) << "the unzip tool is needed";
  const std::string content = WriteRotated(1024 * 1024);
  const std::time_t modified = SetModified(RotatedPath(), 1710495005);
  ASSERT_EQ(ArchiveRotatedLog(Job()), 0);

  // Quoted for the shell, since the temporary directory's path is not chosen here.
  const std::string zip = "'" + ZipPath() + "'";
  EXPECT_EQ(RunCommand("unzip -Z -1 " + zip), std::string(kEntry) + "\n");
  EXPECT_EQ(RunCommand("unzip -p " + zip + " " + kEntry), content);
  const std::string test = RunCommand("unzip -t " + zip + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  // zipinfo's -T form of the entry's date, yyyymmdd.hhmmss, to the second:
  // read from the extended-timestamp field rather than the DOS time.
  adapter::LocalTime t{};
  adapter::LocalTimeOf(modified, &t);
  char date[32];
  // The seconds are the point: the time set above ends in an odd second, which a DOS time would
  // store as 5 / 2 = 2 and give back as 04.
  std::snprintf(date, sizeof date, "%04d%02d%02d.%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  const std::string listing = RunCommand("unzip -Z -T " + zip);
  EXPECT_NE(listing.find(std::string(date) + " " + kEntry), std::string::npos) << listing;
}

// What a Unix user's extracting tool makes of an entry: the rotated file's
// mode, and its modification time whatever the zone of the extraction.
struct Extractor {
  const char* name;
  const char* probe;    // a command that succeeds when the tool is there
  // The formatted command must return 0 on success and leave the entry directly under the target
  // directory, where the test looks for it.
  const char* extract;  // printf format: archive, target directory
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would show as raw bytes, which are pointer values here.
void PrintTo(const Extractor& tool, std::ostream* out) { *out << tool.name; }
class ExtractTest : public ArchiveTest, public ::testing::WithParamInterface<Extractor> {};

TEST_P(ExtractTest, ExtractsTheLogsModeAndTimeInAnyZone) {
  const Extractor& tool = GetParam();
  if (velmora::test::Shell(tool.probe).exitCode != 0) GTEST_SKIP() << tool.name << " is not installed";
  const std::string content = WriteRotated();
  // 0640 differs from the 0644 that a newly created file gets under umask 022, so finding it after
  // extraction shows that the mode came from the archive.
  ASSERT_EQ(::chmod(RotatedPath().c_str(), 0640), 0);
  const std::time_t modified = SetModified(RotatedPath(), 1710495005);
  ASSERT_EQ(ArchiveRotatedLog(Job()), 0);

  // Zones as POSIX TZ values, so that no zone database is needed.
  for (const char* zone : {"UTC0", "<+0530>-5:30", "EST5"}) {
    SCOPED_TRACE(zone);
    // zone[1] is a char, so to_string gives its code: 84 for "UTC0", 43 for "<+0530>-5:30" and 83
    // for "EST5". This keeps "<" and ">" out of the path; a new zone needs a different second
    // character to get its own directory.
    const std::string out = dir_.File(std::string("out-") + tool.name + "-" + std::to_string(zone[1]));
    char command[1024];
    // The format comes from the tool's row, and the arguments are always the archive and then the
    // target.
    std::snprintf(command, sizeof command, tool.extract, ZipPath().c_str(), out.c_str());
    // The fixed umask makes the extracted mode independent of the user's own setting, and 022
    // takes no bit away from 0640.
    ASSERT_EQ(
        velmora::test::Shell("umask 022 && TZ='" + std::string(zone) + "' " + command + " >/dev/null 2>&1").exitCode, 0)
        << command;
    const std::string extracted = out + "/" + kEntry;
    struct stat st {};
    ASSERT_EQ(::stat(extracted.c_str(), &st), 0) << extracted;
    // The mask drops the file type bits and leaves the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Exact equality rules out both a shift by the zone's offset and the two-second steps of a DOS
    // time.
    EXPECT_EQ(st.st_mtime, modified);
    EXPECT_EQ(ReadFile(extracted), content);
  }
}

// Each tool becomes a test of its own. The bsdtar row uses numbered arguments because its command
// needs the target, for mkdir, before the archive.
INSTANTIATE_TEST_SUITE_P(Tools, ExtractTest,
                         ::testing::Values(Extractor{"unzip", "unzip -v >/dev/null 2>&1", "unzip -q -o '%s' -d '%s'"},
                                           Extractor{"7z", "7z i >/dev/null 2>&1", "7z x -y '%s' -o'%s'"},
                                           Extractor{"bsdtar", "bsdtar --version >/dev/null 2>&1",
                                                     "mkdir -p '%2$s' && bsdtar -xf '%1$s' -C '%2$s'"}),
                         [](const ::testing::TestParamInfo<Extractor>& info) {
                           // Compared as a std::string, since two const char* would be compared by
                           // address.
                           return std::string(info.param.name == std::string("7z") ? "SevenZip" : info.param.name);
                         });
#endif

// Stand-ins for the minizip steps.
std::atomic<int> g_openFailures{0};  // how many entry opens fail before one works
// The type is taken from the table slot, so a change of that signature shows up when this is
// compiled.
decltype(Zip().openEntry.load()) g_realOpenEntry = &zipOpenNewFileInZip4_64;

int FlakyOpenEntry(zipFile zip, const char* name, const zip_fileinfo* info, const void* localExtra, uInt localExtraSize,
                   const void* globalExtra, uInt globalExtraSize, const char* comment, int method, int level, int raw,
                   int windowBits, int memLevel, int strategy, const char* password, uLong crc, uLong madeBy,
                   uLong flagBase, int zip64) {
  // fetch_sub returns the value before the subtraction: starting from 2, the calls see 2, 1 and 0,
  // so two fail and the third goes through. The counter keeps falling below zero, so each use has
  // to set it again. ZIP_PARAMERROR is the -102 in the expected lines.
  if (g_openFailures.fetch_sub(1) > 0) return ZIP_PARAMERROR;
  return g_realOpenEntry(zip, name, info, localExtra, localExtraSize, globalExtra, globalExtraSize, comment, method,
                         level, raw, windowBits, memLevel, strategy, password, crc, madeBy, flagBase, zip64);
}
// Writes nothing and returns ZIP_ERRNO, the -1 in the expected lines.
int FailingWrite(zipFile, const void*, unsigned) { return ZIP_ERRNO; }
int FlippingWrite(zipFile zip, const void* data, unsigned size) {
  std::string copy(static_cast<const char*>(data), size);
  // Changes one bit in the middle byte and keeps the length. A checksum that minizip computes
  // while writing covers the altered bytes, so it cannot reveal the difference from the log.
  copy[size / 2] ^= 0x20;
  return zipWriteInFileInZip(zip, copy.data(), size);
}
int FailingCloseEntry(zipFile zip) {
  // The entry is really closed, so that only the reported result is wrong and the archive can
  // still be finished.
  zipCloseFileInZip(zip);
  return ZIP_ERRNO;
}
int FailingClose(zipFile zip, const char* comment) {
  // Really closes the archive, so the handle is not leaked and no open handle stands in the way of
  // deleting the file.
  zipClose(zip, comment);
  return ZIP_ERRNO;
}
// A null handle is how minizip's own open reports failure.
zipFile RefusingOpen(const void*, int, zipcharpc*, zlib_filefunc64_def*) { return nullptr; }

// Ends every read after the first: the file looks shorter than it is.
std::atomic<int> g_reads{0};
// Null until a test saves the real function here. ShortRead and MeasuredRead call through it, so
// that must happen before either is installed.
decltype(adapter::Os().fread.load()) g_realRead;
long ShortRead(adapter::KovaFile* file, void* data, std::size_t size) {
  // The count covers all files together, not each handle: once one read has gone through, every
  // later one returns 0, which looks like the end of the file. g_reads must be 0 at the start.
  return g_reads++ == 0 ? g_realRead(file, data, size) : 0;
}

TEST_F(ArchiveTest, NumbersTheAttemptsInItsFailureLines) {
  const std::string path = test::Engine(RotatedPath());
  const struct {
    const char* what;
    decltype(Zip().openEntry.load()) open;
    decltype(Zip().write.load()) write;
    // What the attempts append to the rotated log, in order; the closing IfCompressIsOK line is
    // the same for both cases and is added in the check.
    std::string lines;
    std::string output;
  } cases[] = {
      {"entry cannot be opened", &FlakyOpenEntry, &zipWriteInFileInZip,
       "LigOneImpl : CompressZipFile failed, ret is -102, num is 0.\n"
       "LigOneImpl : CompressZipFile failed, ret is -102, num is 1.\n"
       "LigOneImpl : CompressZipFile failed, ret is -102, num is 2.\n",
       ""},
      {"entry cannot be written", &zipOpenNewFileInZip4_64, &FailingWrite,
       "LigOneImpl : WriteZipFile failed, ret is -1. num is 0.\n"
       "LigOneImpl : WriteZipFile failed, ret is -1. num is 1.\n"
       "LigOneImpl : WriteZipFile failed, ret is -1. num is 2.\n",
       "error in writing " + path +
           " in the zipfile\n"
           "error in writing " +
           path +
           " in the zipfile\n"
           "error in writing " +
           path + " in the zipfile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rewrites the log from scratch, which removes the lines that the previous case appended.
    const std::string content = WriteRotated();
    // Three failures use up all three attempts. The second case opens entries with the real
    // function and never looks at the counter.
    g_openFailures = 3;
    // Both overrides and the capture end with the loop body, so each case starts from the real
    // functions and an empty output.
    ScopedOverride open(Zip().openEntry, c.open);
    ScopedOverride write(Zip().write, c.write);
    CapturedOutput output;
    EXPECT_EQ(ArchiveRotatedLog(Job()), -1);
    EXPECT_FALSE(FileExists(ZipPath()));
    EXPECT_EQ(ReadFile(RotatedPath()),
              content + c.lines + "LigOneImpl : IfCompressIsOK failed, ifCompressOK(0), newZipFileSize(0)\n");
    EXPECT_EQ(output.Text(), c.output);
  }
}

TEST_F(ArchiveTest, RetriesTheEntryUpToThreeTimes) {
  const std::string content = WriteRotated();
  // Two failures leave the third and last attempt to succeed.
  g_openFailures = 2;
  ScopedOverride open(Zip().openEntry, &FlakyOpenEntry);
  EXPECT_EQ(ArchiveRotatedLog(Job()), 0);
  EXPECT_FALSE(FileExists(RotatedPath()));
  const auto entries = ReadZip(ZipPath());
  ASSERT_EQ(entries.size(), 1u);
  // The entry holds what the file held when it was written, lines included.
  EXPECT_EQ(entries[0].data, content +
                                 "LigOneImpl : CompressZipFile failed, ret is -102, num is 0.\n"
                                 "LigOneImpl : CompressZipFile failed, ret is -102, num is 1.\n");
}

TEST_F(ArchiveTest, KeepsTheRotatedFileWhenTheArchiveCannotBeCreated) {
  // The target of the dangling link. It never exists beforehand, so a file appearing here would
  // mean that the archive was created through the link.
  const std::string elsewhere = dir_.File("elsewhere.zip");
  const struct {
    const char* what;
    std::string zipPath;
    decltype(Zip().open.load()) open;
    bool symlink;
  } cases[] = {
      {"minizip refuses", ZipPath(), &RefusingOpen, false},
      {"directory missing", dir_.File("missing/app_20240315093005.zip"), &zipOpen2_64, false},
      {"a dangling symlink under the name", ZipPath(), &zipOpen2_64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string content = WriteRotated();
    if (c.symlink) {
      // Where symlinks cannot be made (Windows without the privilege) the
      // case has nothing to try.
      std::error_code made;
      // The overload with an error code does not throw, so a refusal can be handled as a skipped
      // case.
      std::filesystem::create_symlink(elsewhere, c.zipPath, made);
      if (made) continue;
    }
    ScopedOverride open(Zip().open, c.open);
    ArchiveJob job = Job();
    std::snprintf(job.zipPath, sizeof job.zipPath, "%s", test::Engine(c.zipPath).c_str());
    EXPECT_EQ(ArchiveRotatedLog(job), -1);
    EXPECT_FALSE(FileExists(c.zipPath));
    EXPECT_FALSE(FileExists(elsewhere));
    // This is the only line expected: without an archive there are no numbered attempts and no
    // IfCompressIsOK line.
    EXPECT_EQ(ReadFile(RotatedPath()), content + "LigOneImpl : CreateZipFlow failed!\n");
    // What was under the name is not the archive's to remove.
    if (c.symlink) {
      // remove acts on the link itself and returns true only if something was there, so this
      // proves that the link survived the run as well as clearing it away.
      EXPECT_TRUE(std::filesystem::remove(c.zipPath));
    }
  }
}

TEST_F(ArchiveTest, NeverReportsAFaultyArchiveAsDone) {
  const std::string path = test::Engine(RotatedPath());
  adapter::OsCalls& os = adapter::Os();
  // Has to come before the table below, which copies the pointer into its rows, and before any
  // override replaces the slot.
  g_realRead = os.fread.load();
  const struct {
    const char* what;
    decltype(Zip().write.load()) write;
    decltype(Zip().closeEntry.load()) closeEntry;
    decltype(Zip().close.load()) close;
    decltype(os.fread.load()) read;
    // Only the entry that does not close is reported through the result. The other faults return 0
    // and show up in the missing zip and the appended line.
    std::int32_t result;
    const char* failedLine;  // the IfCompressIsOK line up to the size
    std::string output;
  } cases[] = {
      {"entry does not close", &zipWriteInFileInZip, &FailingCloseEntry, &zipClose, g_realRead, ZIP_ERRNO,
       "LigOneImpl : IfCompressIsOK failed, ifCompressOK(0), newZipFileSize(0)\n",
       "error in closing " + path + " in the zipfile\n"},
      {"archive does not close", &zipWriteInFileInZip, &zipCloseFileInZip, &FailingClose, g_realRead, 0,
       "LigOneImpl : IfCompressIsOK failed, ifCompressOK(0), newZipFileSize(0)\n", "error in closing " + path + "\n"},
      {"bytes changed on the way", &FlippingWrite, &zipCloseFileInZip, &zipClose, g_realRead, 0,
       "LigOneImpl : IfCompressIsOK failed, ifCompressOK(0), newZipFileSize(", ""},
      {"read ends early", &zipWriteInFileInZip, &zipCloseFileInZip, &zipClose, &ShortRead, 0,
       "LigOneImpl : IfCompressIsOK failed, ifCompressOK(0), newZipFileSize(", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // 600 KiB is more than one read of at most 256 KiB, the limit checked in
    // ReadsTheRotatedFileInBoundedChunks, so ShortRead really cuts the file short.
    const std::string content = WriteRotated(600 * 1024);
    // ShortRead lets a read through only while this is 0, so a count left from an earlier run
    // would end the first read too.
    g_reads = 0;
    ScopedOverride write(Zip().write, c.write);
    ScopedOverride closeEntry(Zip().closeEntry, c.closeEntry);
    ScopedOverride close(Zip().close, c.close);
    ScopedOverride read(os.fread, c.read);
    CapturedOutput output;
    EXPECT_EQ(ArchiveRotatedLog(Job()), c.result);
    EXPECT_FALSE(FileExists(ZipPath()));
    const std::string kept = ReadFile(RotatedPath());
    // Stops the test if the log itself was damaged; the substr below would throw if the file were
    // shorter than the content.
    ASSERT_EQ(kept.rfind(content, 0), 0u);
    // Compares only as many characters as the row gives, because two rows stop before a size that
    // depends on the compression.
    EXPECT_EQ(kept.substr(content.size(), std::strlen(c.failedLine)), c.failedLine);
    EXPECT_EQ(kept.back(), '\n');
    EXPECT_EQ(output.Text(), c.output);
  }
}

// Records the largest read the archive code asks for.
std::atomic<std::size_t> g_largestRead{0};
long MeasuredRead(adapter::KovaFile* file, void* data, std::size_t size) {
  // Takes the size asked for, not the size returned, since the request is what shows how large a
  // buffer is in use.
  if (size > g_largestRead) g_largestRead = size;
  ++g_reads;
  return g_realRead(file, data, size);
}

TEST_F(ArchiveTest, ReadsTheRotatedFileInBoundedChunks) {
  const std::string content = WriteRotated(3 * 1024 * 1024);
  g_realRead = adapter::Os().fread.load();
  g_largestRead = 0;
  g_reads = 0;
  {
    // The inner scope puts the real read back before the results are checked.
    ScopedOverride read(adapter::Os().fread, &MeasuredRead);
    EXPECT_EQ(ArchiveRotatedLog(Job()), 0);
  }
  EXPECT_LE(g_largestRead.load(), 256u * 1024);
  // 3 MiB in pieces of at most 256 KiB takes at least 3145728 / 262144 = 12 reads.
  EXPECT_GE(g_reads.load(), 12);
  const auto entries = ReadZip(ZipPath());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].data, content);
}

adapter::LocalTime g_localTime;
// Ignores the file's own time, so the table can use years such as 2107 and the result does not
// depend on the machine's zone.
void FixedLocalTimeOf(std::time_t, adapter::LocalTime* out) { *out = g_localTime; }

TEST_F(ArchiveTest, FileDosTimePacksTheLocalModificationTime) {
  const struct {
    adapter::LocalTime local;
    // The year field has 7 bits, so 2107 (127) is the last that fits. 1970 lies before the first
    // and is expected to give the same value as 1980-01-01, which is (1 << 21) | (1 << 16) =
    // 0x00210000.
    std::uint32_t dos;
  } cases[] = {
      {test::At(2024, 3, 15, 9, 30, 5), 0x586F4BC2u},
      {test::At(1980, 1, 1, 0, 0, 0), 0x00210000u},
      {test::At(2107, 12, 31, 23, 59, 59), 0xFF9FBF7Du},
      {test::At(1970, 1, 1, 0, 0, 0), 0x00210000u},
  };
  // Only the existence of the file matters, since its time is replaced.
  test::WriteFile(dir_.File("f.log"), "x");
  ScopedOverride localTimeOf(adapter::Os().localTimeOf, &FixedLocalTimeOf);
  for (const auto& c : cases) {
    g_localTime = c.local;
    std::uint32_t dos = 0;
    EXPECT_EQ(FileDosTime(test::Engine(dir_.File("f.log")).c_str(), &dos), 1);
    EXPECT_EQ(dos, c.dos) << c.local.year;
  }
  // An arbitrary value other than 0, to show that a failed call leaves the output alone.
  std::uint32_t untouched = 7;
  EXPECT_EQ(FileDosTime(test::Engine(dir_.File("missing.log")).c_str(), &untouched), 0);
  EXPECT_EQ(untouched, 7u);
}

// ftell returns -1 when it cannot give the position.
long NegativePosition(adapter::KovaFile*) { return -1; }

TEST_F(ArchiveTest, MeasuresFilesForTheEntry) {
  test::WriteFile(dir_.File("empty.log"), "");
  test::WriteFile(dir_.File("some.log"), std::string(1234, 'x'));
  const struct {
    const char* name;
    // Selects NegativePosition for the row. The size is then unknown, and the expected answers are
    // the cautious ones: zip64 on, and 0x7fffffff (2147483647) as the size.
    bool negative;
    int zip64;
    std::int64_t size;
  } cases[] = {
      {"missing.log", false, 0, 0},
      {"empty.log", false, 0, 0},
      {"some.log", false, 0, 1234},
      {"some.log", true, 1, 0x7fffffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = test::Engine(dir_.File(c.name));
    ScopedOverride tell(adapter::Os().ftell, c.negative ? &NegativePosition : adapter::Os().ftell.load());
    EXPECT_EQ(NeedsZip64(path.c_str()), c.zip64);
    EXPECT_EQ(FileSizeOrMax(path.c_str()), c.size);
  }
}

TEST_F(ArchiveTest, IfCompressIsOKNeedsTheFlagAnd2048Bytes) {
  // The two files sit on either side of the limit: 2048 bytes is accepted and 2047 is not.
  test::WriteFile(dir_.File("2047.zip"), std::string(2047, 'z'));
  test::WriteFile(dir_.File("2048.zip"), std::string(2048, 'z'));
  const struct {
    bool ok;
    const char* name;
    bool result;
    // A false flag must leave 0 here even for a file of 2048 bytes, while a file that is merely
    // too small reports its real size.
    std::uint32_t size;
  } cases[] = {
      {true, "2048.zip", true, 2048},
      {true, "2047.zip", false, 2047},
      {false, "2048.zip", false, 0},
      {true, "missing.zip", false, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t size = 0;
    EXPECT_EQ(IfCompressIsOK(c.ok, test::Engine(dir_.File(c.name)).c_str(), &size), c.result) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
}

}  // namespace
}  // namespace velmora::archive
