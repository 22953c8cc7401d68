// SPDX-License-Identifier: MIT
// velmora through its public API: LogInit once, then every message on the
// sdk channel in one of three forms, chosen when the program is built
// (VELMORA_BENCH_FORM):
//   1  velmora          VELMORA_LOG at four call sites: the form the API
//                       documents (__func__ and __FILE__ as literals)
//   2  velmora_strings  LogPrint with the caller's function and file as
//                       ready-made std::strings
//   3  velmora_stream   a VELMORA_INFO stream statement at four call sites
// The message is the same ready-made std::string in every form.
// Built with VELMORA_BENCH_DISK (velmora_disk, the first form), every call
// returns only once its line is synced to the disk
// (SetDurability(Durability::disk)).

#include <iterator>

#include "contenders/driver.h"
#include "velmora/logger.h"

#ifndef VELMORA_BENCH_FORM
#error "VELMORA_BENCH_FORM must be 1, 2 or 3"
#endif

namespace velmora_bench {
namespace {

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_INFO;

// The call sites, as a program has them: the macro fills in the function,
// the file and the line.
#if VELMORA_BENCH_FORM == 2
#elif VELMORA_BENCH_FORM == 3
void Connect(const std::string& message) { VELMORA_INFO << message; }
void OnData(const std::string& message) { VELMORA_INFO << message; }
void Evict(const std::string& message) { VELMORA_INFO << message; }
void Dispatch(const std::string& message) { VELMORA_INFO << message; }
#else
void Connect(const std::string& message) { VELMORA_LOG(PRIORITY_INFO, message); }
void OnData(const std::string& message) { VELMORA_LOG(PRIORITY_INFO, message); }
void Evict(const std::string& message) { VELMORA_LOG(PRIORITY_INFO, message); }
void Dispatch(const std::string& message) { VELMORA_LOG(PRIORITY_INFO, message); }
#endif
#if VELMORA_BENCH_FORM != 2
void (*const kSites[])(const std::string&) = {Connect, OnData, Evict, Dispatch};
#endif

class VelmoraBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool rotating, int /*threads*/) override {
    // Without rotation the limit is set far above what a run writes (the
    // largest value the library keeps, just under 2 GiB).
    const unsigned maxKB = rotating ? kRotateBytes / 1024 : 2097151;
    const unsigned backups = rotating ? kRotateKeep : 1;
#ifdef VELMORA_BENCH_DISK
    LogCategory::GetInstance().SetDurability(Velmora::Logger::Durability::disk);
#endif
    LogCategory::GetInstance().LogInit(dir, maxKB, backups, Velmora::Logger::PRIORITY_DEBUG);
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
#if VELMORA_BENCH_FORM == 2
    LogCategory::GetInstance().LogPrint(PRIORITY_INFO, message, site.function, site.file, site.line);
#else
    kSites[static_cast<std::size_t>(&site - CallSites().data()) % std::size(kSites)](message);
#endif
  }
  void Finish() override { LogCategory::GetInstance().LogUnit(); }
  bool SupportsRotation() const override { return true; }
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<VelmoraBackend>(); }

const char* ContenderName() {
#if defined(VELMORA_BENCH_DISK)
  return "velmora_disk";
#elif VELMORA_BENCH_FORM == 1
  return "velmora";
#elif VELMORA_BENCH_FORM == 2
  return "velmora_strings";
#else
  return "velmora_stream";
#endif
}

}  // namespace velmora_bench
