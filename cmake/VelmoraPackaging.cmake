# SPDX-License-Identifier: MIT
# Debian packages, one per install component, all from one configured tree:
#
#   libvelmora-common1     the shared library, stripped (velmora_runtime)
#   libvelmora-common-dev  headers, the .so link, the CMake package and the
#                          pkg-config file (velmora_development)
#   velmora-tools          every program and manual page of the component
#                          velmora_tools, stripped
#   velmora-common-dbg     the detached debugging symbols of the library and
#                          of those programs (velmora_debug)
#
# Build them from a tree configured for the system prefix:
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack)
#
# The library package declares its ABI in DEBIAN/symbols, the committed list
# packaging/debian/libvelmora-common1.symbols (checked against the built
# library by the test velmora_abi_symbols), and in DEBIAN/shlibs, so that a
# program built against version X of it depends on libvelmora-common1 (>= X),
# any later 1.x included. The dynamic linker's cache is updated through the
# ldconfig trigger: no package has a maintainer script. Every package's
# dependencies on shared libraries are worked out by dpkg-shlibdeps when
# cpack runs (cmake/VelmoraCPackProject.cmake.in), the tools' dependency on
# the library from those two files.
set(VELMORA_DEB_MAINTAINER "velmora_common maintainers <maintainers@velmora-common.invalid>")
set(VELMORA_DEB_RELEASE 1)
set(VELMORA_DEB_VERSION "${PROJECT_VERSION}-${VELMORA_DEB_RELEASE}")
include(cmake/VelmoraDebianDocs.cmake)

set(VELMORA_DEB_RUNTIME "libvelmora-common${PROJECT_VERSION_MAJOR}")
set(VELMORA_DEB_DEVELOPMENT "libvelmora-common-dev")
set(VELMORA_DEB_TOOLS "velmora-tools")
set(VELMORA_DEB_DEBUG "velmora-common-dbg")
set(VELMORA_ABI_SYMBOLS "${PROJECT_SOURCE_DIR}/packaging/debian/${VELMORA_DEB_RUNTIME}.symbols")

# The exported symbols of the built library against the committed list.
if(VELMORA_BUILD_TESTS)
  add_test(NAME velmora_abi_symbols
    COMMAND bash "${PROJECT_SOURCE_DIR}/packaging/check-abi.sh" "$<TARGET_FILE:velmora_common>"
            "${VELMORA_ABI_SYMBOLS}" "${PROJECT_VERSION}")
  set_tests_properties(velmora_abi_symbols PROPERTIES LABELS packaging)
endif()

# ---------------------------------------------------------------- debug info
# The debug package holds, for the library and every program under tools/,
# the debugging sections of the unstripped file of the build tree in
# /usr/lib/debug/.build-id/<xx>/<rest of the build id>.debug, where gdb looks
# for them; cpack strips the copies the other packages hold (CPACK_STRIP_FILES),
# which keeps their build ids.

# velmora_programs_below(DIR OUT): every executable target defined in DIR or
# the directories below it.
function(velmora_programs_below dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    velmora_programs_below("${subdirectory}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

velmora_programs_below("${PROJECT_SOURCE_DIR}/tools" velmora_tool_programs)
foreach(target IN ITEMS velmora_common ${velmora_tool_programs})
  target_link_options(${target} PRIVATE "LINKER:--build-id=sha1")
  install(CODE "
    set(VELMORA_DEBUG_BINARY \"$<TARGET_FILE:${target}>\")
    set(VELMORA_DEBUG_SCRATCH \"${PROJECT_BINARY_DIR}/debug-info\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/VelmoraInstallDebugInfo.cmake\")
    " COMPONENT velmora_debug EXCLUDE_FROM_ALL)
endforeach()

# ---------------------------------------------------------------- control files
# DEBIAN/shlibs, DEBIAN/symbols and DEBIAN/triggers of the library package.
# shlibs serves tools that do not read symbols files: it asks for the version
# that brought in the newest symbol of the list.
set(VELMORA_DEB_CONTROL_DIR "${PROJECT_BINARY_DIR}/debian-control")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELMORA_ABI_SYMBOLS}")
file(STRINGS "${VELMORA_ABI_SYMBOLS}" velmora_abi_lines REGEX "^ ")
set(velmora_abi_version "")
foreach(line IN LISTS velmora_abi_lines)
  if(line MATCHES " ([^ ]+)$" AND (velmora_abi_version STREQUAL "" OR CMAKE_MATCH_1 VERSION_GREATER velmora_abi_version))
    set(velmora_abi_version "${CMAKE_MATCH_1}")
  endif()
endforeach()
file(WRITE "${VELMORA_DEB_CONTROL_DIR}/shlibs.new"
  "libvelmora_common ${PROJECT_VERSION_MAJOR} ${VELMORA_DEB_RUNTIME} (>= ${velmora_abi_version})\n")
file(WRITE "${VELMORA_DEB_CONTROL_DIR}/triggers.new" "activate-noawait ldconfig\n")
foreach(name IN ITEMS shlibs triggers)
  file(COPY_FILE "${VELMORA_DEB_CONTROL_DIR}/${name}.new" "${VELMORA_DEB_CONTROL_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${VELMORA_DEB_CONTROL_DIR}/${name}.new")
endforeach()
# DEBIAN/symbols is made when cpack runs, from the built library and the list.

# ---------------------------------------------------------------- CPack
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora-common")
set(CPACK_PACKAGE_VENDOR "velmora_common")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEB_MAINTAINER}")
# Files go where the tree was configured to install them.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora_runtime velmora_development velmora_tools velmora_debug)

set(CPACK_DEBIAN_PACKAGE_SOURCE velmora-common)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VELMORA_DEB_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack's own dpkg-shlibdeps run would add ldconfig calls as postinst and
# postrm scripts; the project configuration file does that work instead.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
configure_file("${CMAKE_CURRENT_LIST_DIR}/VelmoraCPackProject.cmake.in"
  "${PROJECT_BINARY_DIR}/VelmoraCPackProject.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/VelmoraCPackProject.cmake")

# Each description: the summary line, then the long text (an empty line
# separates paragraphs).
set(VELMORA_DEB_ABOUT
  "velmora_common is a process-wide logger with two channels that writes one
time-stamped, flushed line per message, rotates its files by size and zips
rotated files on a background thread, plus conversions between the locale's
narrow encoding, UTF-8 and wide strings.")

set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_NAME "${VELMORA_DEB_RUNTIME}")
set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${VELMORA_DEB_CONTROL_DIR}/shlibs" "${VELMORA_DEB_CONTROL_DIR}/symbols" "${VELMORA_DEB_CONTROL_DIR}/triggers")
set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_VELMORA_RUNTIME_DESCRIPTION
  "C++17 logging and text-conversion library
${VELMORA_DEB_ABOUT}

This package holds the shared library.")

set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_NAME "${VELMORA_DEB_DEVELOPMENT}")
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_DEPENDS "${VELMORA_DEB_RUNTIME} (= ${VELMORA_DEB_VERSION})")
# velmora/format.h and the CMake target velmora::format need fmt; the rest
# of the package does not.
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_SUGGESTS "libfmt-dev")
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_DESCRIPTION
  "C++17 logging and text-conversion library (development files)
${VELMORA_DEB_ABOUT}

This package holds the headers, the CMake package (find_package), the
pkg-config file, the documentation of the interface and example programs.
The fmt-style statements of velmora/format.h need libfmt-dev.")

set(CPACK_DEBIAN_VELMORA_TOOLS_PACKAGE_NAME "${VELMORA_DEB_TOOLS}")
set(CPACK_DEBIAN_VELMORA_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_VELMORA_TOOLS_DESCRIPTION
  "command-line programs of the velmora_common logging library
${VELMORA_DEB_ABOUT}

This package holds velmora-log, which logs standard input or a named pipe
line by line through the library, so that the output of any program gets
rotated, zipped log files; it can serve as the log writer of a service.")

set(CPACK_DEBIAN_VELMORA_DEBUG_PACKAGE_NAME "${VELMORA_DEB_DEBUG}")
set(CPACK_DEBIAN_VELMORA_DEBUG_PACKAGE_SECTION debug)
# The symbols match only the binaries of the same build.
set(CPACK_DEBIAN_VELMORA_DEBUG_PACKAGE_DEPENDS
  "${VELMORA_DEB_RUNTIME} (= ${VELMORA_DEB_VERSION}) | ${VELMORA_DEB_TOOLS} (= ${VELMORA_DEB_VERSION})")
set(CPACK_DEBIAN_VELMORA_DEBUG_DESCRIPTION
  "debugging symbols of velmora_common and its programs
${VELMORA_DEB_ABOUT}

This package holds the detached debugging symbols of ${VELMORA_DEB_RUNTIME}
and ${VELMORA_DEB_TOOLS}, which debuggers find by the build ids of the
stripped binaries.")

velmora_deb_docs(velmora_runtime "${VELMORA_DEB_RUNTIME}")
velmora_deb_docs(velmora_development "${VELMORA_DEB_DEVELOPMENT}")
velmora_deb_docs(velmora_tools "${VELMORA_DEB_TOOLS}")
# The example systemd unit that runs a program with its output piped through
# velmora-log.
install(FILES "${PROJECT_SOURCE_DIR}/examples/systemd/example-server.service"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELMORA_DEB_TOOLS}/examples"
  COMPONENT velmora_tools
  EXCLUDE_FROM_ALL)
velmora_deb_docs(velmora_debug "${VELMORA_DEB_DEBUG}")
# The development package's documentation: the interface, the line format
# and where log files go, and the example programs with the consumer
# project (examples/consumer, built against the installed package).
set(VELMORA_DEB_DEVELOPMENT_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELMORA_DEB_DEVELOPMENT}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/api.md" "${PROJECT_SOURCE_DIR}/docs/log-format.md"
              "${PROJECT_SOURCE_DIR}/docs/locations.md"
  DESTINATION "${VELMORA_DEB_DEVELOPMENT_DOC_DIR}"
  COMPONENT velmora_development
  EXCLUDE_FROM_ALL)
file(GLOB velmora_example_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/examples/*.cpp")
install(FILES ${velmora_example_sources}
  DESTINATION "${VELMORA_DEB_DEVELOPMENT_DOC_DIR}/examples"
  COMPONENT velmora_development
  EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/examples/consumer/CMakeLists.txt" "${PROJECT_SOURCE_DIR}/examples/consumer/Makefile"
              "${PROJECT_SOURCE_DIR}/examples/consumer/main.cpp"
  DESTINATION "${VELMORA_DEB_DEVELOPMENT_DOC_DIR}/examples/consumer"
  COMPONENT velmora_development
  EXCLUDE_FROM_ALL)

include(CPack)
