# Debian packages, one per install component:
#   libvelmora-common1     the shared library, velmora-log and its manual page
#                          (component velmora_runtime)
#   libvelmora-common-dev  headers, the .so link, the CMake package and the
#                          pkg-config file (component velmora_development);
#                          depends on the runtime package of the same version
# Build them from a tree configured for the system prefix:
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
#   cmake --build build-deb && (cd build-deb && cpack)
# The runtime package's dependencies (libc6, libstdc++6, zlib1g, libminizip1,
# ...) are worked out by dpkg-shlibdeps from the binaries.
set(VELMORA_DEB_MAINTAINER "velmora_common maintainers <maintainers@velmora-common.invalid>")
set(VELMORA_DEB_RELEASE 1)
set(VELMORA_DEB_VERSION "${PROJECT_VERSION}-${VELMORA_DEB_RELEASE}")
include(cmake/VelmoraDebianDocs.cmake)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora-common")
set(CPACK_PACKAGE_VENDOR "velmora_common")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEB_MAINTAINER}")
# Files go where the tree was configured to install them.
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_OUTPUT_FILE_PREFIX "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL velmora_runtime velmora_development)
set(CPACK_COMPONENT_VELMORA_RUNTIME_DISPLAY_NAME "velmora_common runtime")
set(CPACK_COMPONENT_VELMORA_DEVELOPMENT_DISPLAY_NAME "velmora_common development files")
set(CPACK_COMPONENT_VELMORA_DEVELOPMENT_DEPENDS velmora_runtime)

set(CPACK_DEBIAN_PACKAGE_SOURCE velmora-common)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${VELMORA_DEB_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_NAME "libvelmora-common${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_SECTION libs)
# Each description: the summary line, then the long text (an empty line
# separates paragraphs).
set(VELMORA_DEB_ABOUT
  "velmora_common is a process-wide logger with two channels that writes one
time-stamped, flushed line per message, rotates its files by size and zips
rotated files on a background thread, plus conversions between the locale's
narrow encoding, UTF-8 and wide strings.")
set(CPACK_DEBIAN_VELMORA_RUNTIME_DESCRIPTION
  "C++17 logging and text-conversion library
${VELMORA_DEB_ABOUT}

This package holds the shared library and velmora-log, which logs its
standard input through it.")

set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_NAME "libvelmora-common-dev")
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_ARCHITECTURE_INDEPENDENT OFF)
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_DEPENDS
  "libvelmora-common${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-${VELMORA_DEB_RELEASE})")
set(CPACK_DEBIAN_VELMORA_DEVELOPMENT_DESCRIPTION
  "C++17 logging and text-conversion library (development files)
${VELMORA_DEB_ABOUT}

This package holds the headers, the CMake package (find_package) and the
pkg-config file.")

velmora_deb_docs(velmora_runtime "${CPACK_DEBIAN_VELMORA_RUNTIME_PACKAGE_NAME}")
velmora_deb_docs(velmora_development "${CPACK_DEBIAN_VELMORA_DEVELOPMENT_PACKAGE_NAME}")

include(CPack)
