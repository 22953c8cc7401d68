// SPDX-License-Identifier: MIT
// The fixture of the run-time settings tests: the process's one logger in a
// directory of the test's own, a settings file written the way tools replace
// one, and the library's own lines read back from the sdk log.

#ifndef VELMORA_TESTS_LOGGER_SETTINGS_FIXTURE_H
#define VELMORA_TESTS_LOGGER_SETTINGS_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/log_one_impl.h"
#include "engine/registry.h"
#include "support/log_line.h"
#include "support/temp_dir.h"
#include "velmora/logger.h"

namespace Velmora::Logger::test {

using velmora::engine::LogOneImpl;
using velmora::test::LogLine;
using velmora::test::ParseLog;
using velmora::test::ReadFile;
using velmora::test::TempDir;

inline LogCategory& Log() { return LogCategory::GetInstance(); }

inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // A new file each time (written aside, then renamed over the old one), as
  // editors and configuration tools replace a file.
  const std::string aside = path + ".new";
  {
    std::ofstream out(aside, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chmod(aside.c_str(), mode), 0);
  ASSERT_EQ(std::rename(aside.c_str(), path.c_str()), 0);
}

// The threshold the channel's writer has, and what it holds besides.
struct Writer {
  std::int32_t threshold, maxSize, keep, rotateInterval, rotateAt;
  std::int64_t maxAge;
};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELMORA_LOG");
    Log().LogInit(logs_.path(), 0, 0, PRIORITY_INFO);
  }
  void TearDown() override {
    Log().SetDurability(Durability::kernel);
    Log().Configure("");
    Log().UseSettingsFile("");
    ::unsetenv("VELMORA_LOG");
    Log().UseEnvironment();
    Log().LogUnit();
  }

  static Writer Of(const std::string& dir, const char* fileName) {
    std::int32_t handle = -1;
    auto* writer = dynamic_cast<LogOneImpl*>(
        velmora::engine::LogOneRegistry::Get().FindByName((dir + "\\" + fileName).c_str(), &handle));
    if (writer == nullptr) return {};
    return {writer->LevelThreshold(), writer->MaxFileSize(), writer->BackupCount(),
            writer->RotateInterval(), writer->RotateAt(),    writer->MaxAgeMinutes()};
  }
  Writer Sdk() const { return Of(logs_.path(), "velmora_sdk.log"); }
  Writer Api() const { return Of(logs_.path(), "velmora_api.log"); }
  std::string SdkPath() const { return logs_.File("velmora_sdk.log"); }

  // The library's own lines in the sdk log, "LEVEL text".
  std::vector<std::string> Notes() const {
    std::vector<std::string> notes;
    for (const LogLine& line : ParseLog(ReadFile(SdkPath()))) {
      if (!line.header && line.function == "LogSettings") notes.push_back(line.level + " " + line.message);
    }
    return notes;
  }

  static void Print(PriorityLevel level, const std::string& text) { Log().LogPrint(level, text, "Run", "main.cpp", 1); }

  TempDir logs_;
  TempDir conf_;
};

}  // namespace Velmora::Logger::test

#endif
