#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and installing
# velmora_common need. (The tests compile the locales they need from the
# `locales` package's sources into the build tree.)
# Packages already present are not fetched again; VELMORA_SKIP_DEPS=1 skips
# this step altogether (for machines set up by other means).
set -euo pipefail

# The one list of packages the project needs.
PACKAGES=(
  cmake make g++ clang clang-format pkg-config binutils file
  zlib1g-dev libminizip-dev
  libgtest-dev libgmock-dev googletest
  locales tzdata zip unzip passwd
  dpkg-dev groff-base man-db
  libclang-rt-14-dev
)

if [[ "${VELMORA_SKIP_DEPS:-0}" == 1 ]]; then
  echo "install-deps: skipped (VELMORA_SKIP_DEPS=1)"
  exit 0
fi

as_root=()
if [[ "$(id -u)" != 0 ]]; then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "install-deps: must run as root (or with sudo available)" >&2
    exit 1
  fi
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get update
  "${as_root[@]}" apt-get install -y --no-install-recommends "${PACKAGES[@]}"
else
  echo "install-deps: all packages present"
fi

