// SPDX-License-Identifier: MIT
// Run-time settings through the public calls: the order of the sources, a
// key left out again, texts refused whole, a followed file changed while the
// program runs, bad lines, files that cannot be trusted, the environment.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "settings_fixture.h"
#include "support/second_account.h"
#include "time_support.h"

namespace Velmora::Logger::test {
namespace {

TEST_F(SettingsTest, LaterSourcesOverrideEarlierOnesKeyByKey) {
  const struct {
    const char* configured;
    const char* file;
    const char* environment;
    std::int32_t sdk, api;  // the thresholds in force
    Durability program;     // what the program gave SetDurability
    Durability inForce;     // what GetDurability gives
  } cases[] = {
      {"", "", "", PRIORITY_INFO, PRIORITY_INFO, Durability::kernel, Durability::kernel},
      {"level=debug", "", "", PRIORITY_DEBUG, PRIORITY_DEBUG, Durability::kernel, Durability::kernel},
      {"level=debug", "level = warn", "", PRIORITY_WARN, PRIORITY_WARN, Durability::kernel, Durability::kernel},
      {"level=debug", "level = warn", "level=error", PRIORITY_ERROR, PRIORITY_ERROR, Durability::kernel,
       Durability::kernel},
      // A channel key wins over the plain key of a later source.
      {"sdk.level=debug", "level = warn", "", PRIORITY_DEBUG, PRIORITY_WARN, Durability::kernel, Durability::kernel},
      {"", "api.level = off", "sdk.level=debug", PRIORITY_DEBUG, -1, Durability::kernel, Durability::kernel},
      {"level=0", "sdk.level = 4294967295", "", -1, PRIORITY_ERROR, Durability::kernel, Durability::kernel},
      // The durability: the program's value beneath the three sources.
      {"", "", "", PRIORITY_INFO, PRIORITY_INFO, Durability::disk, Durability::disk},
      {"durability=disk", "", "", PRIORITY_INFO, PRIORITY_INFO, Durability::kernel, Durability::disk},
      {"durability=kernel", "", "", PRIORITY_INFO, PRIORITY_INFO, Durability::disk, Durability::kernel},
      {"durability=disk", "durability = kernel", "", PRIORITY_INFO, PRIORITY_INFO, Durability::kernel,
       Durability::kernel},
      {"durability=kernel", "durability = disk", "durability=kernel", PRIORITY_INFO, PRIORITY_INFO, Durability::disk,
       Durability::kernel},
      {"", "durability = kernel", "durability=disk", PRIORITY_INFO, PRIORITY_INFO, Durability::kernel,
       Durability::disk},
      // A key a later source does not give keeps the earlier source's value.
      {"durability=disk", "level = warn", "keep=2", PRIORITY_WARN, PRIORITY_WARN, Durability::kernel, Durability::disk},
  };
  const std::string file = conf_.File("log.conf");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " | " + c.file + " | " + c.environment);
    Log().SetDurability(c.program);
    Log().Configure(c.configured);
    WriteText(file, c.file);
    EXPECT_TRUE(Log().UseSettingsFile(file));
    ::setenv("VELMORA_LOG", c.environment, 1);
    EXPECT_TRUE(Log().UseEnvironment());
    EXPECT_EQ(Sdk().threshold, c.sdk);
    EXPECT_EQ(Api().threshold, c.api);
    EXPECT_EQ(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK), c.sdk >= PRIORITY_DEBUG);
    EXPECT_EQ(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_API), c.api >= PRIORITY_ERROR);
    EXPECT_EQ(Log().GetDurability(), c.inForce);
  }
}

TEST_F(SettingsTest, AKeyNoSourceGivesHasLogInitsValue) {
  Log().LogInit(logs_.path(), 100, 3, PRIORITY_INFO);
  Log().Configure("max_kb=10; api.keep=7; sdk.level=debug; rotate=daily@02:30; max_age=7d; durability=disk");
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Writer sdk = Sdk();
  EXPECT_EQ(sdk.threshold, PRIORITY_DEBUG);
  EXPECT_EQ(sdk.maxSize, 10 * 1024);
  EXPECT_EQ(sdk.keep, 3);
  EXPECT_EQ(Api().keep, 7);
  EXPECT_EQ(sdk.rotateInterval, 24 * 60);
  EXPECT_EQ(sdk.rotateAt, 150);
  EXPECT_EQ(sdk.maxAge, 7 * 24 * 60);

  // LogInit again: its values stay beneath the settings.
  Log().LogInit(logs_.path(), 200, 0, PRIORITY_WARN);
  EXPECT_EQ(Sdk().maxSize, 10 * 1024);
  EXPECT_EQ(Sdk().threshold, PRIORITY_DEBUG);
  EXPECT_EQ(Api().threshold, PRIORITY_WARN);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);

  Log().Configure("");
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);
  sdk = Sdk();
  EXPECT_EQ(sdk.threshold, PRIORITY_WARN);
  EXPECT_EQ(sdk.maxSize, 200 * 1024);
  EXPECT_EQ(sdk.keep, 3);
  EXPECT_EQ(Api().keep, 3);
  EXPECT_EQ(sdk.rotateInterval, 0);
  EXPECT_EQ(sdk.maxAge, 0);

  // Another directory is a new writer: the defaults again, under LogInit's.
  TempDir other;
  Log().Configure("keep=5");
  Log().LogInit(other.path(), 0, 0, PRIORITY_INFO);
  EXPECT_EQ(Of(other.path(), "velmora_sdk.log").maxSize, LogOneImpl::kDefaultMaxFileSize);
  EXPECT_EQ(Of(other.path(), "velmora_sdk.log").keep, 5);
  Log().Configure("");
  EXPECT_EQ(Of(other.path(), "velmora_api.log").keep, 1);

  // Each change is one line of the sdk log, written whatever the threshold.
  Log().LogInit(logs_.path(), 0, 0, PRIORITY_ERROR);
  Log().Configure("api.level=debug");
  const std::vector<std::string> notes = Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(), "INFO settings changed by Configure: api.level: unset -> debug");
}

// The time trigger given as a setting reaches the writer: the first line
// after local midnight goes into a new file.
TEST_F(SettingsTest, ADailyRotationSetByConfigureRotatesAtMidnight) {
  namespace clock = velmora::archive::test;
  clock::TestClock testClock(clock::kBerlin);
  clock::TestClock::Set(clock::Utc(2027, 1, 4, 22, 59, 58));  // 23:59:58 in Berlin
  TempDir logs;
  Log().LogInit(logs.path(), 0, 0, PRIORITY_INFO);
  Log().Configure("rotate=daily");
  Print(PRIORITY_INFO, "before midnight");
  clock::TestClock::Set(clock::Utc(2027, 1, 4, 23, 0, 1));
  Print(PRIORITY_INFO, "after midnight");
  Log().LogUnit();
  velmora::archive::WaitForArchiveThreads();
  EXPECT_EQ(clock::Rotations(logs.path(), "velmora_sdk.log"), std::vector<std::string>{"velmora_sdk_20270105000001"});
  std::vector<std::string> live;
  for (const clock::Message& m : clock::MessagesOf(ReadFile(logs.File("velmora_sdk.log")))) {
    if (m.text.rfind("settings changed", 0) != 0) live.push_back(m.text);
  }
  EXPECT_EQ(live, std::vector<std::string>{"after midnight"});
}

TEST_F(SettingsTest, ConfigureRefusesABadTextWhole) {
  Log().Configure("keep=4; durability=disk");
  const char* bad[] = {"level=debug;max_kb=abc",
                       "level=debug;colour=red",
                       "level",
                       "rotate=every 7m",
                       "keep=4;keep=5",
                       "durability=kernel;durability=full",
                       "level=debug;durability=Disk",
                       "sdk.durability=kernel"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Log().Configure(text), std::invalid_argument);
    EXPECT_EQ(Sdk().threshold, PRIORITY_INFO);
    EXPECT_EQ(Sdk().keep, 4);
    EXPECT_EQ(Log().GetDurability(), Durability::disk);
  }
  try {
    Log().Configure("level=debug; max_kb=abc");
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("max_kb=abc"), std::string::npos) << e.what();
  }
}

// SetDurability changes the program's value, which lies beneath the settings
// as LogInit's values do: a value a source gives stays in force, and the
// program's comes back once no source gives the key. The durability is the
// process's, in force also while no channel is open.
TEST_F(SettingsTest, SetDurabilityChangesTheValueBeneathTheSettings) {
  Log().SetDurability(Durability::disk);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().Configure("durability=kernel");
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);
  Log().SetDurability(Durability::disk);
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);
  Log().SetDurability(static_cast<Durability>(7));  // no durability: changes nothing
  Log().Configure("");
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().SetDurability(Durability::kernel);
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);

  Log().LogUnit();
  Log().Configure("durability=disk");
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().LogInit(logs_.path(), 0, 0, PRIORITY_INFO);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().LogUnit();
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().LogInit(logs_.path(), 0, 0, PRIORITY_INFO);

  // The lines name what the settings changed; SetDurability writes none.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "INFO settings changed by Configure: durability: unset -> kernel",
                         "INFO settings changed by Configure: durability: kernel -> unset",
                         "INFO settings changed by Configure: durability: unset -> disk",
                     }));
}

TEST_F(SettingsTest, SettingsGivenBeforeLogInitApplyToItsChannels) {
  Log().LogUnit();
  Log().Configure("api.level=debug");
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_ERROR, LOG_TYPE_API));
  Log().LogInit(logs_.path(), 0, 0, PRIORITY_WARN);
  EXPECT_TRUE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_API));
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_INFO, LOG_TYPE_SDK));
  EXPECT_EQ(Notes(), std::vector<std::string>{"INFO settings changed by Configure: api.level: unset -> debug"});
}

TEST_F(SettingsTest, AFollowedFileIsReadAgainWhenItChanges) {
  const std::string file = conf_.File("log.conf");
  WriteText(file, "# support case 4711\nsdk.level = info\n");
  ASSERT_TRUE(Log().UseSettingsFile(file));
  WriteText(file, "sdk.level = debug   # for an hour\r\nmax_kb = 64\ndurability = disk\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK) && std::chrono::steady_clock::now() < until) {
    Print(PRIORITY_INFO, "tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK));
  EXPECT_EQ(Sdk().maxSize, 64 * 1024);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  EXPECT_EQ(Notes().back(), "INFO settings changed by settings file " + file +
                                ": sdk.level: info -> debug, sdk.max_kb: unset -> 64, " +
                                "api.max_kb: unset -> 64, durability: unset -> disk");

  // Bad lines keep what the file gave before for their key, and are named
  // once for this version of the file, however long it stays.
  WriteText(file, "sdk.level = loud\nmax_kb = 32\nkeep = 0\ndurability = always\n");
  for (int i = 0; i < 150 && Sdk().maxSize != 32 * 1024; ++i) {
    Print(PRIORITY_INFO, "tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 60; ++i) {
    Print(PRIORITY_INFO, "tick");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Sdk().maxSize, 32 * 1024);
  EXPECT_EQ(Sdk().threshold, PRIORITY_DEBUG);
  EXPECT_EQ(Sdk().keep, 1);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  int warnings = 0;
  for (const std::string& note : Notes()) warnings += note.rfind("WARN ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(warnings, 3);
  const std::vector<std::string> notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "WARN settings file " + file +
                          ": line 1: sdk.level: 'loud' is not error, warn, info, debug, off or a 32-bit number; the "
                          "value it gave before stays"),
            notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "WARN settings file " + file +
                          ": line 4: durability: 'always' is not kernel or disk; the value it gave before stays"),
            notes.end());

  // Asked to read it again at once, the same: the bad lines keep what the
  // file gave before.
  EXPECT_TRUE(Log().UseSettingsFile(file));
  EXPECT_EQ(Sdk().threshold, PRIORITY_DEBUG);
  EXPECT_EQ(Sdk().maxSize, 32 * 1024);
  EXPECT_EQ(Log().GetDurability(), Durability::disk);

  // A file that goes keeps what it gave, also when it is asked for again;
  // "" stops following and drops it.
  ASSERT_EQ(std::remove(file.c_str()), 0);
  EXPECT_FALSE(Log().UseSettingsFile(file));
  EXPECT_FALSE(Log().UseSettingsFile(file));
  Log().LogInit(logs_.path(), 0, 0, PRIORITY_INFO);
  EXPECT_EQ(Sdk().threshold, PRIORITY_DEBUG);
  EXPECT_EQ(Notes().back(), "WARN settings file " + file + ": not found; the settings it gave before stay");
  EXPECT_EQ(Log().GetDurability(), Durability::disk);
  Log().UseSettingsFile("");
  EXPECT_EQ(Sdk().threshold, PRIORITY_INFO);
  EXPECT_EQ(Sdk().maxSize, LogOneImpl::kDefaultMaxFileSize);
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);
}

TEST_F(SettingsTest, EnvironmentIsReadOnlyWhenAsked) {
  ::setenv("VELMORA_LOG", "sdk.level=debug; colour=red; durability=sync", 1);
  Print(PRIORITY_INFO, "before");
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK));
  EXPECT_TRUE(Log().UseEnvironment());
  EXPECT_TRUE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK));
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "WARN settings in VELMORA_LOG: 'colour=red': unknown key; left out",
                         "WARN settings in VELMORA_LOG: 'durability=sync': 'sync' is not kernel or disk; left out",
                         "INFO settings changed by settings in VELMORA_LOG: sdk.level: unset -> debug",
                     }));
  EXPECT_EQ(Log().GetDurability(), Durability::kernel);
  ::unsetenv("VELMORA_LOG");
  EXPECT_FALSE(Log().UseEnvironment());
  EXPECT_FALSE(Log().IsEnabled(PRIORITY_DEBUG, LOG_TYPE_SDK));
}

// A set-user-id program reads no settings from its environment: whoever
// starts it must not steer the log of the account it runs as.
TEST_F(SettingsTest, SetUserIdProgramsReadNoEnvironment) {
  velmora::test::SecondAccount other;
  if (!other.ok()) GTEST_SKIP() << other.reason();
  TempDir place;
  ASSERT_EQ(::chmod(place.path().c_str(), 01777), 0);
  const std::string child = place.File("child");
  {
    std::ifstream in(VELMORA_SETTINGS_ENV_CHILD, std::ios::binary);
    std::ofstream out(child, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chown(child.c_str(), other.uid(), other.gid()), 0);
  const auto run = [&](mode_t mode) {
    EXPECT_EQ(::chmod(child.c_str(), mode), 0);
    const std::string command = "VELMORA_LOG='sdk.level=debug' '" + child + "' '" + place.path() + "'";
    std::string printed;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[64];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) printed += buffer;
      EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return printed;
  };
  EXPECT_EQ(run(0755), "1 1\n");
  EXPECT_EQ(run(04755), "0 0\n");
}

// Someone who may write into the directory a settings file is read from,
// but is not the process's user, must not be able to change the log: a file
// counts only when it is regular, not reached through a link, owned by the
// process's user or root, and writable by nobody else.
TEST_F(SettingsTest, FilesThatCannotBeTrustedAreIgnored) {
  const std::string trusted = conf_.File("trusted.conf");
  WriteText(trusted, "level = debug\n");
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string reason;
  } cases[] = {
      {"group-writable", [](const std::string& p) { WriteText(p, "level = debug\n", 0664); },
       "others than its owner may write it (mode 0664)"},
      {"world-writable", [](const std::string& p) { WriteText(p, "level = debug\n", 0606); },
       "others than its owner may write it (mode 0606)"},
      {"symlink", [&trusted](const std::string& p) { ASSERT_EQ(::symlink(trusted.c_str(), p.c_str()), 0); },
       "it is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = conf_.File(c.name);
    c.make(path);
    EXPECT_FALSE(Log().UseSettingsFile(path));
    EXPECT_EQ(Sdk().threshold, PRIORITY_INFO);
    EXPECT_EQ(Notes().back(),
              "WARN settings file " + path + ": ignored, " + c.reason + "; the settings it gave before stay");
  }

  // Another account's file in a directory anyone may write.
  velmora::test::SecondAccount other;
  if (!other.ok()) GTEST_SKIP() << other.reason();
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  const std::string planted = shared.File("log.conf");
  ASSERT_TRUE(other.Run([&planted] {
    std::ofstream(planted) << "level = off\n";
    return ::chmod(planted.c_str(), 0644) == 0;
  }));
  EXPECT_FALSE(Log().UseSettingsFile(planted));
  EXPECT_EQ(Sdk().threshold, PRIORITY_INFO);
  EXPECT_EQ(Notes().back(), "WARN settings file " + planted + ": ignored, it is owned by user " +
                                std::to_string(other.uid()) + ", neither this process's user (" +
                                std::to_string(::geteuid()) + ") nor root; the settings it gave before stay");
  // Nor can a trusted file be swapped for theirs while it is followed.
  const std::string followed = shared.File("followed.conf");
  WriteText(followed, "level = warn\n");
  ASSERT_TRUE(Log().UseSettingsFile(followed));
  ASSERT_TRUE(other.Run([&followed] {
    const std::string theirs = followed + ".theirs";
    std::ofstream(theirs) << "level = off\n";
    return std::rename(theirs.c_str(), followed.c_str()) != 0;  // the sticky bit keeps root's name
  }));
  EXPECT_EQ(Sdk().threshold, PRIORITY_WARN);
}

}  // namespace
}  // namespace Velmora::Logger::test
