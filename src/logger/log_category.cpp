// SPDX-License-Identifier: MIT
// LogCategory: LogInit and LogUnit with the two channels they hold, the
// paths of their files, and the prints: LogPrint and LogPrintApi cut a
// message into pieces of 3000 bytes, the printf forms hand their format to
// the engine.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "adapter/path_map.h"
#include "engine/crash_report.h"
#include "engine/durability.h"
#include "engine/registry.h"
#include "logger/settings_sources.h"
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
std::int32_t CreateChannel(const std::string& directory, const char* fileName, std::int32_t maxFileSizeKB,
                           std::int32_t backupCount, std::int32_t levelThreshold) {
  std::string path = directory;
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += fileName;

  char buffer[kPathBufferSize] = {};
  if (velmora::text::CopyBounded(buffer, sizeof buffer, path.c_str()) < 0) return 0;
  const velmora::engine::LogOneConfig config{buffer, maxFileSizeKB, backupCount, levelThreshold, 0};
  return velmora::engine::LogOneCreate(&config);
}

// The engine's record holds each limit in a signed 32-bit field, bit for
// bit: 2147483648 and above become negative numbers. A negative size or
// backup count is not applied (the channel keeps its default or its earlier
// value), and a negative threshold writes no level at all, so that
// (unsigned)-1 switches a log off.
std::int32_t AsRecordField(unsigned int value) {
  std::int32_t field;
  static_assert(sizeof field == sizeof value, "the record's fields are 32 bits");
  std::memcpy(&field, &value, sizeof field);
  return field;
}

// Whether the handles are channels that LogInit made. Before the first call
// they are the constructor's values, which name none. Guarded by the set-up
// lock (settings::SetUpLock), under which LogInit and LogUnit run one at a
// time: each replaces both channels, and the channels one call replaces are
// released exactly once.
bool g_holdsChannels = false;

// Whether InstallCrashHandler was called: the sdk channel's writer is then
// the crash report's. Guarded by the set-up lock.
bool g_crashHandler = false;

// The highest level a channel writes: levels above PRIORITY_DEBUG have no
// name and are never written, a negative threshold writes none.
std::int32_t EnabledUpTo(std::int32_t handle, std::int32_t threshold) {
  if (handle == 0) return -1;
  return std::max<std::int32_t>(-1, std::min<std::int32_t>(threshold, PRIORITY_DEBUG));
}

// Each piece of at most 3000 bytes becomes a line of its own. Pieces are cut
// at byte positions; a NUL inside a piece ends that piece's text, which only
// a text with its length can hold (`mayHoldNul`). Inline in every print, so
// that a message costs one call into the engine per piece.
inline void WritePieces(std::int32_t handle, PriorityLevel level, const char* text, std::size_t length, bool mayHoldNul,
                        const char* function, const char* file, int line) {
  for (std::size_t offset = 0; offset < length; offset += kPieceSize) {
    const char* piece = text + offset;
    std::size_t size = std::min(kPieceSize, length - offset);
    if (mayHoldNul) {
      if (const void* nul = std::memchr(piece, '\0', size))
        size = static_cast<std::size_t>(static_cast<const char*>(nul) - piece);
    }
    velmora::engine::LogOneWrite(handle, "", level, function, file, line, piece, size);
  }
}

// A printf-style message through the engine's printf path, which writes it
// as one line; one too long for a line is formatted here instead and written
// as LogPrint writes a long text, in pieces, so that it is not lost. A NUL
// the format puts in ends the message either way.
__attribute__((format(printf, 6, 0))) void PrintfMessage(std::int32_t handle, PriorityLevel level, const char* function,
                                                         const char* file, int line, const char* format,
                                                         std::va_list args) {
  std::va_list again;
  va_copy(again, args);
  if (!velmora::engine::LogOnePrint(handle, "", level, function, file, line, format, args)) {
    std::va_list measure;
    va_copy(measure, again);
    const int length = velmora::text::FormattedLength(format, measure);
    va_end(measure);
    if (length > 0) {
      std::string text(static_cast<std::size_t>(length) + 1, '\0');
      const int written = velmora::text::VFormatBounded(&text[0], text.size(), format, again);
      if (written > 0) {
        const std::size_t end = std::min(text.find('\0'), static_cast<std::size_t>(written));
        WritePieces(handle, level, text.data(), end, false, function, file, line);
      }
    }
  }
  va_end(again);
}

}  // namespace

LogCategory::LogCategory() : sdkHandle_(0), apiHandle_(1), enabledUpTo_{-1, -1} {}

LogCategory& LogCategory::GetInstance() {
  // Created once, also when first calls race, and never destroyed, so that
  // it can be used from any static destructor or exit handler.
  static LogCategory* const instance = new LogCategory;
  return *instance;
}

LogCategory& LogCategory::operator=(const LogCategory& other) {
  sdkHandle_.store(other.sdkHandle_.load());
  apiHandle_.store(other.apiHandle_.load());
  for (int channel : {LOG_TYPE_SDK, LOG_TYPE_API}) enabledUpTo_[channel].store(other.enabledUpTo_[channel].load());
  return *this;
}

LogCategory& LogCategory::operator=(LogCategory&& other) noexcept { return *this = other; }

void LogCategory::LogInit(const std::string& directory, unsigned int maxFileSizeKB, unsigned int backupCount,
                          unsigned int levelThreshold) {
  // A directory that cannot be converted ends here with "bad conversion",
  // before anything is created.
  const std::string ansiDirectory = Util::Convert::utf8string_to_ansistring(directory);
  const std::int32_t size = AsRecordField(maxFileSizeKB);
  const std::int32_t count = AsRecordField(backupCount);
  const std::int32_t threshold = AsRecordField(levelThreshold);

  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  const std::int32_t sdk = CreateChannel(ansiDirectory, kSdkFileName, size, count, threshold);
  const std::int32_t oldSdk = sdkHandle_.exchange(sdk);
  enabledUpTo_[LOG_TYPE_SDK].store(EnabledUpTo(sdk, threshold));
  const std::int32_t api = CreateChannel(ansiDirectory, kApiFileName, size, count, threshold);
  const std::int32_t oldApi = apiHandle_.exchange(api);
  enabledUpTo_[LOG_TYPE_API].store(EnabledUpTo(api, threshold));

  // The channels held before go when this call moved away from them (to
  // another directory, or to none): their files are closed, and archive work
  // they started finishes on its own. The same directory gives the same
  // handles, which stay.
  const bool held = std::exchange(g_holdsChannels, true);
  if (held) {
    for (const std::int32_t old : {oldSdk, oldApi}) {
      if (old != 0 && old != sdk && old != api) velmora::engine::LogOneDestroy(old);
    }
  }
  // Run-time settings in use go over this call's values.
  settings::ChannelsMade(*this, !held || sdk != oldSdk, !held || api != oldApi, size, count, threshold);
  if (g_crashHandler) velmora::engine::SetCrashWriter(sdk);
}

bool LogCategory::InstallCrashHandler() {
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  g_crashHandler = true;
  velmora::engine::SetCrashWriter(sdkHandle_.load());
  return velmora::engine::InstallCrashReport();
}

void LogCategory::SetDurability(Durability durability) {
  if (durability != Durability::kernel && durability != Durability::disk) return;
  // The program's value and the one in force change together, one set-up or
  // settings call at a time: a source that gives the key `durability` keeps
  // its value in force over the program's, and a racing Configure or look at
  // the settings file cannot have it overwritten.
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  settings::SetProgramDurability(durability);
}

// The value in force: the engine's setting, one relaxed atomic load.
Durability LogCategory::GetDurability() const {
  return velmora::engine::GetDurability() == velmora::engine::Durability::kDisk ? Durability::disk : Durability::kernel;
}

void LogCategory::Configure(const std::string& text) {
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  settings::Configure(*this, text);
}

bool LogCategory::UseSettingsFile(const std::string& path) {
  const std::string ansiPath = Util::Convert::utf8string_to_ansistring(path);
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  return settings::UseSettingsFile(*this, ansiPath);
}

bool LogCategory::UseEnvironment() {
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  return settings::UseEnvironment(*this);
}

namespace detail {

std::int32_t ChannelAccess::Handle(const LogCategory& owner, LogTypeName channel) { return owner.HandleOf(channel); }

void ChannelAccess::SetThreshold(LogCategory& owner, LogTypeName channel, std::int32_t threshold) {
  owner.enabledUpTo_[channel].store(EnabledUpTo(owner.HandleOf(channel), threshold));
}

}  // namespace detail

void LogCategory::LogUnit() {
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  for (std::atomic<std::int32_t>& upTo : enabledUpTo_) upTo.store(-1);
  velmora::engine::LogOneDestroy(sdkHandle_.load());
  velmora::engine::LogOneDestroy(apiHandle_.load());
  settings::ChannelsClosed();
}

std::int32_t LogCategory::HandleOf(LogTypeName channel) const {
  if (channel == LOG_TYPE_SDK) return sdkHandle_.load(std::memory_order_relaxed);
  if (channel == LOG_TYPE_API) return apiHandle_.load(std::memory_order_relaxed);
  return 0;
}

void LogCategory::LogPrint(PriorityLevel level, const std::string& message, const std::string& function,
                           const std::string& file, int line) {
  WritePieces(sdkHandle_.load(std::memory_order_relaxed), level, message.data(), message.size(), true, function.c_str(),
              file.c_str(), line);
}

void LogCategory::LogPrint(PriorityLevel level, const std::string& message, const char* function, const char* file,
                           int line) {
  WritePieces(sdkHandle_.load(std::memory_order_relaxed), level, message.data(), message.size(), true, function, file,
              line);
}

void LogCategory::LogPrint(PriorityLevel level, const char* message, const char* function, const char* file, int line) {
  if (message == nullptr) return;
  WritePieces(sdkHandle_.load(std::memory_order_relaxed), level, message, std::strlen(message), false, function, file,
              line);
}

void LogCategory::LogPrintApi(PriorityLevel level, const std::string& message, const std::string& function,
                              const std::string& file, int line) {
  WritePieces(apiHandle_.load(std::memory_order_relaxed), level, message.data(), message.size(), true, function.c_str(),
              file.c_str(), line);
}

void LogCategory::LogPrintApi(PriorityLevel level, const std::string& message, const char* function, const char* file,
                              int line) {
  WritePieces(apiHandle_.load(std::memory_order_relaxed), level, message.data(), message.size(), true, function, file,
              line);
}

void LogCategory::LogPrintApi(PriorityLevel level, const char* message, const char* function, const char* file,
                              int line) {
  if (message == nullptr) return;
  WritePieces(apiHandle_.load(std::memory_order_relaxed), level, message, std::strlen(message), false, function, file,
              line);
}

void LogCategory::LogPrintf(PriorityLevel level, const char* function, const char* file, int line, const char* format,
                            ...) {
  std::va_list args;
  va_start(args, format);
  PrintfMessage(HandleOf(LOG_TYPE_SDK), level, function, file, line, format, args);
  va_end(args);
}

void LogCategory::LogPrintfApi(PriorityLevel level, const char* function, const char* file, int line,
                               const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  PrintfMessage(HandleOf(LOG_TYPE_API), level, function, file, line, format, args);
  va_end(args);
}

std::string LogCategory::LogFilePath(LogTypeName channel) const {
  // Before the first LogInit the handles name no channel of this logger.
  std::lock_guard<std::mutex> setUp(settings::SetUpLock());
  if (!g_holdsChannels) return {};
  char path[velmora::adapter::kNativePathSize];
  if (!velmora::engine::LogOneFilePath(HandleOf(channel), path, sizeof path)) return {};
  return path;
}

void LogCategory::PrintPieces(int handle, PriorityLevel level, const std::string& message, const std::string& function,
                              const std::string& file, int line) {
  WritePieces(handle, level, message.data(), message.size(), true, function.c_str(), file.c_str(), line);
}

void LogCategory::PrintPieces(int handle, PriorityLevel level, const char* text, std::size_t length, bool mayHoldNul,
                              const char* function, const char* file, int line) {
  WritePieces(handle, level, text, length, mayHoldNul, function, file, line);
}

// A format of the caller's through the engine's printf-like entry. The
// facade's own messages no longer need it (each piece goes to the engine
// with its length); it stays among the exported members, which only grow.
void LogCategory::PrintfLogOne(int handle, PriorityLevel level, const std::string& function, const std::string& file,
                               int line, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  velmora::engine::LogOnePrint(handle, "", level, function.c_str(), file.c_str(), line, format, args);
  va_end(args);
}

}  // namespace Logger
}  // namespace Velmora
