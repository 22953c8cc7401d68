// SPDX-License-Identifier: MIT
// A program built against the library's 1.0 public header (a copy of it in
// header_1_0/), run against the library as it is now. What that header
// compiled into its programs must keep working: the stream record's size and
// layout, its inline insertion that creates the text stream, the macros of
// that version, the calls by std::string. Exits 0 when every line is as
// expected.
//
//   velmora_header_1_0_program DIR

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "velmora/logger.h"

namespace {

int failures = 0;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ExpectLine(const std::string& file, const std::string& part) {
  if (file.find(part) == std::string::npos) {
    std::printf("missing: %s\n", part.c_str());
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Velmora::Logger;
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  LogCategory& log = LogCategory::GetInstance();
  log.LogInit(dir, 0, 0, PRIORITY_INFO);
  log.LogPrint(PRIORITY_INFO, "by string", "Run", "src/app/main.cpp", 12);
  log.LogPrintApi(PRIORITY_WARN, "api by string", "Call", "api.cpp", 3);
  VELMORA_INFO << "macro " << 42 << ' ' << std::string(700, 'x');
  VELMORA_DEBUG << "above the threshold";
  {
    LogCategoryStream record = log.WarnStream("Named", "a.cpp", 1, LOG_TYPE_API);
    record << "named " << 1.5;
    LogCategoryStream moved(std::move(record));
    moved << ", moved";
  }
  log.InfoStream("Empty", "a.cpp", 2, LOG_TYPE_SDK);
  log.LogUnit();

  const std::string sdk = ReadFile(dir + "/velmora_sdk.log");
  const std::string api = ReadFile(dir + "/velmora_api.log");
  ExpectLine(sdk, "[INFO][main.cpp:12 Run][P=");
  ExpectLine(sdk, "][by string]\r\n");
  ExpectLine(sdk, "][macro 42 " + std::string(700, 'x') + "]\r\n");
  ExpectLine(api, "[WARN][api.cpp:3 Call][P=");
  ExpectLine(api, "[WARN][a.cpp:1 Named][P=");
  ExpectLine(api, "][named 1.5, moved]\r\n");
  if (sdk.find("above the threshold") != std::string::npos || sdk.find("Empty") != std::string::npos) {
    std::printf("a line that must not be there was written\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
