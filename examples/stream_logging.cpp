// SPDX-License-Identifier: MIT
// Stream statements: the VELMORA_* macros, the factories behind them, and
// what a statement writes.
//
//   velmora_stream_example [DIR]     (default ./logs)
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "velmora/convert.h"
#include "velmora/logger.h"

int main(int argc, char** argv) {
  namespace Logger = Velmora::Logger;
  const std::filesystem::path directory = std::filesystem::absolute(argc > 1 ? argv[1] : "logs");
  Logger::LogCategory& log = Logger::LogCategory::GetInstance();
  log.LogInit(directory.string(), 5120, 1, Logger::PRIORITY_DEBUG);

  // Each statement collects what is inserted and writes it as one message
  // when the statement ends, with the caller's function, file and line. A
  // statement above the threshold evaluates nothing that follows the macro.
  const std::vector<int> ports = {8080, 8443};
  VELMORA_INFO << "listening on " << ports.size() << " ports: " << ports[0] << ", " << ports[1];
  VELMORA_WARN << "disk at " << std::fixed << std::setprecision(1) << 91.27 << "%";
  VELMORA_ERROR << "peer " << Velmora::Util::Convert::ipv4_print_mask("10.1.2.3") << " closed the connection";
  VELMORA_DEBUG << "flags 0x" << std::hex << std::setw(4) << std::setfill('0') << 0x2a << std::dec << ", ready "
                << std::boolalpha << true;

  // The api channel, velmora_api.log.
  VELMORA_API_INFO << "call Open(\"cam-1\") -> " << 0;
  VELMORA_API_DEBUG << "call Open: handle " << 17;
  VELMORA_API_WARN << "call Read took " << 250 << " ms";
  VELMORA_API_ERROR << "call Close failed: " << -7;

  // Rate-limited statements, each counting its own passes: of these 250, the
  // first writes passes 1, 101 and 201 (the last two ending in
  // " (99 skipped)"), the second passes 1 and 2, the third one pass a second,
  // here only the first.
  for (int depth = 1; depth <= 250; ++depth) {
    VELMORA_EVERY_N(Logger::PRIORITY_WARN, 100) << "queue full: " << depth;
    VELMORA_FIRST_N(Logger::PRIORITY_INFO, 2) << "slow consumer at depth " << depth;
    VELMORA_API_EVERY_MS(Logger::PRIORITY_WARN, 1000) << "call Push refused at depth " << depth;
  }

  // The factories take the caller's details explicitly.
  log.InfoStream("Reconnect", "net/link.cpp", 120, Logger::LOG_TYPE_API) << "attempt " << 3;

  // A statement with nothing inserted writes nothing; neither does a fatal
  // one (fatal has no level name).
  VELMORA_INFO;
  log.FatalStream(__func__, __FILE__, __LINE__, Logger::LOG_TYPE_SDK) << "never written";

  // A record kept in a variable writes when it goes out of scope.
  {
    Logger::LogCategoryStream record = log.InfoStream(__func__, __FILE__, __LINE__, Logger::LOG_TYPE_SDK);
    for (int i = 0; i < 3; ++i) record << (i == 0 ? "" : " ") << "step" << i;
  }

  log.LogUnit();
  std::cout << "wrote " << (directory / "velmora_sdk.log").string() << " and "
            << (directory / "velmora_api.log").string() << '\n';
  return 0;
}
