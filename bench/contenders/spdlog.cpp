// SPDX-License-Identifier: MIT
// spdlog: one synchronous logger on basic_file_sink_mt (or, for the rotating
// workload, rotating_file_sink_mt at 5 MiB with 5 files), flushed after every
// message, with a pattern carrying the same fields as velmora's line.

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e%z][%l][%s:%# %!][P=%P, T=%t][%v]";

class SpdlogBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool rotating, int /*threads*/) override {
    spdlog::sink_ptr sink;
    if (rotating) {
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/spdlog.log", kRotateBytes, kRotateKeep);
    } else {
      sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(dir + "/spdlog.log");
    }
    logger_ = std::make_shared<spdlog::logger>("bench", sink);
    logger_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::local, "\r\n"));
    logger_->set_level(spdlog::level::trace);
    logger_->flush_on(spdlog::level::trace);
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
    logger_->log(spdlog::source_loc{site.file.c_str(), site.line, site.function.c_str()}, spdlog::level::info,
                 spdlog::string_view_t(message.data(), message.size()));
  }
  void Finish() override { logger_.reset(); }
  bool SupportsRotation() const override { return true; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<SpdlogBackend>(); }
const char* ContenderName() { return "spdlog"; }

}  // namespace velmora_bench
