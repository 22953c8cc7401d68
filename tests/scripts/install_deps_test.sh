#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install_deps_test.sh SCRIPT: runs scripts/install-deps.sh against
# stand-ins for apt-get, dpkg-query, id and sleep, and checks how it meets a
# package manager lock that another process holds: it tries again while the
# lock is held and the time allows, gives up once the time is up, and does
# not try again after any other failure.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stubs="$work/bin"
mkdir "$stubs"

# apt-get fails on a held lock as often as $work/lock-failures says (with
# the messages apt-get prints then), then fails otherwise when
# $work/other-error exists, else succeeds. Every call goes to $work/calls.
cat >"$stubs/apt-get" <<'STUB'
#!/bin/sh
echo "apt-get $*" >>"$STUB_DIR/calls"
n=$(($(cat "$STUB_DIR/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$STUB_DIR/count"
if [ "$n" -le "$(cat "$STUB_DIR/lock-failures")" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
if [ -e "$STUB_DIR/other-error" ]; then
  echo "E: Unable to locate package no-such-package" >&2
  exit 100
fi
exit 0
STUB
printf '#!/bin/sh\nexit 1\n' >"$stubs/dpkg-query"  # nothing is installed
printf '#!/bin/sh\necho 0\n' >"$stubs/id"          # as root
printf '#!/bin/sh\necho "sleep $*" >>"$STUB_DIR/calls"\n' >"$stubs/sleep"
chmod +x "$stubs"/*

failures=0
# check NAME LOCK_FAILURES OTHER_ERROR TIMEOUT EXPECTED_STATUS EXPECTED_CALLS
# EXPECTED_SLEEPS [TEXT]: one run; TEXT must appear on its standard error.
check() {
  local name=$1 lock_failures=$2 other_error=$3 timeout=$4 status=$5 calls=$6 sleeps=$7 text=${8:-}
  rm -f "$work/calls" "$work/count" "$work/other-error"
  echo "$lock_failures" >"$work/lock-failures"
  [[ "$other_error" == no ]] || touch "$work/other-error"
  local rc=0
  # (VELMORA_SKIP_DEPS, set where the suite runs after the dependencies were
  # installed, would skip everything.)
  env -u VELMORA_SKIP_DEPS STUB_DIR="$work" PATH="$stubs:$PATH" VELMORA_APT_LOCK_TIMEOUT="$timeout" \
    bash "$script" >"$work/out" 2>"$work/err" || rc=$?
  local got_calls got_sleeps
  touch "$work/calls"
  got_calls=$(grep -c '^apt-get ' "$work/calls" || true)
  got_sleeps=$(grep -c '^sleep ' "$work/calls" || true)
  if [[ $rc != "$status" || $got_calls != "$calls" || $got_sleeps != "$sleeps" ]] ||
    { [[ -n "$text" ]] && ! grep -qF -- "$text" "$work/err"; }; then
    echo "FAILED: $name: status $rc (expected $status), $got_calls apt-get calls ($calls)," \
      "$got_sleeps waits ($sleeps)${text:+, standard error with '$text'}" >&2
    sed 's/^/  | /' "$work/calls" "$work/err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
}

# The lists lock held for two tries of `apt-get update`: two waits, then the
# update and the install.
check "lock released while waiting" 2 no 300 0 4 2 "another package manager holds its lock"
grep -q '^apt-get -o DPkg::Lock::Timeout=[1-9][0-9]* install -y --no-install-recommends ' "$work/calls" ||
  { echo "FAILED: apt-get install was not given a lock timeout" >&2; failures=$((failures + 1)); }
# The time is up: the failure of apt-get is the script's.
check "lock held past the time allowed" 1000 no 0 100 1 0 "lock was still held after 0 s"
# Any other failure ends the script at once.
check "another failure is not tried again" 0 yes 300 100 1 0 "Unable to locate package"

echo "$((3 - failures)) passed, $failures failed"
[[ $failures == 0 ]]
