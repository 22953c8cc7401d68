# SPDX-License-Identifier: MIT
# minizip, as the target velmora::minizip. On Linux it is Debian's
# libminizip (pkg-config). For Windows it is built here from the sources of
# Debian's source package (apt-get source minizip; scripts/windows.sh fetches
# them), given as VELMORA_MINIZIP_SOURCE_DIR, against the mingw-w64 zlib; the
# headers are offered as <minizip/...>, as the Linux package installs them.

if(WIN32)
  set(VELMORA_MINIZIP_SOURCE_DIR "" CACHE PATH "Sources of Debian's minizip package (zip.c, unzip.c, ioapi.c, iowin32.c)")
  if(NOT EXISTS "${VELMORA_MINIZIP_SOURCE_DIR}/zip.c")
    message(FATAL_ERROR "VELMORA_MINIZIP_SOURCE_DIR must name the sources of minizip (apt-get source minizip); "
                        "scripts/windows.sh fetches them")
  endif()
  enable_language(C)
  set(minizip_include "${CMAKE_BINARY_DIR}/minizip-include")
  foreach(header IN ITEMS zip.h unzip.h ioapi.h iowin32.h crypt.h)
    configure_file("${VELMORA_MINIZIP_SOURCE_DIR}/${header}" "${minizip_include}/minizip/${header}" COPYONLY)
  endforeach()
  add_library(velmora_minizip STATIC
    "${VELMORA_MINIZIP_SOURCE_DIR}/zip.c"
    "${VELMORA_MINIZIP_SOURCE_DIR}/unzip.c"
    "${VELMORA_MINIZIP_SOURCE_DIR}/ioapi.c"
    "${VELMORA_MINIZIP_SOURCE_DIR}/iowin32.c")
  target_include_directories(velmora_minizip PUBLIC "${minizip_include}" PRIVATE "${minizip_include}/minizip")
  target_link_libraries(velmora_minizip PUBLIC ZLIB::ZLIB)
  # Someone else's code: built as it is, without the project's warnings.
  target_compile_options(velmora_minizip PRIVATE -w)
  set_target_properties(velmora_minizip PROPERTIES POSITION_INDEPENDENT_CODE ON)
  add_library(velmora::minizip ALIAS velmora_minizip)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
  add_library(velmora::minizip ALIAS PkgConfig::MINIZIP)
endif()
