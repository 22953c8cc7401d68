# SPDX-License-Identifier: MIT
# The two files every Debian package carries in usr/share/doc/<package>/:
#   copyright             machine-readable (copyright-format 1.0), made from
#                         LICENSE at the root
#   changelog.Debian.gz   packaging/debian/changelog, compressed with gzip -9n
# (no package needs a lintian override).
# velmora_deb_docs(COMPONENT PACKAGE) installs them for the package built from
# COMPONENT. The rules are EXCLUDE_FROM_ALL: they belong to the packages
# (cpack installs each component by name), not to `cmake --install`.

set(VELMORA_DEB_SOURCE_DIR "${PROJECT_SOURCE_DIR}/packaging/debian")
set(VELMORA_DEB_DOC_DIR "${PROJECT_BINARY_DIR}/debian-doc")

# The newest changelog entry must be the version the packages get, so that a
# new version cannot be packaged without an entry of its own.
file(STRINGS "${VELMORA_DEB_SOURCE_DIR}/changelog" velmora_changelog_head LIMIT_COUNT 1)
if(NOT velmora_changelog_head MATCHES "^velmora-common \\(([^)]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the first line is not a Debian changelog entry")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VELMORA_DEB_VERSION)
  message(FATAL_ERROR "packaging/debian/changelog starts with version ${CMAKE_MATCH_1}; "
                      "the packages are ${VELMORA_DEB_VERSION}: add an entry for it")
endif()

# copyright: the license text of LICENSE, from its first paragraph after the
# copyright line, with each line indented and empty lines written " .".
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" velmora_license)
if(NOT velmora_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "LICENSE: no line 'Copyright (c) ...' followed by the license text")
endif()
set(VELMORA_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" velmora_license_lines "${CMAKE_MATCH_2}")
set(VELMORA_LICENSE_BODY "")
foreach(line IN LISTS velmora_license_lines)
  if(line STREQUAL "")
    string(APPEND VELMORA_LICENSE_BODY " .\n")
  else()
    string(APPEND VELMORA_LICENSE_BODY " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" VELMORA_LICENSE_BODY "${VELMORA_LICENSE_BODY}")
configure_file("${VELMORA_DEB_SOURCE_DIR}/copyright.in" "${VELMORA_DEB_DOC_DIR}/copyright" @ONLY)

add_custom_command(
  OUTPUT "${VELMORA_DEB_DOC_DIR}/changelog.Debian.gz"
  COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" sh "${VELMORA_DEB_SOURCE_DIR}/changelog"
          "${VELMORA_DEB_DOC_DIR}/changelog.Debian.gz"
  DEPENDS "${VELMORA_DEB_SOURCE_DIR}/changelog"
  COMMENT "Compressing the Debian changelog"
  VERBATIM)
add_custom_target(velmora-deb-changelog ALL DEPENDS "${VELMORA_DEB_DOC_DIR}/changelog.Debian.gz")

function(velmora_deb_docs component package)
  install(FILES "${VELMORA_DEB_DOC_DIR}/copyright" "${VELMORA_DEB_DOC_DIR}/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}"
    COMPONENT ${component}
    EXCLUDE_FROM_ALL)
endfunction()
