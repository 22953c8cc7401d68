// SPDX-License-Identifier: MIT
// Bounded formatting and copies into fixed areas: printf-style formatting and
// copying that fail whole instead of truncating.

#ifndef VELMORA_UTIL_BOUNDED_H
#define VELMORA_UTIL_BOUNDED_H

#include <cstdarg>
#include <cstddef>

namespace velmora::text {

// printf-style formatting into an area of `size` bytes. Returns the length
// written (without the NUL), or -1 when the output does not fit or the format
// fails. Never truncates: after a failure the area holds an empty text.
int FormatBounded(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VFormatBounded(char* out, std::size_t size, const char* format, std::va_list args)
    __attribute__((format(printf, 3, 0)));

// The length printf-style formatting of `format` gives (without the NUL), or
// -1 when the format fails.
int FormattedLength(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

// Copies the terminated text `src` into an area of `size` bytes. Returns its
// length, or -1 when it does not fit (the area then holds an empty text).
int CopyBounded(char* out, std::size_t size, const char* src);

// Appends `src` to the terminated text already in `out`. Returns the new
// length, or -1 when the result does not fit (the area then holds an empty text).
int AppendBounded(char* out, std::size_t size, const char* src);

}  // namespace velmora::text

#endif
