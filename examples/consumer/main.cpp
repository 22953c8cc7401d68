// SPDX-License-Identifier: MIT
// A program of its own, built against the installed velmora_common package:
// it logs its arguments and a few converted texts into a directory.
//
//   velmora_consumer_example DIR [WORD...]
#include <velmora/convert.h>
#include <velmora/logger.h>

#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: velmora_consumer_example DIR [WORD...]\n";
    return 2;
  }
  using Velmora::Util::Convert;
  auto& log = Velmora::Logger::LogCategory::GetInstance();
  // LogInit takes the directory in UTF-8; the command line is in the
  // locale's encoding.
  try {
    log.LogInit(Convert::ansistring_to_utf8string(argv[1]), 5120, 1, Velmora::Logger::PRIORITY_DEBUG);
  } catch (const std::range_error&) {
    std::cerr << "the directory name is not valid in the locale's encoding\n";
    return 1;
  }

  VELMORA_INFO << "started with " << argc - 2 << " word(s)";
  for (int i = 2; i < argc; ++i) {
    try {
      // Command-line text is in the locale's encoding; the wide form counts
      // characters rather than bytes.
      const std::wstring wide = Convert::ansistring_to_wstring(argv[i]);
      VELMORA_INFO << "word " << i - 1 << ": \"" << Convert::ansistring_to_utf8string(argv[i]) << "\", " << wide.size()
                   << " character(s)";
    } catch (const std::range_error& error) {
      VELMORA_WARN << "word " << i - 1 << " is not valid text: " << error.what();
    }
  }
  VELMORA_API_INFO << "peer " << Convert::ipv4_print_mask("192.168.1.10");
  log.LogUnit();
  std::cout << "logged to " << argv[1] << "/velmora_sdk.log and velmora_api.log\n";
  return 0;
}
