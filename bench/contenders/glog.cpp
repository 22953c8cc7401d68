// SPDX-License-Identifier: MIT
// glog: INFO messages into one log file, flushed after every line
// (logbuflevel -1, logbufsecs 0). glog's prefix is fixed: time with
// microseconds, thread id, file:line; the function name is streamed in
// front of the message, and there is no pid or zone in the line.

#include <glog/logging.h>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

class GlogBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool /*rotating*/, int /*threads*/) override {
    FLAGS_logtostderr = false;
    FLAGS_alsologtostderr = false;
    FLAGS_stderrthreshold = google::GLOG_FATAL;
    FLAGS_logbuflevel = -1;
    FLAGS_logbufsecs = 0;
    FLAGS_log_dir = dir;
    google::InitGoogleLogging(ContenderName());
    google::SetLogDestination(google::GLOG_INFO, (dir + "/glog.").c_str());
    // Only the INFO file: higher levels would also be copied into files of
    // their own.
    google::SetLogDestination(google::GLOG_WARNING, "");
    google::SetLogDestination(google::GLOG_ERROR, "");
    google::SetLogDestination(google::GLOG_FATAL, "");
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
    google::LogMessage(site.file.c_str(), site.line).stream() << site.function << "] " << message;
  }
  void Finish() override { google::ShutdownGoogleLogging(); }
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<GlogBackend>(); }
const char* ContenderName() { return "glog"; }

}  // namespace velmora_bench
