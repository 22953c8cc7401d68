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
# The locale wine takes its code page from: en_US gives 1252, the ANSI code
# page the suite's expectations are written for; a test may ask for another.
# Set for wine alone (env), since the host may not have that locale.
exec env LC_ALL="${VELMORA_WINE_LOCALE:-en_US.UTF-8}" wine "$@"
