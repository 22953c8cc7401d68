# SPDX-License-Identifier: MIT
# velmora::format, the fmt-style statements of include/velmora/format.h: an
# interface target that gives fmt::fmt and the public include directory, made
# only where fmt is found. A program links it beside velmora::velmora_common
# (the tests beside the internal objects, which is why it does not name the
# shared library). The library itself never uses fmt, so the core target, its
# package and its Debian package have no dependency on it.
# cmake/VelmoraInstall.cmake installs the target in a targets file of its
# own, which the package's configuration file reads only once it has found
# fmt.
find_package(fmt 9 CONFIG QUIET)
if(NOT fmt_FOUND)
  message(STATUS "velmora::format: fmt not found, velmora/format.h has no target")
  return()
endif()
message(STATUS "velmora::format: fmt ${fmt_VERSION}")

add_library(velmora_format INTERFACE)
add_library(velmora::format ALIAS velmora_format)
set_target_properties(velmora_format PROPERTIES EXPORT_NAME format)
target_link_libraries(velmora_format INTERFACE fmt::fmt)
target_include_directories(velmora_format INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(velmora_format INTERFACE cxx_std_17)

