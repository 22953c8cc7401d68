#ifndef VELMORA_ENGINE_HOUSEKEEPING_H
#define VELMORA_ENGINE_HOUSEKEEPING_H

// Stand-alone engine operations beside the archive housekeeping of
// src/archive; nothing in the library calls them.

#include <cstdint>

#include "engine/log_one_impl.h"

namespace velmora::engine {

// True when a message of `level` passes the writer's threshold, the test the
// line writer makes.
bool LevelEnabled(const LogOneImpl& log, std::int32_t level);

// Sets directory (260 bytes) to base + "\\Log\\", creating it, and name (260
// bytes) to the fallback file name. Stops when a text does not fit.
void UseFallbackLocation(const char* base, char* directory, char* name);

}  // namespace velmora::engine

#endif
