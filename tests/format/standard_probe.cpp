// SPDX-License-Identifier: MIT
// Includes a public header, for the probes of the language standard
// (tests/format/CMakeLists.txt): below C++17 the header must stop the build
// with its own message first; from C++17 on, every header compiles. Only
// compiled, never run.

#if defined(VELMORA_PROBE_LOGGER)
#include "velmora/logger.h"
#elif defined(VELMORA_PROBE_CONVERT)
#include "velmora/convert.h"
#elif defined(VELMORA_PROBE_FORMAT)
#include "velmora/format.h"
#elif defined(VELMORA_PROBE_ALL)
#include "velmora/convert.h"
#include "velmora/logger.h"
#if defined(VELMORA_PROBE_WITH_FMT)
#include "velmora/format.h"
#endif
#else
#error "define one VELMORA_PROBE_* case"
#endif
