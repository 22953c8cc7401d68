// SPDX-License-Identifier: MIT
// Boost.Log: a synchronous sink over text_file_backend in append mode with
// auto_flush(true). Time stamp, process and thread id come from the common
// attributes; file, line and function are attached to each record with
// add_value, the library's way for per-record values.

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>

#include "contenders/driver.h"

namespace velmora_bench {
namespace {

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace sinks = boost::log::sinks;
namespace src = boost::log::sources;
namespace keywords = boost::log::keywords;
using Severity = boost::log::trivial::severity_level;

// Adapts the Boost.Log core, which is shared by the whole process, to the Backend interface. Init
// registers one file sink there, Log sends records from whichever thread calls it, and the core
// passes them to that sink; Finish unregisters it. Log and the formatter are tied together only by
// attribute names and types, so the two must change together. SupportsRotation keeps its default
// of false, so the driver turns down the latency workload before Init is reached.
class BoostLogBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool /*rotating*/, int /*threads*/) override {
    auto backend = boost::make_shared<sinks::text_file_backend>(
        keywords::file_name = dir + "/boostlog.log", keywords::open_mode = std::ios_base::out | std::ios_base::app);
    backend->auto_flush(true);
    sink_ = boost::make_shared<sinks::synchronous_sink<sinks::text_file_backend>>(backend);
    // An attribute that is missing or has another type prints as nothing instead of failing:
    // "Line" has to be attached as an int and "File" as a std::string. The text ends in "\r" alone
    // because the file backend adds the "\n" after each record.
    sink_->set_formatter(
        expr::stream << "[" << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                     << "][" << logging::trivial::severity << "][" << expr::attr<std::string>("File") << ":"
                     << expr::attr<int>("Line") << " " << expr::attr<std::string>("Function")
                     << "][P=" << expr::attr<logging::attributes::current_process_id::value_type>("ProcessID")
                     << ", T=" << expr::attr<logging::attributes::current_thread_id::value_type>("ThreadID") << "]["
                     << expr::smessage << "]\r");
    logging::core::get()->add_sink(sink_);
    // Supplies the TimeStamp, ProcessID and ThreadID values that the formatter looks up by name.
    logging::add_common_attributes();
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
    // severity_logger does no locking of its own, so each thread gets its own instance; the
    // synchronous sink serializes the writing.
    thread_local src::severity_logger<Severity> lg;
    BOOST_LOG_SEV(lg, Severity::info) << logging::add_value("File", site.baseName)
                                      << logging::add_value("Line", site.line)
                                      << logging::add_value("Function", site.function) << message;
  }
  void Finish() override {
    // The core holds a reference to the sink too, so both have to be dropped before the sink can
    // be destroyed and its file closed.
    logging::core::get()->remove_sink(sink_);
    sink_.reset();
  }

 private:
  boost::shared_ptr<sinks::synchronous_sink<sinks::text_file_backend>> sink_;
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<BoostLogBackend>(); }
const char* ContenderName() { return "boostlog"; }

}  // namespace velmora_bench
