# SPDX-License-Identifier: MIT
# Install-time step of the debug package: the debugging sections of
# VELMORA_DEBUG_BINARY (an unstripped file of the build tree), compressed, as
# <prefix>/lib/debug/.build-id/<first two hex digits of its build id>/<the
# rest>.debug. VELMORA_DEBUG_SCRATCH is a build-tree directory for the copy.
execute_process(COMMAND readelf -n "${VELMORA_DEBUG_BINARY}"
  OUTPUT_VARIABLE notes RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${VELMORA_DEBUG_BINARY} has no build id")
endif()
set(head "${CMAKE_MATCH_1}")
set(rest "${CMAKE_MATCH_2}")
file(MAKE_DIRECTORY "${VELMORA_DEBUG_SCRATCH}")
set(debug_file "${VELMORA_DEBUG_SCRATCH}/${head}${rest}.debug")
execute_process(
  COMMAND objcopy --only-keep-debug --compress-debug-sections=zlib "${VELMORA_DEBUG_BINARY}" "${debug_file}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objcopy could not take the debugging sections of ${VELMORA_DEBUG_BINARY}")
endif()
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${head}" TYPE FILE
  RENAME "${rest}.debug" FILES "${debug_file}")
