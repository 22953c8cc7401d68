// SPDX-License-Identifier: MIT
// The crash report on Windows: not there. InstallCrashReporter says so, and
// the rest does nothing.

#include "adapter/crash.h"

namespace velmora::adapter {

bool InstallCrashReporter(CrashReporter /*report*/) { return false; }
void PrepareThreadForCrash() {}
int CaptureFrames(std::uintptr_t* /*addresses*/, int /*capacity*/) { return 0; }
void FindFrameModules(const std::uintptr_t* /*addresses*/, int count, FrameModule* modules) {
  for (int i = 0; i < count; ++i) modules[i] = FrameModule{};
}
void CrashClock(std::int64_t* seconds, int* milliseconds) {
  *seconds = 0;
  *milliseconds = 0;
}
void CrashWrite(std::intptr_t /*descriptor*/, const char* /*data*/, std::size_t /*size*/) {}

}  // namespace velmora::adapter
