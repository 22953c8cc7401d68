// SPDX-License-Identifier: MIT
// LogCategoryStream, the stream statement of the public header, and the
// LogCategory members that make one.

#include <string>
#include <utility>

#include "velmora/logger.h"

namespace Velmora {
namespace Logger {

// A null text_ means nothing to write, and the destructor then returns at once.
LogCategoryStream::LogCategoryStream(LogCategory* owner, PriorityLevel level, const std::string& function,
                                     const std::string& file, int line, LogTypeName type)
    : owner_(owner), level_(level), function_(function), file_(file), line_(line), type_(type), text_(nullptr) {}

// Taking text_ and leaving null behind gives the text one owner: the moved-from stream neither
// prints the message nor deletes the text a second time.
LogCategoryStream::LogCategoryStream(LogCategoryStream&& other) noexcept
    : owner_(other.owner_),
      level_(other.level_),
      function_(std::move(other.function_)),
      file_(std::move(other.file_)),
      line_(other.line_),
      type_(other.type_),
      text_(std::exchange(other.text_, nullptr)) {}

LogCategoryStream::~LogCategoryStream() {
  if (text_ == nullptr) return;
  // Without an owner the text is not printed, but it is still deleted below.
  if (owner_ != nullptr) {
    try {
      // str() makes a copy and can run out of memory, so it stands inside the try.
      const std::string text = text_->str();
      if (type_ == LOG_TYPE_SDK) {
        // The print cuts the text into pieces: 7000 bytes become lines of 3000, 3000 and 1000. An
        // empty text gives no line, as the piece loop never runs.
        owner_->LogPrint(level_, text, function_, file_, line_);
      } else if (type_ == LOG_TYPE_API) {
        owner_->LogPrintApi(level_, text, function_, file_, line_);
      }
    } catch (...) {
      // A destructor must not throw: without memory for the text the
      // message is dropped.
    }
  }
  // Placed after the try block so that the text is freed even when printing threw.
  delete text_;
  text_ = nullptr;
}

// The stream keeps a pointer to this object, so the LogCategory must outlive it. Used as a
// temporary, the stream prints at the end of the full statement; a named one prints when its scope
// ends.
LogCategoryStream LogCategory::GetStream(PriorityLevel level, const std::string& function, const std::string& file,
                                         int line, LogTypeName type) {
  return LogCategoryStream(this, level, function, file, line, type);
}

LogCategoryStream LogCategory::ErrorStream(const std::string& function, const std::string& file, int line,
                                           LogTypeName type) {
  return GetStream(PRIORITY_ERROR, function, file, line, type);
}

LogCategoryStream LogCategory::WarnStream(const std::string& function, const std::string& file, int line,
                                          LogTypeName type) {
  return GetStream(PRIORITY_WARN, function, file, line, type);
}

LogCategoryStream LogCategory::InfoStream(const std::string& function, const std::string& file, int line,
                                          LogTypeName type) {
  return GetStream(PRIORITY_INFO, function, file, line, type);
}

LogCategoryStream LogCategory::DebugStream(const std::string& function, const std::string& file, int line,
                                           LogTypeName /*type*/) {
  // Debug statements always go to the sdk channel.
  return GetStream(PRIORITY_DEBUG, function, file, line, LOG_TYPE_SDK);
}

// Like its siblings this only fixes the level and builds the stream; the message is printed when
// the stream is destroyed.
LogCategoryStream LogCategory::FatalStream(const std::string& function, const std::string& file, int line,
                                           LogTypeName type) {
  return GetStream(PRIORITY_FATAL, function, file, line, type);
}

}  // namespace Logger
}  // namespace Velmora
