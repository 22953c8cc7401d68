#include "engine/housekeeping.h"

#include "engine/location.h"
#include "util/bounded.h"
#include "util/fixed_text.h"

namespace velmora::engine {

bool LevelEnabled(const LogOneImpl& log, std::int32_t level) { return level <= log.LevelThreshold(); }

void UseFallbackLocation(const char* base, char* directory, char* name) {
  if (base == nullptr || directory == nullptr || name == nullptr) return;
  if (util::CopyBounded(directory, util::kPathSize, base) < 0) return;
  if (util::AppendBounded(directory, util::kPathSize, "\\Log\\") < 0) return;
  MakeDirectory(directory);
  util::CopyBounded(name, util::kPathSize, kFallbackFileName);
}

}  // namespace velmora::engine
