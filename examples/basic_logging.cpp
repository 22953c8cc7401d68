// SPDX-License-Identifier: MIT
// The logger's life in one program: LogInit, messages on both channels at
// each level, the level threshold, and LogUnit.
//
//   velmora_basic_example [DIR]      (default ./logs)
//
// Writes DIR/velmora_sdk.log and DIR/velmora_api.log and prints them.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "velmora/logger.h"

namespace {

void PrintFile(const std::filesystem::path& path) {
  std::cout << "---- " << path.string() << '\n';
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // Lines end in CR LF; getline leaves the CR, which is dropped here.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 160) line = line.substr(0, 120) + "... (" + std::to_string(line.size()) + " bytes)";
    std::cout << line << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace Logger = Velmora::Logger;
  const std::filesystem::path directory = std::filesystem::absolute(argc > 1 ? argv[1] : "logs");

  Logger::LogCategory& log = Logger::LogCategory::GetInstance();
  // Files of at most 1 MiB, 2 archives kept per file, levels up to info
  // written (debug messages are dropped). Missing directories are created.
  log.LogInit(directory.string(), 1024, 2, Logger::PRIORITY_INFO);

  // LogPrint writes to velmora_sdk.log, LogPrintApi to velmora_api.log. The
  // last three arguments name the caller; the line shows the file name only.
  log.LogPrint(Logger::PRIORITY_INFO, "service starting", __func__, __FILE__, __LINE__);
  log.LogPrint(Logger::PRIORITY_WARN, "no settings file, using defaults", __func__, __FILE__, __LINE__);
  log.LogPrint(Logger::PRIORITY_ERROR, "cannot reach the database", __func__, __FILE__, __LINE__);
  log.LogPrint(Logger::PRIORITY_DEBUG, "dropped: debug is above the threshold", __func__, __FILE__, __LINE__);
  log.LogPrintApi(Logger::PRIORITY_INFO, "GET /status 200", "HandleStatus", "http/status.cpp", 42);
  // The macros fill in the caller themselves, and a message above the
  // threshold is not even evaluated.
  VELMORA_LOG(Logger::PRIORITY_INFO, "service ready");
  VELMORA_API_LOG(Logger::PRIORITY_INFO, std::string("GET /health ") + "200");
  VELMORA_LOG(Logger::PRIORITY_DEBUG, std::string(100000, 'x'));  // no string is built

  // Calling LogInit again with the same directory changes the limits of the
  // open channels: now debug messages are written too.
  log.LogInit(directory.string(), 1024, 2, Logger::PRIORITY_DEBUG);
  log.LogPrint(Logger::PRIORITY_DEBUG, "written: the threshold is now debug", __func__, __FILE__, __LINE__);

  // A message longer than 3000 bytes is split into lines of 3000 bytes.
  log.LogPrint(Logger::PRIORITY_INFO, std::string(3500, '#'), __func__, __FILE__, __LINE__);

  log.LogUnit();
  // After LogUnit messages are dropped until the next LogInit.
  log.LogPrint(Logger::PRIORITY_ERROR, "dropped: no channel open", __func__, __FILE__, __LINE__);

  PrintFile(directory / "velmora_sdk.log");
  PrintFile(directory / "velmora_api.log");
  return 0;
}
