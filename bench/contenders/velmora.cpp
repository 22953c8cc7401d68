// velmora through its public API: LogInit once, then LogPrint for every
// message on the sdk channel.

#include "contenders/driver.h"
#include "velmora/logger.h"

namespace velmora_bench {
namespace {

using Velmora::Logger::LogCategory;

class VelmoraBackend final : public Backend {
 public:
  bool Init(const std::string& dir, bool rotating, int /*threads*/) override {
    // Without rotation the limit is set far above what a run writes (the
    // largest value the library keeps, just under 2 GiB).
    const unsigned maxKB = rotating ? kRotateBytes / 1024 : 2097151;
    const unsigned backups = rotating ? kRotateKeep : 1;
    LogCategory::GetInstance().LogInit(dir, maxKB, backups, Velmora::Logger::PRIORITY_DEBUG);
    return true;
  }
  void Log(const CallSite& site, const std::string& message) override {
    LogCategory::GetInstance().LogPrint(Velmora::Logger::PRIORITY_INFO, message, site.function, site.file, site.line);
  }
  void Finish() override { LogCategory::GetInstance().LogUnit(); }
  bool SupportsRotation() const override { return true; }
};

}  // namespace

std::unique_ptr<Backend> MakeBackend() { return std::make_unique<VelmoraBackend>(); }
const char* ContenderName() { return "velmora"; }

}  // namespace velmora_bench
