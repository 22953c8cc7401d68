#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds velmora_common for Windows, 32- and 64-bit, with Debian's mingw-w64
# and runs its test suite under wine.
#   bash scripts/windows.sh [ARCH...]       ARCH: i686, x86_64 (default: both)
#
# Steps: installs the cross compilers, the mingw-w64 zlib and wine (with the
# i386 architecture for wine32) unless VELMORA_SKIP_DEPS=1; fetches the
# sources of Debian's minizip package (apt-get source, from a deb-src entry
# made from the machine's own apt source); configures build-win-ARCH/
# (RelWithDebInfo) with cmake/toolchains/mingw-w64-ARCH.cmake, builds it and
# runs CTest, every program under scripts/wine-run.sh. One wineserver stays
# up for the whole run (each test would start one otherwise) and is ended at
# the end. Then it makes the zip of each architecture,
# build-win-ARCH/velmora_common-VERSION-win32.zip (i686) or -win64.zip
# (x86_64): the DLL, velmora-log.exe, velmora-cat.exe and the mingw-w64
# runtime DLLs they need in bin/, the import library and the CMake package
# in lib/, the headers in include/.
# Last, tests/consumer is built from the zip alone, outside the tree, and
# run under wine with nothing but the zip's bin/ beside it.
#
# VELMORA_WINDOWS_BUILD_ROOT: where the build trees go (default: the
# repository); VELMORA_TEST_JOBS: tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

arches=("$@")
((${#arches[@]} > 0)) || arches=(i686 x86_64)
for arch in "${arches[@]}"; do
  [[ "$arch" == i686 || "$arch" == x86_64 ]] || { echo "windows.sh: unknown architecture $arch" >&2; exit 2; }
done

as_root=()
if [[ "$(id -u)" != 0 ]] && command -v sudo >/dev/null 2>&1; then as_root=(sudo); fi

if [[ "${VELMORA_SKIP_DEPS:-0}" != 1 ]]; then
  # wine32 is an i386 package.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${as_root[@]}" dpkg --add-architecture i386
    "${as_root[@]}" apt-get update
  fi
  bash scripts/install-deps.sh g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev zip unzip \
    wine wine64 wine32 dpkg-dev
fi

root=${VELMORA_WINDOWS_BUILD_ROOT:-$repo}
mkdir -p "$root"

# minizip's sources, as Debian ships them.
minizip_root="$root/build-win-minizip"
minizip_dir=$(find "$minizip_root" -maxdepth 2 -name zip.c -printf '%h\n' 2>/dev/null | head -n 1 || true)
if [[ -z "$minizip_dir" ]]; then
  sources=/etc/apt/sources.list.d/velmora-deb-src.sources
  if ! apt-get source --print-uris minizip >/dev/null 2>&1; then
    # A deb-src entry made from the machine's own Debian source.
    sed -n '/^Types:/,/^$/p' /etc/apt/sources.list.d/debian.sources | sed 's/^Types:.*/Types: deb-src/' |
      "${as_root[@]}" tee "$sources" >/dev/null
    "${as_root[@]}" apt-get update
  fi
  mkdir -p "$minizip_root"
  (cd "$minizip_root" && apt-get source minizip)
  minizip_dir=$(find "$minizip_root" -maxdepth 2 -name zip.c -printf '%h\n' | head -n 1)
fi
echo "windows.sh: minizip sources in $minizip_dir"

export WINEDEBUG=-all
wineserver -p 2>/dev/null || true  # (one may be running already)
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first start of wine makes its prefix; done once here, not in a test.
wine wineboot --init >/dev/null 2>&1 || true

jobs=$(nproc)
for arch in "${arches[@]}"; do
  build="$root/build-win-$arch"
  echo "===== Windows $arch ($build)"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-w64-$arch.cmake" \
    -DVELMORA_MINIZIP_SOURCE_DIR="$minizip_dir"
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${VELMORA_TEST_JOBS:-$jobs}"

  echo "===== Windows $arch: the zip, and a program built from it alone"
  version=$(sed -n 's/^project(velmora_common VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
  bits=$([[ "$arch" == i686 ]] && echo 32 || echo 64)
  name="velmora_common-$version-win$bits"
  stage="$build/package/$name"
  rm -rf "$build/package" "$build/$name.zip"
  cmake --install "$build" --prefix "$stage" --component velmora_runtime --strip
  cmake --install "$build" --prefix "$stage" --component velmora_development
  cmake --install "$build" --prefix "$stage" --component velmora_tools --strip
  # The pkg-config file names the staging prefix: of no use in a zip.
  rm -rf "$stage/lib/pkgconfig"
  triple="$arch-w64-mingw32"
  runtime=$(dirname "$("$triple-g++-posix" -print-file-name=libstdc++-6.dll)")
  unwinder=$([[ "$arch" == i686 ]] && echo libgcc_s_dw2-1.dll || echo libgcc_s_seh-1.dll)
  for dll in "$runtime/libstdc++-6.dll" "$runtime/$unwinder" "/usr/$triple/lib/libwinpthread-1.dll" \
    "/usr/$triple/lib/zlib1.dll"; do
    "$triple-strip" -o "$stage/bin/$(basename "$dll")" "$dll"
  done
  cp "$repo/LICENSE" "$repo/docs/windows.md" "$stage/"
  (cd "$build/package" && zip -qr "$build/$name.zip" "$name")
  unzip -l "$build/$name.zip"

  consumer="$build/consumer"
  rm -rf "$consumer"
  mkdir -p "$consumer"
  (cd "$consumer" && unzip -q "$build/$name.zip")
  cmake -S "$repo/tests/consumer" -B "$consumer/build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchains/mingw-w64-$arch.cmake" \
    -Dvelmora_common_DIR="$consumer/$name/lib/cmake/velmora_common"
  cmake --build "$consumer/build"
  cp "$consumer/build/velmora_consumer.exe" "$consumer/$name/bin/"
  # Plain wine, without the runtime path of wine-run.sh: what the program
  # needs must all be in the zip.
  env LC_ALL=C wine "$consumer/$name/bin/velmora_consumer.exe"
done
