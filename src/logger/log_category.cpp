#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "engine/registry.h"
#include "util/bounded.h"
#include "velmora/convert.h"
#include "velmora/logger.h"

namespace Velmora {
namespace Logger {

namespace {

constexpr const char* kSdkFileName = "velmora_sdk.log";
constexpr const char* kApiFileName = "velmora_api.log";
constexpr std::size_t kPieceSize = 3000;
constexpr std::size_t kPathBufferSize = 260;

// Creates the channel for `fileName` in the (ANSI) directory and returns its
// engine handle. A path that does not fit the engine's 260-byte path area
// gives no channel (handle 0): a shortened path would name another file.
std::int32_t CreateChannel(const std::string& directory, const char* fileName, unsigned int maxFileSizeKB,
                           unsigned int backupCount, unsigned int levelThreshold) {
  std::string path = directory;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += fileName;

  char buffer[kPathBufferSize] = {};
  if (velmora::util::CopyBounded(buffer, sizeof buffer, path.c_str()) < 0) return 0;
  // The unsigned limits go into the record's signed fields bit for bit.
  const velmora::engine::LogOneConfig config{buffer, static_cast<std::int32_t>(maxFileSizeKB),
                                             static_cast<std::int32_t>(backupCount),
                                             static_cast<std::int32_t>(levelThreshold), 0};
  return velmora::engine::LogOneCreate(&config);
}

}  // namespace

LogCategory::LogCategory() : sdkHandle_(0), apiHandle_(1) {}

LogCategory& LogCategory::GetInstance() {
  // Created once, also when first calls race, and never destroyed, so that
  // it can be used from any static destructor or exit handler.
  static LogCategory* const instance = new LogCategory;
  return *instance;
}

LogCategory& LogCategory::operator=(const LogCategory& other) {
  sdkHandle_.store(other.sdkHandle_.load());
  apiHandle_.store(other.apiHandle_.load());
  return *this;
}

LogCategory& LogCategory::operator=(LogCategory&& other) noexcept {
  sdkHandle_.store(other.sdkHandle_.load());
  apiHandle_.store(other.apiHandle_.load());
  return *this;
}

void LogCategory::LogInit(const std::string& directory, unsigned int maxFileSizeKB, unsigned int backupCount,
                          unsigned int levelThreshold) {
  // A directory that cannot be converted ends here with "bad conversion",
  // before anything is created.
  const std::string ansiDirectory = Util::Convert::utf8string_to_ansistring(directory);
  const std::int32_t sdk = CreateChannel(ansiDirectory, kSdkFileName, maxFileSizeKB, backupCount, levelThreshold);
  sdkHandle_.store(sdk);
  const std::int32_t api = CreateChannel(ansiDirectory, kApiFileName, maxFileSizeKB, backupCount, levelThreshold);
  apiHandle_.store(api);
}

void LogCategory::LogUnit() {
  velmora::engine::LogOneDestroy(sdkHandle_.load());
  velmora::engine::LogOneDestroy(apiHandle_.load());
}

void LogCategory::LogPrint(PriorityLevel level, const std::string& message, const std::string& function,
                           const std::string& file, int line) {
  PrintPieces(sdkHandle_.load(std::memory_order_relaxed), level, message, function, file, line);
}

void LogCategory::LogPrintApi(PriorityLevel level, const std::string& message, const std::string& function,
                              const std::string& file, int line) {
  PrintPieces(apiHandle_.load(std::memory_order_relaxed), level, message, function, file, line);
}

void LogCategory::PrintPieces(int handle, PriorityLevel level, const std::string& message, const std::string& function,
                              const std::string& file, int line) {
  // Each piece of at most 3000 bytes becomes a line of its own. Pieces are
  // cut at byte positions and handed on as terminated texts, so a NUL inside
  // a piece ends that piece's text.
  char piece[kPieceSize + 1];
  for (std::size_t offset = 0; offset < message.size(); offset += kPieceSize) {
    const std::size_t length = std::min(kPieceSize, message.size() - offset);
    std::memcpy(piece, message.data() + offset, length);
    piece[length] = '\0';
    PrintfLogOne(handle, level, function, file, line, "%s", piece);
  }
}

void LogCategory::PrintfLogOne(int handle, PriorityLevel level, const std::string& function, const std::string& file,
                               int line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  velmora::engine::LogOnePrint(handle, "", level, function.c_str(), file.c_str(), line, format, args);
  va_end(args);
}

}  // namespace Logger
}  // namespace Velmora
