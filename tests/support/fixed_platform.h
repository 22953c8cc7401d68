// SPDX-License-Identifier: MIT
// A fixed clock, time zone and process and thread ids for the tests, set
// through the adapter's table.

#ifndef VELMORA_TESTS_SUPPORT_FIXED_PLATFORM_H
#define VELMORA_TESTS_SUPPORT_FIXED_PLATFORM_H

#include <atomic>
#include <cstdint>

#include "adapter/adapter.h"

namespace velmora::test {

// Fixes the clock, the time zone and both ids for the lifetime of the object:
// by default 2024-03-14 13:05:09.042, zone 480, process 4120, thread 7764.
class FixedPlatform {
 public:
  FixedPlatform();
  ~FixedPlatform() = default;
  FixedPlatform(const FixedPlatform&) = delete;
  FixedPlatform& operator=(const FixedPlatform&) = delete;

  static void SetTime(const adapter::LocalTime& t);
  static void SetZone(int minutes);

 private:
  adapter::ScopedOverride<void (*)(adapter::LocalTime*)> clock_;
  adapter::ScopedOverride<int (*)()> zone_;
  adapter::ScopedOverride<std::uint64_t (*)()> pid_;
  adapter::ScopedOverride<std::uint64_t (*)()> tid_;
};

}  // namespace velmora::test

#endif
