// SPDX-License-Identifier: MIT
// Messages of any bytes through LogPrint, LogPrintApi and the stream
// statements: random bytes, NUL bytes, "%" sequences, lengths far beyond a
// piece. Each message must add to its channel's file exactly one whole line
// per 3000-byte piece, whose message part is the piece up to its first NUL,
// "%" and all, and nothing to the other channel's file.
//
// Input: a byte choosing the call and level, two bytes of length (the body
// is repeated up to that many bytes, up to 96 KiB), two bytes of line number,
// then the function name up to a NUL, then the body.

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "support/log_line.h"
#include "velmora/logger.h"

namespace {

using Velmora::Logger::LOG_TYPE_API;
using Velmora::Logger::LOG_TYPE_SDK;
using Velmora::Logger::LogCategory;
using Velmora::Logger::LogTypeName;
using Velmora::Logger::PriorityLevel;

constexpr std::size_t kPiece = 3000;
constexpr std::size_t kLongest = 96 * 1024;
constexpr long kFileLimit = 8L * 1024 * 1024;  // the files start again beyond this
constexpr const char* kSource = "fuzz/fuzz_message.cpp";
constexpr const char* kLevelNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "fuzz_message: %s\n%s\n", what, detail.substr(0, 400).c_str());
  std::abort();
}

std::string g_directory;
std::string g_files[2];

void Start() { LogCategory::GetInstance().LogInit(g_directory, 1 << 20, 1, 3); }

long SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

std::string ReadFrom(const std::string& path, long offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks one line at `at` of `text`: the stamp's shape, then exactly
// `rest` and CR LF. Returns the offset after it.
std::size_t ExpectLine(const std::string& text, std::size_t at, const std::string& rest) {
  // "[2024-03-14 13:05:09.042008:00]"
  static const char kShape[] = "[9999-99-99 99:99:99.999";
  if (text.size() < at + 31) Fail("a line is missing", text.substr(at));
  for (std::size_t i = 0; i < sizeof kShape - 1; ++i) {
    const char c = text[at + i];
    if (kShape[i] == '9' ? !IsDigit(c) : c != kShape[i]) Fail("the time stamp is malformed", text.substr(at));
  }
  const std::string zone = text.substr(at + 24, 7);
  if (!(IsDigit(zone[0]) || zone[0] == '-') || !IsDigit(zone[1]) || !IsDigit(zone[2]) || zone[3] != ':' ||
      !IsDigit(zone[4]) || !IsDigit(zone[5]) || zone[6] != ']') {
    Fail("the zone is malformed", text.substr(at));
  }
  const std::string line = rest + "\r\n";
  if (text.compare(at + 31, line.size(), line) != 0)
    Fail("the line differs", text.substr(at) + "\n--- expected\n" + line);
  return at + 31 + line.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmora-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("no temporary directory");
  g_directory = pattern;
  g_files[LOG_TYPE_SDK] = g_directory + "/velmora_sdk.log";
  g_files[LOG_TYPE_API] = g_directory + "/velmora_api.log";
  Start();
  std::atexit([] {
    LogCategory::GetInstance().LogUnit();
    for (const std::string& file : g_files) std::remove(file.c_str());
    ::rmdir(g_directory.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_directory.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 5) return 0;
  const unsigned choice = data[0];
  const std::size_t length = static_cast<std::size_t>(data[1] | data[2] << 8) * 3 % (kLongest + 1);
  const int line = static_cast<int>(static_cast<std::int16_t>(data[3] | data[4] << 8));
  std::size_t at = 5;
  std::string function;
  while (at < size && data[at] != 0 && function.size() < 64) function.push_back(static_cast<char>(data[at++]));
  if (at < size && data[at] == 0) ++at;
  const std::string body(reinterpret_cast<const char*>(data) + at, size - at);
  std::string message = body;
  while (!body.empty() && message.size() < length) message += body;
  if (message.size() > length && length >= body.size()) message.resize(length);

  // The call: LogPrint, LogPrintApi, or a stream statement of either
  // channel; the level from the choice (4 writes nothing).
  const int call = static_cast<int>(choice % 4);
  const auto level = static_cast<PriorityLevel>(choice / 4 % 5);
  LogTypeName channel = call == 1 || call == 3 ? LOG_TYPE_API : LOG_TYPE_SDK;
  if (call >= 2 && level == Velmora::Logger::PRIORITY_DEBUG) channel = LOG_TYPE_SDK;  // debug always goes to sdk

  if (SizeOf(g_files[0]) > kFileLimit || SizeOf(g_files[1]) > kFileLimit) {
    LogCategory::GetInstance().LogUnit();
    std::remove(g_files[0].c_str());
    std::remove(g_files[1].c_str());
    Start();
  }
  const long before[2] = {SizeOf(g_files[0]), SizeOf(g_files[1])};
  const bool firstLine = before[channel] == 0;

  auto& log = LogCategory::GetInstance();
  switch (call) {
    case 0:
      log.LogPrint(level, message, function, kSource, line);
      break;
    case 1:
      log.LogPrintApi(level, message, function, kSource, line);
      break;
    default: {
      const LogTypeName type = call == 2 ? LOG_TYPE_SDK : LOG_TYPE_API;
      switch (level) {
        case Velmora::Logger::PRIORITY_ERROR:
          log.ErrorStream(function, kSource, line, type) << message;
          break;
        case Velmora::Logger::PRIORITY_WARN:
          log.WarnStream(function, kSource, line, type) << message;
          break;
        case Velmora::Logger::PRIORITY_INFO:
          log.InfoStream(function, kSource, line, type) << message;
          break;
        case Velmora::Logger::PRIORITY_DEBUG:
          log.DebugStream(function, kSource, line, type) << message;
          break;
        default:
          log.FatalStream(function, kSource, line, type) << message;
          break;
      }
    }
  }

  const int other = channel == LOG_TYPE_SDK ? LOG_TYPE_API : LOG_TYPE_SDK;
  if (SizeOf(g_files[other]) != before[other]) Fail("the other channel's file changed");
  std::string added = ReadFrom(g_files[channel], before[channel]);
  std::size_t offset = 0;
  if (level == Velmora::Logger::PRIORITY_FATAL || message.empty()) {
    // Nothing but, at a channel's first message, its header.
    if (!added.empty() &&
        (!firstLine || added.rfind(velmora::test::kHeaderStart, 0) != 0 || added.find("\r\n") != added.size() - 2)) {
      Fail("a message that writes nothing wrote", added);
    }
    return 0;
  }
  if (firstLine) {
    offset = added.find("\r\n");
    if (added.rfind(velmora::test::kHeaderStart, 0) != 0 || offset == std::string::npos) Fail("no header", added);
    offset += 2;
  }
  const std::string function_ = function.c_str();  // up to its first NUL
  const std::string prefix = std::string("[") + kLevelNames[level] + "][fuzz_message.cpp:" + std::to_string(line) +
                             " " + function_ + "][P=" + std::to_string(::getpid()) +
                             ", T=" + std::to_string(::syscall(SYS_gettid)) + "][";
  for (std::size_t piece = 0; piece < message.size(); piece += kPiece) {
    const std::string text = message.substr(piece, kPiece).c_str();  // up to its first NUL
    offset = ExpectLine(added, offset, prefix + text + "]");
  }
  if (offset != added.size()) Fail("more than the message's lines", added.substr(offset));
  return 0;
}
