#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unpacks syslog-ng from Debian's packages into a directory, without
# installing it, for the syslog-ng cases of the shipping tests
# (VELMORA_SYSLOG_NG_ROOT names the directory). Its package conflicts with
# rsyslog's, and rsyslog is the tests' receiver, so it is never installed.
#   bash scripts/syslog-ng-root.sh DIR
# Needs no root, only Debian's package registry: `apt-get download` fetches
# syslog-ng-core and `dpkg -x` unpacks it into DIR. A shared library it
# needs that the system lacks is unpacked too, from the package among its
# dependencies that holds it, and linked into DIR/usr/lib/syslog-ng, the
# directory the tests run syslog-ng with as LD_LIBRARY_PATH. Prints
# syslog-ng's version line; exits non-zero when it cannot be made to run.
# A DIR whose syslog-ng runs already is left as it is.
set -euo pipefail
root=${1:?usage: bash scripts/syslog-ng-root.sh DIR}
mkdir -p "$root"
root=$(cd "$root" && pwd)
libs="$root/usr/lib/syslog-ng"

# version: syslog-ng's first line of --version, when it runs.
version() {
  [[ -x "$root/usr/sbin/syslog-ng" ]] || return 1
  local out
  out=$(LD_LIBRARY_PATH="$libs" "$root/usr/sbin/syslog-ng" --version 2>/dev/null) || return 1
  printf '%s\n' "${out%%$'\n'*}"
}

# missing: the shared objects syslog-ng or one of its modules needs that
# cannot be found, one name a line.
missing() {
  { find "$root/usr/sbin/syslog-ng" "$libs" -type f \( -name syslog-ng -o -name '*.so*' \) -print0 |
    LD_LIBRARY_PATH="$libs" xargs -0 ldd 2>/dev/null || true; } |
    sed -n 's/^[[:space:]]*\([^ ]*\) => not found$/\1/p' | sort -u
}

if version; then exit 0; fi

downloads=$(mktemp -d)
trap 'rm -rf "$downloads"' EXIT
# As root, apt-get would hand the download to its own user, who may not
# write into the private directory (and says so): root downloads itself.
apt_get=(apt-get)
[[ "$(id -u)" != 0 ]] || apt_get+=(-o APT::Sandbox::User=root)
(cd "$downloads" && "${apt_get[@]}" download syslog-ng-core >/dev/null)
dpkg -x "$downloads"/syslog-ng-core_*.deb "$root"

needed=$(missing)
if [[ -n "$needed" ]]; then
  # The packages syslog-ng-core depends on, directly or not, that are not
  # installed (of this machine's architecture): one of them holds each
  # missing library.
  candidates=()
  while IFS= read -r package; do
    [[ "$package" != syslog-ng-core && "$package" != *:* ]] || continue
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || candidates+=("$package")
  done < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances syslog-ng-core | grep -v '^[[:space:]<]' | sort -u)
  if ((${#candidates[@]} > 0)); then
    mkdir -p "$downloads/deps"
    (cd "$downloads/deps" && "${apt_get[@]}" download "${candidates[@]}" >/dev/null)
  fi
  # Each round unpacks the packages that hold a missing library and links
  # it; what those libraries need in turn is missing in the next round.
  for _ in 1 2 3 4 5 6 7 8; do
    [[ -n "$needed" ]] || break
    found=0
    while IFS= read -r soname; do
      for deb in "$downloads"/deps/*.deb; do
        [[ -e "$deb" ]] || continue
        path=$(dpkg-deb -c "$deb" | awk -v name="$soname" '{ n = split($6, p, "/"); if (p[n] == name) { print $6; exit } }')
        [[ -n "$path" ]] || continue
        dpkg -x "$deb" "$root/deps"
        ln -sf "$root/deps/${path#./}" "$libs/$soname"
        found=1
        break
      done
    done <<<"$needed"
    ((found)) || break
    needed=$(missing)
  done
  if [[ -n "$needed" ]]; then
    echo "syslog-ng-root: no package at hand holds" $needed >&2
    exit 1
  fi
fi
version
