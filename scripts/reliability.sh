#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reliability checks at their full counts (docs/reliability.md):
#   load    16 threads x 100000 messages on both channels, 64 KiB files
#   shared  4 processes x 250000 messages into one directory, 64 KiB files
#   faults  every injected fault of tests/reliability/fault_test.cpp
#   crash   1000 trials of a logging program killed with SIGKILL
#   follow  tail -F across 200 rotations
#   fuzz    each libFuzzer target for 300 s (clang), the conversions also
#           under a CP1252 locale
#
#   bash scripts/reliability.sh                 all of them
#   bash scripts/reliability.sh crash fuzz      only those named
#
# The counts can be changed: VELMORA_LOAD_THREADS, VELMORA_LOAD_MESSAGES,
# VELMORA_SHARED_PROCESSES, VELMORA_SHARED_LINES, VELMORA_SHARED_KIB,
# VELMORA_SHARED_PAUSE_US, VELMORA_CRASH_TRIALS, VELMORA_CRASH_SEED, VELMORA_FOLLOW_ROTATIONS,
# VELMORA_FUZZ_SECONDS. VELMORA_BUILD_DIR is the build tree of the tests
# (build-reliability), VELMORA_FUZZ_BUILD_DIR that of the fuzzers (the same
# with "-fuzz"); the figures of the run go to <build tree>/reliability-figures.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

parts=("$@")
((${#parts[@]} > 0)) || parts=(load shared faults crash follow fuzz)
for part in "${parts[@]}"; do
  case "$part" in
    load | shared | faults | crash | follow | fuzz) ;;
    *) echo "unknown part '$part' (load, shared, faults, crash, follow, fuzz)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

bash scripts/install-deps.sh

jobs=$(nproc)
build=${VELMORA_BUILD_DIR:-build-reliability}
fuzz_build=${VELMORA_FUZZ_BUILD_DIR:-$build-fuzz}
figures=()
note() {
  printf '%s\n' "$*"
  figures+=("$*")
}

if wants load || wants shared || wants faults || wants crash || wants follow; then
  cmake --preset default -B "$build" -DVELMORA_BUILD_EXAMPLES=OFF
  cmake --build "$build" -j "$jobs" --target velmora_reliability_load_tests velmora_reliability_fault_tests \
    velmora_reliability_crash_tests velmora_reliability_follow_tests velmora_reliability_shared_tests
fi
tests="$build/tests/reliability"

# run_test NAME PROGRAM: runs one test program, keeps its figure lines.
run_test() {
  local name=$1 program=$2 out
  out=$(mktemp)
  echo "== $name"
  if ! "$program" >"$out" 2>&1; then
    cat "$out"
    rm -f "$out"
    echo "$name: FAILED" >&2
    exit 1
  fi
  grep -E '^\[  PASSED|^(load|shared|crash|follow):' "$out" || true
  while IFS= read -r line; do figures+=("$line"); done < <(grep -E '^(load|shared|crash|follow):' "$out")
  if [[ "$name" == faults ]]; then
    note "faults: $(grep -c '^\[       OK' "$out") fault cases passed, $(awk '/^faults injected:/ { n += $3 } END { print n + 0 }' "$out") faults injected"
  fi
  rm -f "$out"
}

if wants load; then
  VELMORA_LOAD_THREADS=${VELMORA_LOAD_THREADS:-16} VELMORA_LOAD_MESSAGES=${VELMORA_LOAD_MESSAGES:-100000} \
    run_test load "$tests/velmora_reliability_load_tests"
fi
if wants shared; then
  VELMORA_SHARED_PROCESSES=${VELMORA_SHARED_PROCESSES:-4} VELMORA_SHARED_LINES=${VELMORA_SHARED_LINES:-250000} \
    VELMORA_SHARED_KIB=${VELMORA_SHARED_KIB:-64} VELMORA_SHARED_PAUSE_US=${VELMORA_SHARED_PAUSE_US:-20} \
    run_test shared "$tests/velmora_reliability_shared_tests"
fi
if wants faults; then
  run_test faults "$tests/velmora_reliability_fault_tests"
fi
if wants crash; then
  VELMORA_CRASH_TRIALS=${VELMORA_CRASH_TRIALS:-1000} run_test crash "$tests/velmora_reliability_crash_tests"
fi
if wants follow; then
  VELMORA_FOLLOW_ROTATIONS=${VELMORA_FOLLOW_ROTATIONS:-200} run_test follow "$tests/velmora_reliability_follow_tests"
fi

if wants fuzz; then
  seconds=${VELMORA_FUZZ_SECONDS:-300}
  # libFuzzer's runtime comes with clang's compiler-rt, a package clang
  # only recommends.
  if ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
    as_root=()
    [[ "$(id -u)" == 0 ]] || as_root=(sudo)
    install=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends
      libclang-rt-14-dev)
    "${install[@]}" || { "${as_root[@]}" apt-get update && "${install[@]}"; }
  fi
  cmake --preset fuzz -B "$fuzz_build"
  cmake --build "$fuzz_build" -j "$jobs" --target velmora_fuzzers
  # The CP1252 locale, compiled as the suite does it; localedef may warn
  # and still write it.
  locales="$fuzz_build/locales"
  mkdir -p "$locales"
  localedef -i en_US -f CP1252 "$locales/en_US.CP1252" >/dev/null 2>&1 || true
  [[ -f "$locales/en_US.CP1252/LC_CTYPE" ]] || { echo "the CP1252 locale could not be compiled" >&2; exit 1; }

  # fuzz NAME TARGET [ENV...]: runs a target for the given time on a copy of
  # its seed corpus (new inputs stay in the build tree).
  fuzz() {
    local name=$1 target=$2
    shift 2
    local corpus="$fuzz_build/corpus/$name" artifacts="$fuzz_build/artifacts/$name/" log="$fuzz_build/fuzz-$name.log"
    mkdir -p "$corpus" "$artifacts"
    cp -n "tests/fuzz/corpus/$target/"* "$corpus/"
    echo "== fuzz $name: ${seconds} s"
    if ! env "$@" "$fuzz_build/tests/fuzz/velmora_fuzz_$target" -max_total_time="$seconds" -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1; then
      tail -n 60 "$log"
      echo "fuzz $name: FAILED (inputs in $artifacts)" >&2
      exit 1
    fi
    note "fuzz $name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") executions in ${seconds} s, no failure"
  }
  utf8_env=(LC_ALL=C.UTF-8)
  cp1252_env=(LOCPATH="$PWD/$locales" LC_ALL=en_US.CP1252)
  [[ "$locales" == /* ]] && cp1252_env=(LOCPATH="$locales" LC_ALL=en_US.CP1252)
  fuzz convert convert "${utf8_env[@]}"
  fuzz convert-cp1252 convert "${cp1252_env[@]}"
  fuzz ipv4 ipv4
  fuzz location location
  fuzz message message
  fuzz zip zip
fi

echo
echo "===== reliability figures"
figures_file=${VELMORA_FIGURES_FILE:-$build/reliability-figures.txt}
mkdir -p "$(dirname "$figures_file")"
printf '%s\n' "${figures[@]}" | tee "$figures_file"
