# SPDX-License-Identifier: MIT
# Install rules: the shared library, its public headers, a CMake package
# (find_package(velmora_common) -> velmora::velmora_common) and a pkg-config
# file. The internal object library is linked PRIVATE into the shared library
# and is not part of the export set.
include(CMakePackageConfigHelpers)

set(VELMORA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/velmora_common"
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
set(VELMORA_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    CACHE STRING "Where velmora_common.pc is installed, relative to the prefix")

# The public headers are C++17: every user of the library, in the build tree or
# through the installed package, compiles with at least that standard.
target_compile_features(velmora_common INTERFACE cxx_std_17)

# On Windows the DLL goes to bin/ (RUNTIME) and its import library to lib/
# (ARCHIVE).
install(TARGETS velmora_common
  EXPORT velmora_common-targets
  LIBRARY
    DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT velmora_runtime
    NAMELINK_COMPONENT velmora_development
  RUNTIME
    DESTINATION "${CMAKE_INSTALL_BINDIR}"
    COMPONENT velmora_runtime
  ARCHIVE
    DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    COMPONENT velmora_development)

install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/velmora"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  COMPONENT velmora_development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT velmora_common-targets
  NAMESPACE velmora::
  DESTINATION "${VELMORA_INSTALL_CMAKEDIR}"
  COMPONENT velmora_development)

# velmora::format (cmake/VelmoraFormat.cmake), where fmt was found: in an
# export set of its own, so that the core package's targets file never names
# fmt.
if(TARGET velmora_format)
  install(TARGETS velmora_format EXPORT velmora_common-format-targets)
  install(EXPORT velmora_common-format-targets
    NAMESPACE velmora::
    DESTINATION "${VELMORA_INSTALL_CMAKEDIR}"
    COMPONENT velmora_development)
endif()

configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/velmora_common-config.cmake.in"
  "${PROJECT_BINARY_DIR}/velmora_common-config.cmake"
  INSTALL_DESTINATION "${VELMORA_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/velmora_common-config-version.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/velmora_common-config.cmake"
    "${PROJECT_BINARY_DIR}/velmora_common-config-version.cmake"
  DESTINATION "${VELMORA_INSTALL_CMAKEDIR}"
  COMPONENT velmora_development)

# The pkg-config file is written when installing, so that it names the prefix
# actually installed to (also with `cmake --install --prefix DIR`).
foreach(dir IN ITEMS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR VELMORA_INSTALL_PKGCONFIGDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the install prefix for velmora_common.pc")
  endif()
endforeach()
install(CODE "
  set(VELMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VELMORA_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(VELMORA_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(VELMORA_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/velmora_common.pc.in\"
                 \"${PROJECT_BINARY_DIR}/pkgconfig/velmora_common.pc\" @ONLY)
  " COMPONENT velmora_development)
install(FILES "${PROJECT_BINARY_DIR}/pkgconfig/velmora_common.pc"
  DESTINATION "${VELMORA_INSTALL_PKGCONFIGDIR}"
  COMPONENT velmora_development)
