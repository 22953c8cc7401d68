// SPDX-License-Identifier: MIT
// The one mapping between engine paths ("\\") and native paths ("/").

#include "adapter/path_map.h"

#include <cstring>

namespace velmora::adapter {
namespace {

bool CopyReplacing(const char* in, char* out, std::size_t size, char from, char to) {
  if (out == nullptr || size == 0) return false;
  if (in == nullptr) {
    out[0] = '\0';
    return false;
  }
  const std::size_t len = std::strlen(in);
  if (len >= size) {
    out[0] = '\0';
    return false;
  }
  for (std::size_t i = 0; i < len; ++i) out[i] = in[i] == from ? to : in[i];
  out[len] = '\0';
  return true;
}

}  // namespace

// On Windows the engine's form is the native one: both copy as they are.
#ifdef _WIN32
constexpr char kNativeSeparator = '\\';
#else
constexpr char kNativeSeparator = '/';
#endif

bool ToNativePath(const char* enginePath, char* out, std::size_t size) {
  return CopyReplacing(enginePath, out, size, '\\', kNativeSeparator);
}

bool FromNativePath(const char* nativePath, char* out, std::size_t size) {
  return CopyReplacing(nativePath, out, size, kNativeSeparator, '\\');
}

}  // namespace velmora::adapter
