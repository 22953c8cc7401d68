# SPDX-License-Identifier: MIT
# Builds the two probe targets of this folder: REJECTED must fail, naming
# REJECTED_HEADER as not found; ACCEPTED must build.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${REJECTED}
  RESULT_VARIABLE rejected_result OUTPUT_VARIABLE rejected_output ERROR_VARIABLE rejected_output)
if(rejected_result EQUAL 0)
  message(FATAL_ERROR "${REJECTED} compiled: an include against the arrows went through")
endif()
string(FIND "${rejected_output}" "${REJECTED_HEADER}" named)
if(named EQUAL -1)
  message(FATAL_ERROR "${REJECTED} failed for another reason than ${REJECTED_HEADER}:\n${rejected_output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${ACCEPTED}
  RESULT_VARIABLE accepted_result OUTPUT_VARIABLE accepted_output ERROR_VARIABLE accepted_output)
if(NOT accepted_result EQUAL 0)
  message(FATAL_ERROR "${ACCEPTED} did not compile:\n${accepted_output}")
endif()
message(STATUS "an include against the arrows fails (${REJECTED_HEADER}); one along them compiles")
