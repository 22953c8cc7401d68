// SPDX-License-Identifier: MIT
// The one mapping between engine paths and native paths.

#ifndef VELMORA_ADAPTER_PATH_MAP_H
#define VELMORA_ADAPTER_PATH_MAP_H

#include <cstddef>

namespace velmora::adapter {

// Inside the engine every path uses "\\"; the operating system uses "/".
// These two helpers are the only places where one becomes the other.

// Copies an engine path into `out` with every "\\" turned into "/". Returns
// false (and leaves `out` empty) when it does not fit.
bool ToNativePath(const char* enginePath, char* out, std::size_t size);

// Copies a native path into `out` with every "/" turned into "\\". Returns
// false (and leaves `out` empty) when it does not fit.
bool FromNativePath(const char* nativePath, char* out, std::size_t size);

// Native paths may be longer than the engine's 260-byte areas.
inline constexpr std::size_t kNativePathSize = 4096;

}  // namespace velmora::adapter

#endif
