// SPDX-License-Identifier: MIT
// Statements of velmora/format.h that must or must not compile, one case per
// probe target (VELMORA_PROBE_* names it; tests/format/CMakeLists.txt has the
// table). Only compiled, never run.

#include <string>

#include "velmora/format.h"

void Probe(const std::string& name, int ms) {
#if defined(VELMORA_PROBE_ACCEPTED)
  // Every kind of field the checks must let through.
  VELMORA_INFOF("{} took {} ms", name, ms);
  VELMORA_WARNF("no fields, {{braces}}");
  VELMORA_ERRORF("{1} {0} {1}", name, ms);
  VELMORA_DEBUGF("{:>{}} {:.{}f}", name, ms, 1.5, 2);
  VELMORA_API_INFOF("{:#x} {:d}", ms, ms);
  VELMORA_API_DEBUGF("{:*^10} {:e}", name, 2.5);
  if (ms > 0)
    VELMORA_API_ERRORF("{}", ms);
  else
    VELMORA_API_WARNF("{}", name);
#elif defined(VELMORA_PROBE_MISSING_ARGUMENT)
  VELMORA_INFOF("{} took {} ms", name);
  static_cast<void>(ms);
#elif defined(VELMORA_PROBE_UNUSED_ARGUMENT)
  VELMORA_INFOF("{} took ms", name, ms);
#elif defined(VELMORA_PROBE_INTEGER_SPEC_ON_STRING)
  VELMORA_API_WARNF("{:d} took {} ms", name, ms);
#elif defined(VELMORA_PROBE_INDEX_OUT_OF_RANGE)
  VELMORA_DEBUGF("{0} took {2} ms", name, ms);
#else
#error "define one VELMORA_PROBE_* case"
#endif
}
