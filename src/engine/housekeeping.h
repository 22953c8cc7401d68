#ifndef VELMORA_ENGINE_HOUSEKEEPING_H
#define VELMORA_ENGINE_HOUSEKEEPING_H

// Stand-alone engine operations beside the archive housekeeping of
// src/archive; nothing in the library calls them. The fallback-location step
// is UseFallbackLocation of engine/location.h.

#include <cstdint>

#include "engine/log_one_impl.h"

namespace velmora::engine {

// True when a message of `level` passes the writer's threshold, the test the
// line writer makes.
bool LevelEnabled(const LogOneImpl& log, std::int32_t level);

}  // namespace velmora::engine

#endif
