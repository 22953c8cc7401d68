// SPDX-License-Identifier: MIT
// The process-wide logger: two channels, each its own log file in one
// directory ("velmora_sdk.log" written by LogPrint, "velmora_api.log" by
// LogPrintApi). Every message becomes one time-stamped, flushed line; files
// rotate by size and rotated files are zipped on a background thread.
//
//   auto& log = Velmora::Logger::LogCategory::GetInstance();
//   log.LogInit("/var/log/app", 5120, 3, Velmora::Logger::PRIORITY_DEBUG);
//   log.LogPrint(Velmora::Logger::PRIORITY_INFO, "started", __func__, __FILE__, __LINE__);
//   VELMORA_INFO << "user " << id << " logged in";      // sdk channel
//   VELMORA_API_WARN << "slow call: " << ms << " ms";   // api channel
//
// Every call may be made from any thread. Logging never throws on its own:
// only std::bad_alloc and, from LogInit, std::range_error("bad conversion")
// for a directory that is not valid UTF-8 reach the caller.

#ifndef VELMORA_LOGGER_H
#define VELMORA_LOGGER_H

#include <atomic>
#include <cstdint>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>

#include "velmora/export.h"

namespace Velmora {
namespace Logger {

// Message severity. A message is written when its level is not greater than
// the channel's threshold. PRIORITY_FATAL has no name and is never written.
enum PriorityLevel : std::int32_t {
  PRIORITY_ERROR = 0,
  PRIORITY_WARN = 1,
  PRIORITY_INFO = 2,
  PRIORITY_DEBUG = 3,
  PRIORITY_FATAL = 4,
};

// The channel of a stream statement.
enum LogTypeName : std::int32_t {
  LOG_TYPE_SDK = 0,
  LOG_TYPE_API = 1,
};

class LogCategoryStream;

class VELMORA_API LogCategory {
 public:
  // The one logger of the process; created at the first call, never destroyed.
  static LogCategory& GetInstance();

  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory& other);
  LogCategory& operator=(LogCategory&& other) noexcept;

  // Opens both channels in `directory` (UTF-8; empty means the current
  // directory). `maxFileSizeKB` and `backupCount` apply when greater than 0
  // (defaults 5120 KiB and 1 archive); `levelThreshold` always applies.
  // Calling it again with the same directory changes the limits; with another
  // directory the channels move there.
  void LogInit(const std::string& directory, unsigned int maxFileSizeKB, unsigned int backupCount,
               unsigned int levelThreshold);
  // Closes both channels; later messages are dropped until the next LogInit.
  void LogUnit();

  // Writes `message` to the sdk (LogPrint) or api (LogPrintApi) channel.
  // Messages longer than 3000 bytes become several lines of 3000 bytes each;
  // an empty message writes nothing. `file` is a source path; only its last
  // component reaches the line.
  void LogPrint(PriorityLevel level, const std::string& message, const std::string& function, const std::string& file,
                int line);
  void LogPrintApi(PriorityLevel level, const std::string& message, const std::string& function,
                   const std::string& file, int line);

  // Stream statements: the text inserted into the returned record is written
  // as one message when the record is destroyed. DebugStream always writes
  // to the sdk channel.
  LogCategoryStream DebugStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream ErrorStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream WarnStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream InfoStream(const std::string& function, const std::string& file, int line, LogTypeName type);
  LogCategoryStream FatalStream(const std::string& function, const std::string& file, int line, LogTypeName type);

 private:
  LogCategory();
  void PrintfLogOne(int handle, PriorityLevel level, const std::string& function, const std::string& file, int line,
                    const char* format, ...) __attribute__((format(printf, 7, 8)));
  void PrintPieces(int handle, PriorityLevel level, const std::string& message, const std::string& function,
                   const std::string& file, int line);
  LogCategoryStream GetStream(PriorityLevel level, const std::string& function, const std::string& file, int line,
                              LogTypeName type);

  // Read by every print without a lock and replaced by LogInit.
  std::atomic<std::int32_t> sdkHandle_;
  std::atomic<std::int32_t> apiHandle_;
};

// One message collected with stream insertion and written when the record is
// destroyed, normally at the end of the statement that made it.
class VELMORA_API LogCategoryStream {
 public:
  LogCategoryStream(LogCategory* owner, PriorityLevel level, const std::string& function, const std::string& file,
                    int line, LogTypeName type);
  LogCategoryStream(LogCategoryStream&& other) noexcept;
  LogCategoryStream(const LogCategoryStream&) = delete;
  LogCategoryStream& operator=(const LogCategoryStream&) = delete;
  LogCategoryStream& operator=(LogCategoryStream&&) = delete;
  ~LogCategoryStream();

  // Inserts any value that std::ostream can take; the text stream is created
  // at the first insertion.
  template <typename T>
  LogCategoryStream& operator<<(const T& value) {
    Text() << value;
    return *this;
  }
  // Manipulators such as std::endl, std::hex and std::boolalpha.
  LogCategoryStream& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Text() << manipulator;
    return *this;
  }
  LogCategoryStream& operator<<(std::ios& (*manipulator)(std::ios&)) {
    Text() << manipulator;
    return *this;
  }
  LogCategoryStream& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    Text() << manipulator;
    return *this;
  }

 private:
  std::ostringstream& Text() {
    if (text_ == nullptr) text_ = new std::ostringstream;
    return *text_;
  }

  LogCategory* owner_;
  PriorityLevel level_;
  std::string function_;
  std::string file_;
  std::int32_t line_;
  LogTypeName type_;
  std::ostringstream* text_;
};

}  // namespace Logger
}  // namespace Velmora

// Stream statements with the caller's function, file and line filled in:
//   VELMORA_INFO << "connected to " << host;
#define VELMORA_LOG_STREAM_(factory, type) \
  ::Velmora::Logger::LogCategory::GetInstance().factory(__func__, __FILE__, __LINE__, type)

// sdk channel (velmora_sdk.log)
#define VELMORA_ERROR VELMORA_LOG_STREAM_(ErrorStream, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_WARN VELMORA_LOG_STREAM_(WarnStream, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_INFO VELMORA_LOG_STREAM_(InfoStream, ::Velmora::Logger::LOG_TYPE_SDK)
#define VELMORA_DEBUG VELMORA_LOG_STREAM_(DebugStream, ::Velmora::Logger::LOG_TYPE_SDK)
// api channel (velmora_api.log); debug messages always go to the sdk channel.
#define VELMORA_API_ERROR VELMORA_LOG_STREAM_(ErrorStream, ::Velmora::Logger::LOG_TYPE_API)
#define VELMORA_API_WARN VELMORA_LOG_STREAM_(WarnStream, ::Velmora::Logger::LOG_TYPE_API)
#define VELMORA_API_INFO VELMORA_LOG_STREAM_(InfoStream, ::Velmora::Logger::LOG_TYPE_API)

#endif
