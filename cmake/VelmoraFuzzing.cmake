# SPDX-License-Identifier: MIT
# VELMORA_BUILD_FUZZERS builds the fuzz targets of tests/fuzz as libFuzzer
# programs. The library's code is what the fuzzers explore, so every floor of
# src/ gets the coverage instrumentation and the sanitizers through
# VELMORA_LIBRARY_COMPILE_OPTIONS and VELMORA_LIBRARY_LINK_OPTIONS.
set(VELMORA_LIBRARY_COMPILE_OPTIONS "")
set(VELMORA_LIBRARY_LINK_OPTIONS "")
if(VELMORA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_BUILD_FUZZERS needs clang: configure with CC=clang CXX=clang++")
  endif()
  if(VELMORA_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "VELMORA_BUILD_FUZZERS goes with VELMORA_SANITIZE empty or 'address'")
  endif()
  set(velmora_fuzz_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  set(VELMORA_LIBRARY_COMPILE_OPTIONS -fsanitize=fuzzer-no-link ${velmora_fuzz_sanitizers})
  set(VELMORA_LIBRARY_LINK_OPTIONS -fsanitize=fuzzer-no-link -fsanitize=address,undefined)
endif()
