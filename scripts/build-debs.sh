#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages from one configured tree and lists them:
#   bash scripts/build-debs.sh
# The tree is build-deb/ (VELMORA_DEB_BUILD_DIR selects another): prefix
# /usr, RelWithDebInfo, with the build flags of a Debian package build
# (dpkg-buildflags, all hardening features). The packages go to
# <tree>/packages/: libvelmora-common1, libvelmora-common-dev, velmora-tools
# and velmora-common-dbg (cmake/VelmoraPackaging.cmake). VELMORA_JOBS is the
# number of parallel build jobs (default: the number of processors).
# It installs what it needs first (scripts/install-deps.sh: the compiler,
# CMake, the libraries, dpkg-dev for dpkg-buildflags, dpkg-shlibdeps and
# dpkg-gensymbols, binutils for the debugging symbols); VELMORA_SKIP_DEPS=1
# skips that.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${VELMORA_DEB_BUILD_DIR:-build-deb}
jobs=${VELMORA_JOBS:-$(nproc)}

eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
cmake --preset deb -B "$build" \
  -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS"
cmake --build "$build" -j "$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack)

echo
for deb in "$build"/packages/*.deb; do
  printf '%s: %s bytes, installed size %s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "/", $6); printf "  %9d  %s%s\n", $3, $6, ($7 == "->" ? " -> " $8 : "") }'
done
