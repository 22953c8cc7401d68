// SPDX-License-Identifier: MIT
// Marks the classes the shared library exports. On Linux the library is
// compiled with hidden visibility, so everything without this mark stays
// internal. On Windows the mark exports a class from velmora_common.dll
// while the library is built (VELMORA_EXPORTS) and imports it everywhere
// else.

#ifndef VELMORA_EXPORT_H
#define VELMORA_EXPORT_H

#if defined(_WIN32)
#if defined(VELMORA_EXPORTS)
#define VELMORA_API __declspec(dllexport)
#else
#define VELMORA_API __declspec(dllimport)
#endif
#else
#define VELMORA_API __attribute__((visibility("default")))
#endif

#endif
