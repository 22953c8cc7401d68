#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, configures build/ (RelWithDebInfo), builds
# everything and runs the whole test suite.
#   bash scripts/test.sh [extra CMake arguments...]
# VELMORA_BUILD_DIR selects another build directory (relative to the
# repository or absolute); VELMORA_TEST_JOBS the number of tests run at once;
# VELMORA_SYSLOG_NG_ROOT an unpacked syslog-ng for the shipping tests (made
# in the build directory otherwise, see below).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build}
jobs=$(nproc)
cmake --preset default -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$jobs"

# The shipping tests' syslog-ng cases run a syslog-ng unpacked from Debian's
# package (scripts/syslog-ng-root.sh, no root needed), with an rsyslog
# receiver: where rsyslog is installed, syslog-ng is unpacked into the build
# tree; elsewhere those cases skip, like the rsyslog ones. A
# VELMORA_SYSLOG_NG_ROOT set already is used as it is.
if [[ -z "${VELMORA_SYSLOG_NG_ROOT:-}" ]] && { [[ -x /usr/sbin/rsyslogd ]] || command -v rsyslogd >/dev/null; }; then
  syslog_ng_dir="$build_dir/syslog-ng"
  if syslog_ng=$(bash scripts/syslog-ng-root.sh "$syslog_ng_dir"); then
    VELMORA_SYSLOG_NG_ROOT=$(cd "$syslog_ng_dir" && pwd)
    export VELMORA_SYSLOG_NG_ROOT
    echo "test.sh: $syslog_ng, unpacked in $syslog_ng_dir"
  else
    echo "test.sh: syslog-ng could not be unpacked: the shipping tests' syslog-ng cases skip" >&2
  fi
fi

ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "${VELMORA_TEST_JOBS:-$jobs}"
