// SPDX-License-Identifier: MIT
// Initialises the logger in a directory (default ./logs), writes on both
// channels with both APIs at every level, and prints the files it wrote.
//
//   velmora_demo [DIR]

#include <cstdio>
#include <filesystem>
#include <string>

#include "velmora/convert.h"
#include "velmora/logger.h"

using Velmora::Logger::LOG_TYPE_API;
using Velmora::Logger::LOG_TYPE_SDK;
using Velmora::Logger::LogCategory;
using Velmora::Logger::PriorityLevel;

int main(int argc, char** argv) {
  const std::string directory = argc > 1 ? argv[1] : "./logs";
  // With an error code passed in, the filesystem calls report failure through it instead of
  // throwing; the code is never tested, so the program carries on either way.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // Normalising works on the text alone: with /home/u as the current directory, "./logs" becomes
  // "/home/u/logs".
  const std::string absolute = std::filesystem::absolute(directory, ec).lexically_normal().string();

  LogCategory& log = LogCategory::GetInstance();
  // 5 MiB per file, one archive kept, every level up to debug written.
  log.LogInit(absolute, 5120, 1, Velmora::Logger::PRIORITY_DEBUG);

  // The threshold set above is 3, so levels 0 to 3 pass, while fatal, with value 4, is dropped on
  // both channels.
  const struct {
    PriorityLevel level;
    const char* name;
  } levels[] = {
      {Velmora::Logger::PRIORITY_ERROR, "error"},
      {Velmora::Logger::PRIORITY_WARN, "warn"},
      {Velmora::Logger::PRIORITY_INFO, "info"},
      {Velmora::Logger::PRIORITY_DEBUG, "debug"},
      {Velmora::Logger::PRIORITY_FATAL, "fatal (has no level name, never written)"},
  };
  for (const auto& l : levels) {
    log.LogPrint(l.level, std::string("LogPrint at ") + l.name, __func__, __FILE__, __LINE__);
    log.LogPrintApi(l.level, std::string("LogPrintApi at ") + l.name, __func__, __FILE__, __LINE__);
  }

  const std::string peer = Velmora::Util::Convert::ipv4_print_mask("192.168.1.10");
  VELMORA_ERROR << "stream statement, error, peer " << peer;
  VELMORA_WARN << "stream statement, warn, " << 3 << " retries";
  // Prints 0xbeef. std::hex lasts for this statement only, since each statement formats through a
  // stream of its own.
  VELMORA_INFO << "stream statement, info, 0x" << std::hex << 48879;
  VELMORA_DEBUG << "stream statement, debug";
  VELMORA_API_ERROR << "api stream statement, error";
  VELMORA_API_WARN << "api stream statement, warn";
  VELMORA_API_INFO << "api stream statement, info";
  // The returned record is a temporary, so its message is written at the semicolon, while the
  // channels are still open.
  log.InfoStream(__func__, __FILE__, __LINE__, LOG_TYPE_API) << "factory on the api channel";
  log.DebugStream(__func__, __FILE__, __LINE__, LOG_TYPE_SDK) << "factory on the sdk channel";

  log.LogUnit();

  for (const char* name : {"velmora_sdk.log", "velmora_api.log"}) {
    const std::filesystem::path file = std::filesystem::path(absolute) / name;
    // Only path and size are printed. If the size cannot be read, file_size returns the largest
    // uintmax_t value.
    std::printf("%s (%ju bytes)\n", file.string().c_str(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(file, ec)));
  }
  return 0;
}
