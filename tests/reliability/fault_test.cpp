// SPDX-License-Identifier: MIT
// Faults injected through the adapter and the zip seam while the public
// logger writes and rotates: for each, nothing crashes, every line in every
// file is whole, every message logged outside the fault is found exactly once
// (in a live file, a rotated file or a verified zip), and logging goes on
// once the fault has cleared.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "archive/archive.h"
#include "archive/zip_ops.h"
#include "log_scan.h"
#include "support/child_process.h"
#include "support/fixed_platform.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace velmora::reliability {
namespace {

using adapter::ScopedOverride;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;
using velmora::test::FixedPlatform;
using velmora::test::ListDir;

constexpr unsigned kLimitKiB = 16;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Message n: its number and about 500 bytes that compress poorly, so that a
// 16 KiB file gives an archive well above 2048 bytes.
std::string Message(int n) {
  std::string text = "f " + std::to_string(n) + " ";
  std::uint32_t h = static_cast<std::uint32_t>(n) * 2654435761u + 17;
  for (int i = 0; i < 500; ++i) {
    h = h * 1664525u + 1013904223u;
    text += static_cast<char>('0' + (h >> 24) % 75);
  }
  return text;
}

// The numbers of messages, [first, last).
struct Span {
  int first;
  int last;
};

// What the log directory holds.
struct Survey {
  std::map<int, int> times;  // message number -> times found
  std::vector<std::string> problems;
  int rotations = 0;  // rotated files and zip entries
  int notes = 0;      // failure notes of the archive thread
};

// The stand-in adapter: each fault is a flag that its entry reads, so a test
// turns a fault on and off while archive threads run.
struct RealCalls {
  decltype(adapter::Os().fwrite.load()) write = adapter::Os().fwrite.load();
  decltype(adapter::Os().fopen.load()) open = adapter::Os().fopen.load();
  decltype(adapter::Os().fread.load()) read = adapter::Os().fread.load();
  decltype(adapter::Os().openAt.load()) openAt = adapter::Os().openAt.load();
  decltype(adapter::Os().renameAt.load()) rename = adapter::Os().renameAt.load();
  decltype(adapter::Os().listAt.load()) listAt = adapter::Os().listAt.load();
  decltype(adapter::Os().readdir.load()) readdir = adapter::Os().readdir.load();
  decltype(adapter::Os().mkdir.load()) mkdir = adapter::Os().mkdir.load();
  decltype(adapter::Os().lowerThreadPriority.load()) lower = adapter::Os().lowerThreadPriority.load();
  decltype(adapter::Os().startThread.load()) startThread = adapter::Os().startThread.load();
  decltype(adapter::Os().duplicate.load()) duplicate = adapter::Os().duplicate.load();
};
const RealCalls& Real() {
  static const RealCalls calls;
  return calls;
}

std::atomic<bool> g_fault{false};
std::atomic<int> g_faultsInjected{0};

bool Faulty(int error) {
  if (!g_fault.load()) return false;
  ++g_faultsInjected;
  errno = error;
  return true;
}

long NoSpaceWrite(adapter::KovaFile* file, const void* data, std::size_t size) {
  return Faulty(ENOSPC) ? -1 : Real().write(file, data, size);
}
// The disk full for the first bytes of a file: its header.
long NoSpaceInNewFiles(adapter::KovaFile* file, const void* data, std::size_t size) {
  return adapter::KOVA_Fsize(file) == 0 && Faulty(ENOSPC) ? -1 : Real().write(file, data, size);
}
adapter::KovaFile* FailingOpen(adapter::KovaDirFd* dir, const char* name, adapter::OpenHow how, unsigned mode) {
  return Faulty(EMFILE) ? nullptr : Real().openAt(dir, name, how, mode);
}
// The writers read nothing while they log: this fails the archive thread's
// reading of the rotated file.
long FailingRead(adapter::KovaFile* file, void* data, std::size_t size) {
  return Faulty(EIO) ? -1 : Real().read(file, data, size);
}
int FailingRename(adapter::KovaDirFd* dir, const char* from, const char* to) {
  return Faulty(EPERM) ? -1 : Real().rename(dir, from, to);
}
adapter::KovaDir* FailingListAt(adapter::KovaDirFd* dir, const char* part) {
  return Faulty(EMFILE) ? nullptr : Real().listAt(dir, part);
}
int FailingReaddir(adapter::KovaDir* dir, adapter::KovaDirEntry* entry, adapter::KovaDirEntry** result) {
  return Faulty(EIO) ? -1 : Real().readdir(dir, entry, result);
}
int RefusingMkdir(const char* path, unsigned mode) { return Faulty(EACCES) ? -1 : Real().mkdir(path, mode); }

// Archive threads are the threads that lower their priority: writes from
// them fail while the fault is on, the log files' writes never.
thread_local bool t_archiveThread = false;
void MarkArchiveThread() {
  t_archiveThread = true;
  Real().lower();
}
long NoSpaceOnArchiveThreads(adapter::KovaFile* file, const void* data, std::size_t size) {
  return t_archiveThread && Faulty(ENOSPC) ? -1 : Real().write(file, data, size);
}

zipFile FailingZipOpen(const void* path, int append, zipcharpc* comment, zlib_filefunc64_def* functions) {
  return Faulty(EACCES) ? nullptr : zipOpen2_64(path, append, comment, functions);
}
int FailingZipWrite(zipFile zip, const void* data, unsigned size) {
  return Faulty(ENOSPC) ? ZIP_ERRNO : zipWriteInFileInZip(zip, data, size);
}
int FailingZipCloseEntry(zipFile zip) {
  const int result = zipCloseFileInZip(zip);
  return Faulty(ENOSPC) ? ZIP_ERRNO : result;
}
int FailingZipClose(zipFile zip, const char* comment) {
  const int result = zipClose(zip, comment);
  return Faulty(ENOSPC) ? ZIP_ERRNO : result;
}

// A line of the sdk log without its end, as a writer killed in the middle of
// it leaves it.
const std::string kCutOffLine = "[2024-03-15 09:00:00.000008:00][INFO][fault_test.cpp:7 Run][P=4120, T=7764][f 7 12";

class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    Real();
    g_fault = false;
    FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9, 0, 0, 0});
  }
  void TearDown() override {
    g_fault = false;
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    std::printf("faults injected: %d\n", g_faultsInjected.exchange(0));
  }

  void Start(const std::string& directory, unsigned keep = 1000) {
    LogCategory::GetInstance().LogInit(directory, kLimitKiB, keep, 3);
  }
  void Start() { Start(dir_.path()); }

  // What a process killed in the middle of a line leaves in the sdk log: its
  // header, then `cut`, a line without its end.
  void LeaveALineCutOff(const std::string& cut) {
    std::FILE* file = std::fopen(dir_.File("velmora_sdk.log").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs((std::string(velmora::test::kHeaderStart) + "2024-03-15 09:00:00.000\r\n" + cut).c_str(), file);
    std::fclose(file);
  }

  // Logs messages [first, last) on the sdk channel, the clock one second on
  // before each, so that any of them may rotate the file.
  void Log(int first, int last) {
    for (int n = first; n < last; ++n) {
      NextSecond();
      LogCategory::GetInstance().LogPrint(PRIORITY_INFO, Message(n), "Run", "fault_test.cpp", n);
    }
  }
  void NextSecond() {
    ++seconds_;
    FixedPlatform::SetTime(adapter::LocalTime{2024, 3, 15, 9 + seconds_ / 3600, seconds_ / 60 % 60, seconds_ % 60, 0});
  }

  // Reads the directory (all of it, below `directory` when given).
  Survey Look(const std::string& directory = "") const {
    Survey survey;
    const std::string where = directory.empty() ? dir_.path() : directory;
    std::vector<std::string> unreadable;
    std::map<std::string, int> filesOfRotation;
    ForEachLogText(
        where,
        [&](const LogText& text) {
          if (text.source != Source::kLive) {
            ++survey.rotations;
            ++filesOfRotation[RotationOf(text.name.substr(0, text.name.find(':')))];
          }
          const TextReport report = ScanText(text.text, [&](const LogLine& line) {
            int n = -1;
            if (std::sscanf(line.message.substr(0, 16).c_str(), "f %d ", &n) != 1 || line.message != Message(n) ||
                line.line != n) {
              survey.problems.push_back("foreign message in " + text.name);
              return;
            }
            ++survey.times[n];
          });
          survey.notes += report.notes;
          // Every file and every entry starts with a header line, also one
          // made while the disk was full.
          if (!text.text.empty() && !report.startsWithHeader) {
            survey.problems.push_back(text.name + " does not start with a header");
          }
          for (const auto& [offset, line] : report.brokenLines) {
            survey.problems.push_back("broken line at " + std::to_string(offset) + " of " + text.name + ": " +
                                      line.substr(0, 60));
          }
          if (report.tornAtEnd) survey.problems.push_back(text.name + " ends in a line cut off");
          if (text.source == Source::kLive && report.notes > 0) {
            survey.problems.push_back(text.name + " holds failure notes");
          }
        },
        &unreadable);
    for (const auto& zip : unreadable) survey.problems.push_back("unreadable archive " + zip);
    for (const auto& [rotation, count] : filesOfRotation) {
      if (count != 1) survey.problems.push_back(rotation + " is there as zip and as rotated file");
    }
    return survey;
  }

  // Every line whole, every message of `kept` found exactly once, those of
  // `lost` at most once, no others.
  static void Expect(const Survey& survey, std::initializer_list<Span> kept, std::initializer_list<Span> lost = {}) {
    for (const auto& p : survey.problems) ADD_FAILURE() << p;
    std::map<int, int> expected;
    for (const Span& s : kept) {
      for (int n = s.first; n < s.last; ++n) expected[n] = 1;
    }
    for (const Span& s : lost) {
      for (int n = s.first; n < s.last; ++n) expected[n] = 0;
    }
    for (const auto& [n, times] : survey.times) {
      const auto e = expected.find(n);
      if (e == expected.end()) {
        ADD_FAILURE() << "message " << n << " was never logged";
      } else if (times > 1) {
        ADD_FAILURE() << "message " << n << " found " << times << " times";
      }
    }
    for (const auto& [n, must] : expected) {
      if (must == 1 && survey.times.count(n) == 0) ADD_FAILURE() << "message " << n << " is missing";
    }
  }

  velmora::test::TempDir dir_;
  FixedPlatform platform_;
  int seconds_ = 0;
};

// A write that fails leaves nothing of its line: neither when the disk takes
// no byte of it nor when it takes only a part (the file size limit of the
// process cuts the write short as a full disk does, and the next write of
// the rest fails).
TEST_F(FaultTest, FailedWritesLeaveNoPartOfTheirLine) {
  const struct {
    const char* what;
    bool shortWrite;
  } cases[] = {{"disk full", false}, {"short write, then no room", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::TempDir dir;
    Start(dir.path());
    Log(0, 100);
    archive::WaitForArchiveThreads();  // the size limit below would cut their zips short too
    {
      ScopedOverride write(adapter::Os().fwrite, &NoSpaceWrite);
      rlimit saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      void (*savedHandler)(int) = SIG_DFL;
      if (c.shortWrite) {
        savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Room for a part of the next line only.
        const rlimit limit{std::filesystem::file_size(dir.File("velmora_sdk.log")) + 200, saved.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        g_faultsInjected += 10;  // each of the ten lines below meets the limit
      } else {
        g_fault = true;
      }
      for (int n = 100; n < 110; ++n) {
        LogCategory::GetInstance().LogPrint(PRIORITY_INFO, Message(n), "Run", "fault_test.cpp", n);
      }
      g_fault = false;
      if (c.shortWrite) {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedHandler);
      }
    }
    Log(110, 200);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    const Survey survey = Look(dir.path());
    EXPECT_GT(survey.rotations, 3);
    Expect(survey, {{0, 100}, {110, 200}}, {{100, 110}});
  }
}

// No archive run can start for a rotation: no thread, or no descriptor left
// for the run. The rotated file says so, as for any failed run, and stays.
int FailingStartThread(void (*body)(void*), void* argument, adapter::KovaThread** thread) {
  if (Faulty(EAGAIN)) return -1;
  return Real().startThread(body, argument, thread);
}
adapter::KovaFile* FailingDuplicate(adapter::KovaFile* file) {
  return Faulty(EMFILE) ? nullptr : Real().duplicate(file);
}

TEST_F(FaultTest, ARotationWhoseArchiveRunCannotStartSaysSo) {
  const struct {
    const char* what;
    bool noThread;
  } cases[] = {{"no thread", true}, {"no descriptor", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::TempDir dir;
    ScopedOverride start(adapter::Os().startThread, c.noThread ? &FailingStartThread : Real().startThread);
    ScopedOverride dup(adapter::Os().duplicate, c.noThread ? Real().duplicate : &FailingDuplicate);
    Start(dir.path());
    Log(0, 10);
    archive::WaitForArchiveThreads();
    g_fault = true;
    Log(10, 60);  // rotates
    g_fault = false;
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    int noted = 0;
    for (const auto& name : ListDir(dir.path())) {
      if (!EndsWith(name, "_old.log")) continue;
      const std::string text = velmora::test::ReadFile(dir.File(name));
      noted += EndsWith(text, "\nLigOneImpl : StartArchiveThread failed!\n");
    }
    EXPECT_GT(noted, 0);
    const Survey survey = Look(dir.path());
    EXPECT_EQ(survey.notes, noted);
    Expect(survey, {{0, 60}});
  }
}

// A process that ends (_exit) or is killed while its archive thread is about
// to make the zip of a rotation: the rotated file stays without its zip. The
// next start of the log archives it.
bool g_killInZipOpen = false;
zipFile EndingZipOpen(const void*, int, zipcharpc*, zlib_filefunc64_def*) {
  if (g_killInZipOpen) ::raise(SIGKILL);
  ::_exit(0);
}

TEST_F(FaultTest, ARotationItsProcessNeverArchivedIsArchivedAtTheNextStart) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "_exit");
    velmora::test::TempDir dir;
    g_killInZipOpen = killed;
    velmora::test::ChildProcess child([&] {
      // For the rest of the child's life: the first archive run ends it.
      archive::Zip().open.store(&EndingZipOpen);
      Start(dir.path());
      Log(0, 1000);
      archive::WaitForArchiveThreads();
      return 3;  // no rotation came
    });
    // Ended as it was made to (a sanitizer may change the code of an _exit
    // with threads still running, not how the process ended).
    child.Wait();
    EXPECT_EQ(child.KilledBy(), killed ? SIGKILL : 0);
    std::vector<std::string> left;
    for (const auto& name : ListDir(dir.path())) {
      EXPECT_FALSE(EndsWith(name, ".zip")) << name;
      if (EndsWith(name, "_old.log")) left.push_back(name);
    }
    ASSERT_FALSE(left.empty());

    Start(dir.path());
    Log(1000, 1001);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    for (const auto& name : left) {
      EXPECT_FALSE(velmora::test::FileExists(dir.File(name))) << name << " was not archived";
      EXPECT_TRUE(velmora::test::FileExists(dir.File(RotationOf(name) + ".zip"))) << name;
    }
    const Survey survey = Look(dir.path());
    EXPECT_EQ(survey.times.count(0), 1u) << "the first rotation's lines";
    EXPECT_EQ(survey.times.count(1000), 1u);
  }
}

// Rotations while the disk has no room for a new file's first bytes: a
// live file whose header cannot be written never appears under its name (so
// no file lacks its header, and no other writer can start it with a line of
// its own); once there is room again the file is made with its header in
// the next second.
TEST_F(FaultTest, AFileMadeWhileTheDiskIsFullStartsWithItsHeader) {
  Start();
  Log(0, 100);
  archive::WaitForArchiveThreads();
  {
    ScopedOverride write(adapter::Os().fwrite, &NoSpaceInNewFiles);
    g_fault = true;
    Log(100, 140);  // 20 KiB: at least one rotation meanwhile
    g_fault = false;
  }
  Log(140, 200);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  const Survey survey = Look();
  EXPECT_GT(survey.rotations, 3);
  Expect(survey, {{0, 100}, {140, 200}}, {{100, 140}});
}

// A directory that cannot be made sends the log to the fallback location;
// while that cannot be made either nothing is written anywhere, and once it
// can, the log goes on there, a second later at the latest.
TEST_F(FaultTest, RefusedDirectoryCreationLogsOnceTheFallbackCanBeMade) {
  // The fallback folder goes under this current directory.
  static std::string g_cwd;
  g_cwd = velmora::test::EnginePath(dir_.File("cwd"));
  std::filesystem::create_directory(dir_.File("cwd"));
  ScopedOverride cwd(
      adapter::Os().getcwd, +[](char* out, std::size_t size) {
        return std::snprintf(out, size, "%s", g_cwd.c_str()) < static_cast<int>(size) ? 0 : -1;
      });
  ScopedOverride mkdir(adapter::Os().mkdir, &RefusingMkdir);
  const std::string target = dir_.File("logs/today");

  g_fault = true;
  Start(target);
  Log(0, 40);
  EXPECT_FALSE(velmora::test::FileExists(dir_.File("logs")));
  EXPECT_TRUE(ListDir(dir_.File("cwd")).empty());
  g_fault = false;
  Log(40, 80);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  EXPECT_FALSE(velmora::test::FileExists(dir_.File("logs")));
  Expect(Look(dir_.File("cwd/Log")), {{40, 80}});

  // Set up again, the directory is made where it was asked for.
  Start(target);
  Log(80, 120);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  Expect(Look(target), {{80, 120}});
}

TEST_F(FaultTest, FailedOpensLoseOnlyTheirOwnMessages) {
  ScopedOverride open(adapter::Os().openAt, &FailingOpen);
  const struct {
    const char* what;
    int before;  // messages logged before the fault
  } cases[] = {{"at the first message", 0}, {"at the reopen after a rotation", 45}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::TempDir dir;
    Start(dir.path());
    Log(0, c.before);
    g_fault = true;
    Log(c.before, 100);  // for the second case the first of these rotates
    g_fault = false;
    Log(100, 200);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    Expect(Look(dir.path()), {{0, c.before}, {100, 200}}, {{c.before, 100}});
  }
}

TEST_F(FaultTest, FailedMovesKeepTheLiveFileUntilARotationSucceeds) {
  ScopedOverride rename(adapter::Os().renameAt, &FailingRename);
  Start();
  Log(0, 50);
  archive::WaitForArchiveThreads();
  const int rotations = Look().rotations;
  g_fault = true;
  Log(50, 150);
  g_fault = false;
  archive::WaitForArchiveThreads();
  EXPECT_EQ(Look().rotations, rotations);
  Log(150, 250);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  const Survey survey = Look();
  EXPECT_GT(survey.rotations, rotations + 1);
  Expect(survey, {{0, 250}});
}

// Pruning goes by what a listing shows: while listings fail nothing is
// pruned, and once they work again the next pruning removes every archive
// past the backup count, not just one.
TEST_F(FaultTest, FailedListingsOnlyPutOffPruning) {
  const struct {
    const char* what;
    bool listFails;
  } cases[] = {{"listing cannot be opened", true}, {"listing cannot be read", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::TempDir dir;
    ScopedOverride listAt(adapter::Os().listAt, c.listFails ? &FailingListAt : Real().listAt);
    ScopedOverride readdir(adapter::Os().readdir, c.listFails ? Real().readdir : &FailingReaddir);
    Start(dir.path(), 3);
    g_fault = true;
    Log(0, 200);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    // Nothing was pruned: every rotation is still there.
    const Survey during = Look(dir.path());
    EXPECT_GT(during.rotations, 3);
    Expect(during, {{0, 200}});

    g_fault = false;
    Start(dir.path(), 3);
    Log(200, 300);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    // Pruning is back: the backup count holds again.
    const Survey after = Look(dir.path());
    EXPECT_EQ(after.rotations, 3);
    Expect(after, {{200, 300}}, {{0, 200}});
  }
}

TEST_F(FaultTest, FailedArchivesKeepTheRotatedFile) {
  adapter::OsCalls& os = adapter::Os();
  archive::ZipOps& zip = archive::Zip();
  const struct {
    const char* what;
    decltype(zip.open.load()) open;
    decltype(zip.write.load()) write;
    decltype(zip.closeEntry.load()) closeEntry;
    decltype(zip.close.load()) close;
    decltype(os.fread.load()) fread;
  } cases[] = {
      {"archive cannot be created", &FailingZipOpen, &zipWriteInFileInZip, &zipCloseFileInZip, &zipClose, Real().read},
      {"entry cannot be written", &zipOpen2_64, &FailingZipWrite, &zipCloseFileInZip, &zipClose, Real().read},
      {"entry does not close", &zipOpen2_64, &zipWriteInFileInZip, &FailingZipCloseEntry, &zipClose, Real().read},
      {"archive does not close", &zipOpen2_64, &zipWriteInFileInZip, &zipCloseFileInZip, &FailingZipClose, Real().read},
      {"rotated file cannot be read", &zipOpen2_64, &zipWriteInFileInZip, &zipCloseFileInZip, &zipClose, &FailingRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::test::TempDir dir;
    ScopedOverride open(zip.open, c.open);
    ScopedOverride write(zip.write, c.write);
    ScopedOverride closeEntry(zip.closeEntry, c.closeEntry);
    ScopedOverride close(zip.close, c.close);
    ScopedOverride fread(os.fread, c.fread);
    Start(dir.path());
    g_fault = true;
    Log(0, 100);
    archive::WaitForArchiveThreads();
    g_fault = false;
    std::vector<std::string> kept;
    for (const auto& name : ListDir(dir.path())) {
      EXPECT_FALSE(EndsWith(name, ".zip")) << name;
      if (EndsWith(name, "_old.log")) kept.push_back(name);
    }
    EXPECT_GT(kept.size(), 1u);

    Log(100, 200);
    LogCategory::GetInstance().LogUnit();
    archive::WaitForArchiveThreads();
    int zips = 0;
    for (const auto& name : ListDir(dir.path())) zips += EndsWith(name, ".zip");
    EXPECT_GT(zips, 1);
    const Survey survey = Look(dir.path());
    EXPECT_GE(survey.notes, static_cast<int>(kept.size()));
    Expect(survey, {{0, 200}});
  }
}

// The disk fills up while archives are written: the archive's writes fail
// through the adapter, as a log file's would. No archive stays half made,
// every rotated file stays, and once there is room again the next
// rotations are archived.
TEST_F(FaultTest, AFullDiskWhileArchivingKeepsTheRotatedFiles) {
  ScopedOverride lower(adapter::Os().lowerThreadPriority, &MarkArchiveThread);
  ScopedOverride write(adapter::Os().fwrite, &NoSpaceOnArchiveThreads);
  Start();
  g_fault = true;
  Log(0, 100);
  archive::WaitForArchiveThreads();
  g_fault = false;
  int kept = 0;
  for (const auto& name : ListDir(dir_.path())) {
    EXPECT_FALSE(EndsWith(name, ".zip")) << name;
    kept += EndsWith(name, "_old.log");
  }
  EXPECT_GT(kept, 1);
  Log(100, 200);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  int zips = 0;
  for (const auto& name : ListDir(dir_.path())) zips += EndsWith(name, ".zip");
  EXPECT_GT(zips, 1);
  Expect(Look(), {{0, 200}});
}

// What a process killed in the middle of a line leaves: the next run ends
// that line before its header, so only the cut-off line is broken.
TEST_F(FaultTest, NextRunAfterALineCutOffStartsOnALineOfItsOwn) {
  LeaveALineCutOff(kCutOffLine);
  ++g_faultsInjected;
  Start();
  Log(0, 10);
  LogCategory::GetInstance().LogUnit();
  const std::string text = velmora::test::ReadFile(dir_.File("velmora_sdk.log"));
  int messages = 0;
  const TextReport report = ScanText(text, [&messages](const LogLine&) { ++messages; });
  EXPECT_EQ(report.headers, 2);
  EXPECT_EQ(messages, 10);
  ASSERT_EQ(report.brokenLines.size(), 1u);
  EXPECT_EQ(report.brokenLines[0].second, kCutOffLine);
}

// The end of a file that another process is appending to at this moment
// may show a write not yet complete (the kernel grows the file page by page).
// Here the end is inside a line when the next run opens the file, and the
// line is completed during the pause in which the run looks again: the run
// adds no line end of its own, so no empty line appears.
std::string g_completedFile;
void CompleteTheLineOnce(int /*milliseconds*/) {
  if (g_completedFile.empty()) return;
  std::FILE* file = std::fopen(g_completedFile.c_str(), "ab");
  if (file != nullptr) {
    std::fputs("]\r\n", file);
    std::fclose(file);
  }
  g_completedFile.clear();
}

TEST_F(FaultTest, AnEndStillBeingWrittenGetsNoLineEndOfItsOwn) {
  LeaveALineCutOff(kCutOffLine);
  g_completedFile = dir_.File("velmora_sdk.log");
  adapter::ScopedOverride sleep(adapter::Os().sleepMilliseconds, &CompleteTheLineOnce);
  Start();
  Log(0, 10);
  LogCategory::GetInstance().LogUnit();
  EXPECT_TRUE(g_completedFile.empty()) << "the run did not look again";
  const std::string text = velmora::test::ReadFile(dir_.File("velmora_sdk.log"));
  int messages = 0;
  const TextReport report = ScanText(text, [&messages](const LogLine&) { ++messages; });
  EXPECT_EQ(report.headers, 2);
  EXPECT_EQ(messages, 11);
  EXPECT_TRUE(report.brokenLines.empty()) << report.brokenLines[0].second;
}

// Holds the archive thread in its first zip write until released.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
bool g_gateOpen = true;
bool g_writeHeld = false;

int GatedZipWrite(zipFile zip, const void* data, unsigned size) {
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_writeHeld = true;
    g_gateChanged.notify_all();
    g_gateChanged.wait(lock, [] { return g_gateOpen; });
  }
  return zipWriteInFileInZip(zip, data, size);
}

TEST_F(FaultTest, RotatedFileRemovedDuringCompressionSurvivesInItsArchive) {
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = false;
    g_writeHeld = false;
  }
  ScopedOverride write(archive::Zip().write, &GatedZipWrite);
  Start();
  std::string rotated;
  for (int n = 0; rotated.empty(); ++n) {
    Log(n, n + 1);
    for (const auto& name : ListDir(dir_.path())) {
      if (EndsWith(name, "_old.log")) rotated = name;
    }
  }
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateChanged.wait(lock, [] { return g_writeHeld; });
  }
  // The rotated file is being read; someone else removes it now.
  ASSERT_TRUE(std::filesystem::remove(dir_.File(rotated)));
  ++g_faultsInjected;
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
    g_gateChanged.notify_all();
  }
  archive::WaitForArchiveThreads();
  Log(1000, 1010);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();

  const std::string zip = RotationOf(rotated) + ".zip";
  EXPECT_TRUE(velmora::test::FileExists(dir_.File(zip))) << zip;
  const Survey survey = Look();
  int firstFile = 0;
  while (survey.times.count(firstFile) != 0) ++firstFile;
  EXPECT_GT(firstFile, 20) << "the messages of the removed file are lost";
  Expect(survey, {{1000, 1010}}, {{0, 1000}});
}

// A gate for the archive threads: every thread waits before its zip exists
// until the gate opens.
struct HeldThread {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> waitingToCreate;  // zips whose threads wait at the gate
  bool releaseCreate = false;
};
HeldThread* g_held = nullptr;

zipFile HeldZipOpen(const void* path, int append, zipcharpc* comment, zlib_filefunc64_def* functions) {
  {
    std::unique_lock<std::mutex> lock(g_held->mutex);
    g_held->waitingToCreate.emplace_back(static_cast<const char*>(path));
    g_held->changed.notify_all();
    g_held->changed.wait(lock, [] { return g_held->releaseCreate; });
  }
  return zipOpen2_64(path, append, comment, functions);
}

// The names of the files created exclusively (zips, new live files).
std::mutex g_createdMutex;
std::set<std::string> g_created;
adapter::KovaFile* RecordingOpen(adapter::KovaDirFd* dir, const char* name, adapter::OpenHow how, unsigned mode) {
  adapter::KovaFile* file = Real().openAt(dir, name, how, mode);
  if (file != nullptr && how == adapter::OpenHow::kCreateExclusive) {
    std::lock_guard<std::mutex> lock(g_createdMutex);
    g_created.insert(name);
  }
  return file;
}

// Pruning may remove a rotated file whose archive thread has not yet made its
// zip. That thread must make none afterwards: the zip would be an archive
// too many, and the next pruning would remove it in place of a real one.
TEST_F(FaultTest, PruningOvertakingAnArchiveThreadKeepsTheBackupCount) {
  HeldThread held;
  g_held = &held;
  ScopedOverride create(archive::Zip().open, &HeldZipOpen);
  ScopedOverride open(adapter::Os().openAt, &RecordingOpen);
  // Logs until `count` more rotations have shown up in the directory.
  std::set<std::string> seen;
  int n = 0;
  auto logRotations = [&](int count) {
    for (const std::size_t goal = seen.size() + static_cast<std::size_t>(count); seen.size() < goal; ++n) {
      ASSERT_LT(n, 5000);
      Log(n, n + 1);
      for (const auto& name : ListDir(dir_.path())) {
        if (EndsWith(name, "_old.log") || EndsWith(name, ".zip")) seen.insert(RotationOf(name));
      }
    }
  };
  const auto archives = [this] {
    std::vector<std::string> found;
    for (const auto& name : ListDir(dir_.path())) {
      if (EndsWith(name, "_old.log") || EndsWith(name, ".zip")) found.push_back(name);
    }
    return found;
  };
  Start(dir_.path(), 2);
  logRotations(1);
  const std::string first = *seen.begin();
  // Waits until `count` archive threads have come to their zip.
  const auto waitForThreads = [&held](std::size_t count) {
    std::unique_lock<std::mutex> lock(held.mutex);
    held.changed.wait(lock, [&held, count] { return held.waitingToCreate.size() >= count; });
  };
  waitForThreads(1);
  // Two more rotations: the second of them prunes the first rotation's file,
  // whose thread still waits before its zip.
  logRotations(2);
  waitForThreads(3);
  EXPECT_FALSE(velmora::test::FileExists(dir_.File(first + "_old.log")));
  EXPECT_EQ(archives().size(), 2u) << ::testing::PrintToString(archives());
  {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.releaseCreate = true;
    held.changed.notify_all();
  }
  archive::WaitForArchiveThreads();
  {
    std::lock_guard<std::mutex> lock(g_createdMutex);
    EXPECT_EQ(g_created.count(first + ".zip"), 0u) << "the pruned rotation's zip was made";
  }
  // The next rotation prunes a real archive, and two remain.
  logRotations(1);
  LogCategory::GetInstance().LogUnit();
  archive::WaitForArchiveThreads();
  g_held = nullptr;
  EXPECT_EQ(archives().size(), 2u) << ::testing::PrintToString(archives());
  EXPECT_TRUE(Look().problems.empty());
}

}  // namespace
}  // namespace velmora::reliability
