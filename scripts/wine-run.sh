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
# page the suite's expectations are written for; a test may ask for another
# (VELMORA_WINE_LOCALE). Wine names the Linux files of non-ASCII Windows
# names in the locale's encoding, so the locale must exist on the host: the
# two the suite uses are compiled once (localedef, from Debian's `locales`)
# into a cache, and set for wine alone.
locales=${VELMORA_WINE_LOCPATH:-${XDG_CACHE_HOME:-$HOME/.cache}/velmora/wine-locales}
if [[ ! -d "$locales/en_US.UTF-8" || ! -d "$locales/zh_CN.UTF-8" ]]; then
  mkdir -p "$locales"
  (
    flock 9
    for name in en_US zh_CN; do
      [[ -d "$locales/$name.UTF-8" ]] || localedef -i "$name" -f UTF-8 "$locales/$name.UTF-8" >/dev/null 2>&1 || true
    done
  ) 9>"$locales/.lock"
fi
# Under load wine now and then fails to start the program at all
# ("ShellExecuteEx failed"), before it has run or read anything: that start
# is tried again, up to three times.
seen=$(mktemp)
trap 'rm -f "$seen"' EXIT
status=0
for attempt in 1 2 3; do
  status=0
  env LOCPATH="$locales" LC_ALL="${VELMORA_WINE_LOCALE:-en_US.UTF-8}" wine "$@" \
    > >(tee "$seen.out") 2> >(tee "$seen" >&2) || status=$?
  wait
  if ((status != 0)) && ((attempt < 3)) && grep -qs "ShellExecuteEx failed" "$seen" "$seen.out"; then
    echo "wine-run.sh: wine could not start $1 (attempt $attempt); trying again" >&2
    sleep 1
    continue
  fi
  break
done
rm -f "$seen.out"
exit "$status"
