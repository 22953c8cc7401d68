// SPDX-License-Identifier: MIT
// The Os() table itself, for the adapter's own files: defined by the
// platform's file (posix_calls.cpp or win32_calls.cpp) with that platform's
// functions as its entries, read by the calls of adapter.cpp.

#ifndef VELMORA_ADAPTER_OS_TABLE_H
#define VELMORA_ADAPTER_OS_TABLE_H

#include <atomic>

#include "adapter/adapter.h"

namespace velmora::adapter {

extern OsCalls g_os;

template <typename Fn>
Fn Load(const std::atomic<Fn>& slot) {
  return slot.load(std::memory_order_acquire);
}

}  // namespace velmora::adapter

#endif
