// SPDX-License-Identifier: MIT
// The compiler-specific marks of the public headers, and their check of the
// language standard. VELMORA_API marks the classes the shared library
// exports. On Linux the library is compiled with hidden visibility, so
// everything without this mark stays internal. On Windows the mark exports a
// class from velmora_common.dll while the library is built (VELMORA_EXPORTS)
// and imports it everywhere else.

#ifndef VELMORA_EXPORT_H
#define VELMORA_EXPORT_H

// Every public header includes this one first, so that a build below C++17
// stops here with this message rather than deep inside a header. MSVC keeps
// __cplusplus at 199711L unless told otherwise (/Zc:__cplusplus) and gives
// the standard in _MSVC_LANG.
#if (defined(_MSVC_LANG) && _MSVC_LANG < 201703L) || (!defined(_MSVC_LANG) && __cplusplus < 201703L)
#error "velmora_common's headers need C++17 or later: compile with -std=c++17 (MSVC: /std:c++17) or a newer standard"
#endif

#if defined(_WIN32)
#if defined(VELMORA_EXPORTS)
#define VELMORA_API __declspec(dllexport)
#else
#define VELMORA_API __declspec(dllimport)
#endif
#else
#define VELMORA_API __attribute__((visibility("default")))
#endif

// Lets GCC and Clang check a printf-style format against its arguments;
// other compilers see nothing, so the headers compile with them too.
#if defined(__GNUC__) || defined(__clang__)
#define VELMORA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#else
#define VELMORA_PRINTF_FORMAT(format_index, first_argument)
#endif

#endif
