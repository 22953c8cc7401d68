// SPDX-License-Identifier: MIT
// The durability of the process's logs (archive/durability.h), set by the
// facade: kKernel, the default, or kDisk.

#ifndef VELMORA_ENGINE_DURABILITY_H
#define VELMORA_ENGINE_DURABILITY_H

#include "archive/durability.h"

namespace velmora::engine {

using archive::Durability;

// Takes effect for the lines that join the commit queue from now on, and
// for the rotations and archive runs that begin from now on. A batch being
// written when the setting changes is synced as the setting was when it
// was taken.
inline void SetDurability(Durability durability) {
  archive::DurabilitySetting().store(durability, std::memory_order_relaxed);
}

inline Durability GetDurability() { return archive::CurrentDurability(); }

}  // namespace velmora::engine

#endif
