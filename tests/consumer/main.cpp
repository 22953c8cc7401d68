// SPDX-License-Identifier: MIT
// Uses the installed library through its public headers only: conversions,
// address masking and both logging channels. Exits 0 when all checks pass.
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "velmora/convert.h"
#include "velmora/logger.h"

namespace {

// Runs the checks one after another through Check, which prints a line for each result and counts
// the failures here; the exit status comes from that count, so a failed check does not stop the
// later ones. The conversions come first, then two logging sessions in a fresh temporary
// directory. Each session ends with LogUnit before its files are read back. Without a temporary
// directory the program returns 1 before any logging.
int failures = 0;

void Check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << '\n';
  if (!ok) ++failures;
}

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// Contains check, not as an exception.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The error_code overload of directory_iterator needs an lvalue. With it a missing directory gives
// an empty loop instead of a throw.
std::error_code& ignoredError() {
  static std::error_code error;
  return error;
}

// The names in `dir`, once they have kept still for a moment (at most some
// five seconds): the archive thread may still be making the zip of a rotated
// file, or removing one that came out too small. Removing a tree while files
// come and go in it can go on for good (the C++ library under wine does).
std::set<std::string> NamesOnceStill(const std::filesystem::path& dir) {
  std::set<std::string> before;
  for (int look = 0; look < 50; ++look) {
    std::set<std::string> now;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignoredError())) {
      now.insert(entry.path().filename().string());
    }
    if (look > 0 && now == before) return now;
    before = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return before;
}

}  // namespace

int main() {
  using Velmora::Util::Convert;
  namespace Logger = Velmora::Logger;

  Check(Convert::ipv4_print_mask("192.168.1.10") == "192.*.*.10", "ipv4_print_mask(\"192.168.1.10\")");

  const std::wstring wide = Convert::utf8string_to_wstring("A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // U+1F600 is one element of a 32-bit wchar_t, a surrogate pair of a
  // 16-bit one (Windows).
  const std::wstring expected =
      sizeof(wchar_t) == 4 ? std::wstring{L'A', wchar_t(0xE9), wchar_t(0x20AC), static_cast<wchar_t>(0x1F600)}
                           : std::wstring{L'A', wchar_t(0xE9), wchar_t(0x20AC), wchar_t(0xD83D), wchar_t(0xDE00)};
  Check(wide == expected, "utf8string_to_wstring of four code points");
  Check(Convert::wstring_to_utf8string(wide) == "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "wstring_to_utf8string");

  bool threw = false;
  try {
    Convert::utf8string_to_wstring("\xC0\xAF");
  } catch (const std::range_error&) {
    threw = true;
  }
  Check(threw, "overlong UTF-8 throws std::range_error");

  std::filesystem::path logDir;
  for (int attempt = 0; logDir.empty() && attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        std::filesystem::temp_directory_path() / ("velmora_consumer." + std::to_string(std::rand()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) logDir = candidate;
  }
  if (logDir.empty()) {
    std::cerr << "cannot create a temporary directory\n";
    return 1;
  }

  auto& log = Logger::LogCategory::GetInstance();
  log.LogInit(logDir.string(), 5120, 1, Logger::PRIORITY_DEBUG);
  log.LogPrint(Logger::PRIORITY_INFO, "consumer sdk message", __func__, __FILE__, __LINE__);
  log.LogPrintApi(Logger::PRIORITY_WARN, "consumer api message", __func__, __FILE__, __LINE__);
  VELMORA_INFO << "consumer stream message " << 42;
  log.LogUnit();

  const std::string sdk = ReadFile(logDir / "velmora_sdk.log");
  const std::string api = ReadFile(logDir / "velmora_api.log");
  Check(Contains(sdk, "consumer sdk message"), "LogPrint writes velmora_sdk.log");
  Check(Contains(sdk, "consumer stream message 42"), "VELMORA_INFO writes velmora_sdk.log");
  Check(Contains(api, "consumer api message"), "LogPrintApi writes velmora_api.log");
  Check(!Contains(sdk, "consumer api message"), "the channels stay apart");

  // With a limit of 1 KiB the file rotates, and its rotated file is kept or
  // zipped beside the new live file.
  const std::filesystem::path rotating = logDir / "rotating";
  log.LogInit(rotating.string(), 1, 3, Logger::PRIORITY_DEBUG);
  const std::time_t firstSecond = std::time(nullptr);
  for (int i = 0; i < 50; ++i) log.LogPrint(Logger::PRIORITY_INFO, "line " + std::to_string(i), __func__, __FILE__, i);
  const std::time_t lastSecond = std::time(nullptr);
  log.LogUnit();
  // A rotation is a rotated file, its zip, or both while the zip is made; at
  // most one a second, so the lines rotate once, or once more for each second
  // boundary they crossed.
  std::set<std::string> rotations;
  for (const auto& entry : std::filesystem::directory_iterator(rotating, ignoredError())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("velmora_sdk_", 0) == 0) rotations.insert(name.substr(0, std::string("velmora_sdk_").size() + 14));
  }
  Check(!rotations.empty() && rotations.size() <= static_cast<std::size_t>(1 + (lastSecond - firstSecond)),
        "a file of more than its limit rotates once in a second");
  Check(Contains(ReadFile(rotating / "velmora_sdk.log"), "line 49"), "the new live file takes the next lines");

  NamesOnceStill(rotating);
  std::error_code ignored;
  std::filesystem::remove_all(logDir, ignored);

  std::cout << (failures == 0 ? "consumer: all checks passed" : "consumer: checks failed") << '\n';
  return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
