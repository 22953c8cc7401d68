// SPDX-License-Identifier: MIT
// printf-style statements of velmora/logger.h that must or must not compile
// with -Werror, one case per probe target (VELMORA_PROBE_* names it;
// tests/format/CMakeLists.txt has the table). Only compiled, never run.

#include "velmora/logger.h"

using Velmora::Logger::LogCategory;
using Velmora::Logger::PRIORITY_ERROR;
using Velmora::Logger::PRIORITY_INFO;
using Velmora::Logger::PRIORITY_WARN;

void Probe([[maybe_unused]] const char* name, [[maybe_unused]] int ms, [[maybe_unused]] double ratio,
           [[maybe_unused]] long long big) {
#if defined(VELMORA_PROBE_PRINTF_ACCEPTED)
  // Every form the checks must let through.
  VELMORA_PRINTF(PRIORITY_INFO, "%s took %d ms", name, ms);
  VELMORA_PRINTF(PRIORITY_WARN, "no arguments, 100%%");
  VELMORA_API_PRINTF(PRIORITY_ERROR, "%.2f %lld %c %5s|%-3d", ratio, big, 'x', name, ms);
  if (ms > 0)
    VELMORA_PRINTF(PRIORITY_INFO, "%d", ms);
  else
    VELMORA_API_PRINTF(PRIORITY_INFO, "%s", name);
  LogCategory::GetInstance().LogPrintf(PRIORITY_INFO, __func__, __FILE__, __LINE__, "%s=%d", name, ms);
  LogCategory::GetInstance().LogPrintfApi(PRIORITY_INFO, __func__, __FILE__, __LINE__, "%g", ratio);
#elif defined(VELMORA_PROBE_PRINTF_TYPE_MISMATCH)
  VELMORA_PRINTF(PRIORITY_INFO, "%d ms", name);
#elif defined(VELMORA_PROBE_PRINTF_MISSING_ARGUMENT)
  VELMORA_API_PRINTF(PRIORITY_INFO, "%s took %d ms", name);
#elif defined(VELMORA_PROBE_PRINTF_EXTRA_ARGUMENT)
  VELMORA_PRINTF(PRIORITY_INFO, "%s took ms", name, ms);
#elif defined(VELMORA_PROBE_PRINTF_MEMBER_MISMATCH)
  LogCategory::GetInstance().LogPrintfApi(PRIORITY_INFO, __func__, __FILE__, __LINE__, "%s", ms);
#elif defined(VELMORA_PROBE_PRINTF_REMOVED_STILL_CHECKED)
  // VELMORA_ACTIVE_LEVEL=-1 (see the table) removes the statement; its
  // arguments are still checked.
  VELMORA_PRINTF(PRIORITY_ERROR, "%d", ratio);
#else
#error "define one VELMORA_PROBE_* case"
#endif
}
