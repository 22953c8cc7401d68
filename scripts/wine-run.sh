#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program of the cross build under wine, finding the mingw-w64
# runtime DLLs (libstdc++, libgcc, winpthreads, zlib) where Debian installs
# them. The toolchain files use it as CMake's cross-compiling emulator:
#   scripts/wine-run.sh TRIPLE PROGRAM [ARGUMENTS...]
# TRIPLE is i686-w64-mingw32 or x86_64-w64-mingw32.
set -euo pipefail
triple=$1
shift
runtime=$(dirname "$("$triple-g++-posix" -print-file-name=libstdc++-6.dll)")
export WINEPATH="Z:${runtime//\//\\};Z:\\usr\\$triple\\lib${WINEPATH:+;$WINEPATH}"
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
