#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian 12 packages that building, testing and installing
# velmora_common need. (The tests compile the locales they need from the
# `locales` package's sources into the build tree.)
#   bash scripts/install-deps.sh [PACKAGE...]
# Packages named on the command line are installed too (.ci/run adds
# lintian). Packages already present are not fetched again;
# VELMORA_SKIP_DEPS=1 skips this step altogether (for machines set up by
# other means).
#
# When another package manager holds its lock (unattended upgrades on a
# fresh machine, say), the script waits for it, at most
# VELMORA_APT_LOCK_TIMEOUT seconds (default 300) in all.
set -euo pipefail

# The one list of packages the project needs.
PACKAGES=(
  cmake make g++ clang clang-format pkg-config binutils file
  zlib1g-dev libminizip-dev libfmt-dev
  libgtest-dev libgmock-dev googletest
  locales tzdata zip unzip passwd
  dpkg-dev groff-base man-db
  libclang-rt-14-dev
)
PACKAGES+=("$@")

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

lock_timeout=${VELMORA_APT_LOCK_TIMEOUT:-300}
deadline=$((SECONDS + lock_timeout))

# apt_get ARGS...: apt-get, waiting for a lock that another package manager
# holds until the deadline. apt-get waits for dpkg's frontend lock itself
# (DPkg::Lock::Timeout), but not for the lock of the package lists that
# `apt-get update` takes, so a run that failed on a lock is tried again.
apt_get() {
  local errors rc
  errors=$(mktemp)
  while :; do
    rc=0
    "${as_root[@]}" apt-get -o DPkg::Lock::Timeout="$((deadline > SECONDS ? deadline - SECONDS : 0))" "$@" \
      2>"$errors" || rc=$?
    cat "$errors" >&2
    if ((rc == 0)) || ! grep -qE 'Could not get lock|Unable to (lock|acquire)' "$errors"; then
      break
    fi
    if ((SECONDS >= deadline)); then
      echo "install-deps: the package manager's lock was still held after ${lock_timeout} s" >&2
      break
    fi
    echo "install-deps: another package manager holds its lock; trying again in 5 s" >&2
    sleep 5
  done
  rm -f "$errors"
  return "$rc"
}

if ((${#missing[@]} > 0)); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update
  apt_get install -y --no-install-recommends "${PACKAGES[@]}"
else
  echo "install-deps: all packages present"
fi

