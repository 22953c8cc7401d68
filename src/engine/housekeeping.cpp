/*
 * Compares a level with the writer's current threshold.
 */
#include "engine/housekeeping.h"

namespace velmora::engine {

// Inclusive: at threshold 2, level 2 passes, 3 does not.
bool LevelEnabled(const LogOneImpl& log, std::int32_t level) { return level <= log.LevelThreshold(); }

}  // namespace velmora::engine
