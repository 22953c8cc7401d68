# SPDX-License-Identifier: MIT
# Builds each probe of PROBES ("target|kind" entries, separated by ","). A
# probe of kind "compiles" must build; one of any other kind must fail, and
# the first error its compiler reports must be the one of its kind:
#   format     a printf-style format that does not fit its arguments, a
#              warning that -Werror made an error (GCC's and Clang's forms);
#   standard   the public headers' #error for a standard below C++17.
set(first_error_format "Werror(=|,-W)format")
set(first_error_standard "velmora_common's headers need C\\+\\+17 or later")

string(REPLACE "," ";" probes "${PROBES}")
set(failures "")
foreach(probe IN LISTS probes)
  string(REPLACE "|" ";" fields "${probe}")
  list(GET fields 0 target)
  list(GET fields 1 kind)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(kind STREQUAL "compiles")
    if(NOT result EQUAL 0)
      string(APPEND failures "${target} did not compile:\n${output}\n")
    else()
      message(STATUS "${target}: compiles")
    endif()
    continue()
  endif()
  if(result EQUAL 0)
    string(APPEND failures "${target} compiled, though it must fail (${kind})\n")
    continue()
  endif()
  # The first line of the compiler's that reports an error.
  string(REGEX MATCH "[^\n]*error:[^\n]*" first "${output}")
  if(NOT first MATCHES "${first_error_${kind}}")
    string(APPEND failures "${target} failed, but its first error is not the ${kind} one:\n${output}\n")
  else()
    message(STATUS "${target}: rejected first with: ${first}")
  endif()
endforeach()
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
