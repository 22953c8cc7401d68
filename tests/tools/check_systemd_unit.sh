#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_systemd_unit.sh UNIT TOOL: the example unit of examples/systemd/.
# systemd-analyze (where installed) must accept it without a word. Then its
# ExecStart command runs as systemd would run it, with TOOL for
# /usr/bin/velmora-log, a scratch directory for the log directory and a
# stand-in for the program: a program that writes lines to standard output
# and standard error and, on SIGTERM, a last burst of lines before it exits.
# Stopped as systemd stops a service (SIGTERM to every process of it), every
# line the program wrote, the last burst included, must be in the log, in
# order, and every process must be gone.
set -euo pipefail
unit=$1
tool=$2
work=$(mktemp -d)
pgid=""
cleanup() {
  [[ -z "$pgid" ]] || kill -KILL -- "-$pgid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$*" >&2
  exit 1
}

if command -v systemd-analyze >/dev/null 2>&1; then
  cp "$unit" "$work/$(basename "$unit")"
  if ! systemd-analyze verify "$work/$(basename "$unit")" >"$work/verify" 2>&1 || [[ -s "$work/verify" ]]; then
    cat "$work/verify" >&2
    fail "systemd-analyze verify does not accept $unit"
  fi
fi

command=$(sed -n 's/^ExecStart=//p' "$unit")
prefix="/bin/bash -c '"
[[ "$command" == "$prefix"*"'" ]] || fail "ExecStart is not of the form /bin/bash -c '...': $command"
script=${command#"$prefix"}
script=${script%"'"}
for word in /usr/bin/velmora-log /var/log/example-server /usr/local/bin/example-server; do
  [[ "$script" == *"$word"* ]] || fail "ExecStart does not name $word"
done
script=${script//\/usr\/bin\/velmora-log/$tool}
script=${script//\/var\/log\/example-server/$work/logs}
script=${script//\/usr\/local\/bin\/example-server/$work/server}

# It waits with a builtin read on a pipe of its own, so that the SIGTERM to
# the whole group meets no child process of it.
mkfifo "$work/tick"
cat >"$work/server" <<EOF
#!/usr/bin/env bash
exec 9<>"$work/tick"
stopping=0
trap 'stopping=1' TERM
echo "started, on standard error" >&2
i=0
while ((stopping == 0)); do
  echo "line \$i"
  i=\$((i + 1))
  read -r -t 0.01 -u 9 || true
done
for ((j = 0; j < 500; j++)); do echo "shutdown line \$j"; done
EOF
chmod +x "$work/server"

# A session of its own, so that its process group holds every process the
# command starts, as the service's control group would.
setsid bash -c "$script" </dev/null >"$work/out" 2>&1 &
pgid=$!
log="$work/logs/velmora_sdk.log"
for ((tries = 0; tries < 2000; tries++)); do
  [[ -f "$log" ]] && grep -q '\[line 20\]' "$log" && break
  sleep 0.01
done
grep -q '\[line 20\]' "$log" || fail "nothing logged: $(cat "$work/out")"

kill -TERM -- "-$pgid"
for ((tries = 0; tries < 2000; tries++)); do
  kill -0 -- "-$pgid" 2>/dev/null || break
  sleep 0.01
done
if kill -0 -- "-$pgid" 2>/dev/null; then
  fail "processes of the service are still running 20 s after SIGTERM"
fi
pgid=""

[[ ! -s "$work/out" ]] || fail "output outside the log: $(cat "$work/out")"
messages=$(sed -n 's/.*\]\[\(.*\)\]\r$/\1/p' "$log")
expected=$({
  echo "started, on standard error"
  last=$(grep -c '^line ' <<<"$messages")
  for ((i = 0; i < last; i++)); do echo "line $i"; done
  for ((j = 0; j < 500; j++)); do echo "shutdown line $j"; done
})
if [[ "$messages" != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$messages") | head -n 20 >&2
  fail "the log does not hold every line of the program in order"
fi
echo "the example unit logs all $(wc -l <<<"$messages") lines, the last burst after SIGTERM included"
