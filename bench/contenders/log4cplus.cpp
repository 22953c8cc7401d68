// SPDX-License-Identifier: MIT
// log4cplus: one logger with a FileAppender in append mode, flushed after
// every event, and a PatternLayout with the same fields as velmora's line.

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

class Log4cplusBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool /*rotating*/, int /*threads*/) override {
    log4cplus::SharedAppenderPtr appender(
        new log4cplus::FileAppender(dir + "/log4cplus.log", std::ios_base::app, /*immediateFlush=*/true));
    appender->setLayout(
        std::make_unique<log4cplus::PatternLayout>("[%D{%Y-%m-%d %H:%M:%S.%q%z}][%p][%b:%L %M][P=%i, T=%T][%m]\r\n"));
    logger_ = log4cplus::Logger::getInstance("bench");
    logger_.addAppender(appender);
    logger_.setAdditivity(false);
    logger_.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
    if (logger_.isEnabledFor(log4cplus::INFO_LOG_LEVEL)) {
      logger_.forcedLog(log4cplus::INFO_LOG_LEVEL, message, site.file.c_str(), site.line, site.function.c_str());
    }
  }
  void Finish() override { logger_.removeAllAppenders(); }

 private:
  log4cplus::Initializer initializer_;
  log4cplus::Logger logger_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<Log4cplusBackend>(); }
const char* ContenderName() { return "log4cplus"; }

}  // namespace velmora_bench
