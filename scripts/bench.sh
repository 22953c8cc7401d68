#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds and runs the benchmarks of bench/ and prints their tables.
#   bash scripts/bench.sh           the full run (about 10 minutes on 15 cores)
#   bash scripts/bench.sh --quick   small counts, 2 rounds: a check in seconds
#
# Steps: installs the peer loggers and tools from Debian (unless
# BENCH_SKIP_DEPS=1), configures and builds build-bench/ (RelWithDebInfo,
# VELMORA_BUILD_BENCHMARKS=ON), counts the write calls per message of every
# contender under strace, runs the workloads (a)-(d) with the contenders as
# separate processes taking turns in every round, draws the thread plot with
# gnuplot and profiles velmora's one-thread contender with callgrind.
#
# Settings (environment; the defaults are the full figures):
#   BENCH_ROUNDS=5               rounds of every workload
#   BENCH_MESSAGES=1000000       (a) messages per run
#   BENCH_THREADS=1,4,8,16       (a) thread counts, and those of the strace count
#   BENCH_BYTES=60               (a), (b) approximate message size
#   BENCH_LATENCY_MESSAGES=2000000  (b) messages per run
#   BENCH_LATENCY_THREADS=1,8    (b) thread counts
#   BENCH_ARCHIVE_MIB=5,200      (c) sizes of the rotated files
#   BENCH_ALLOC_MESSAGES=100000  (d) calls per row
#   BENCH_API_STATEMENTS=50000000  (e) statements per row
#   BENCH_WORKLOADS=a,b,c,d,e    which workloads to run
#   BENCH_CONTENDERS=velmora,velmora_strings,velmora_stream,floor,spdlog,log4cplus,glog,boostlog
#   BENCH_STRACE_MESSAGES=10000  messages of the strace check
#   BENCH_PROFILE_MESSAGES=20000 messages of the callgrind profile
#   BENCH_STRACE=1 BENCH_PROFILE=1  0 skips that step
#   BENCH_BUILD_DIR=build-bench  build directory (relative to the repository)
#   BENCH_WORK_DIR=/tmp          where the logs are written (a fresh
#                                directory below it, removed afterwards)
#   BENCH_PLOT=docs/performance-threads.png  the PNG of the thread plot
#                                (--quick: $BENCH_BUILD_DIR/bench-results/threads.png)
#   BENCH_SKIP_DEPS=1            installs nothing
#   BENCH_COMMIT=...             the commit to report, for a tree outside git
# Results go to $BENCH_BUILD_DIR/bench-results/ (report.md holds everything
# printed; raw.csv every single run).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

build_dir_default=${BENCH_BUILD_DIR:-build-bench}
if [[ "${1:-}" == "--quick" ]]; then
  : "${BENCH_ROUNDS:=2}" "${BENCH_MESSAGES:=20000}" "${BENCH_LATENCY_MESSAGES:=50000}"
  : "${BENCH_ARCHIVE_MIB:=5}" "${BENCH_ALLOC_MESSAGES:=2000}" "${BENCH_API_STATEMENTS:=1000000}"
  : "${BENCH_STRACE_MESSAGES:=2000}"
  : "${BENCH_PROFILE_MESSAGES:=2000}" "${BENCH_PLOT:=$build_dir_default/bench-results/threads.png}"
elif [[ -n "${1:-}" ]]; then
  sed -n "2,36p" "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi

rounds=${BENCH_ROUNDS:-5}
messages=${BENCH_MESSAGES:-1000000}
threads=${BENCH_THREADS:-1,4,8,16}
bytes=${BENCH_BYTES:-60}
latency_messages=${BENCH_LATENCY_MESSAGES:-2000000}
latency_threads=${BENCH_LATENCY_THREADS:-1,8}
archive_mib=${BENCH_ARCHIVE_MIB:-5,200}
alloc_messages=${BENCH_ALLOC_MESSAGES:-100000}
api_statements=${BENCH_API_STATEMENTS:-50000000}
workloads=${BENCH_WORKLOADS:-a,b,c,d,e}
contenders=${BENCH_CONTENDERS:-velmora,velmora_strings,velmora_stream,floor,spdlog,log4cplus,glog,boostlog}
strace_messages=${BENCH_STRACE_MESSAGES:-10000}
profile_messages=${BENCH_PROFILE_MESSAGES:-20000}
build_dir=${BENCH_BUILD_DIR:-build-bench}
work_root=${BENCH_WORK_DIR:-/tmp}
plot=${BENCH_PLOT:-docs/performance-threads.png}
[[ "$plot" == /* ]] || plot="$repo/$plot"

started=$(date +%s)
results="$repo/$build_dir/bench-results"
work=$(mktemp -d "$work_root/velmora-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

# ------------------------------------------------------------ dependencies
PEERS=(libspdlog-dev liblog4cplus-dev libgoogle-glog-dev libboost-log-dev strace gnuplot-nox zip time valgrind)
if [[ "${BENCH_SKIP_DEPS:-0}" != 1 ]]; then
  bash scripts/install-deps.sh
  missing=()
  for pkg in "${PEERS[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" == "install ok installed" ]] || missing+=("$pkg")
  done
  if ((${#missing[@]} > 0)); then
    as_root=()
    [[ "$(id -u)" == 0 ]] || as_root=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${as_root[@]}" apt-get update
    "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# ------------------------------------------------------------ build
cmake --preset bench -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target velmora_benchmarks
bin="$repo/$build_dir/bench"
mkdir -p "$results"
report="$results/report.md"
: >"$report"
say() { printf '%s\n' "$*" | tee -a "$report"; }

# Only the contenders that were built.
present=()
IFS=, read -r -a wanted <<<"$contenders"
for c in "${wanted[@]}"; do
  if [[ -x "$bin/velmora_bench_$c" ]]; then present+=("$c"); else echo "-- $c not built: left out" >&2; fi
done

say "## Machine and run"
say ""
say "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
dirty=""
[[ -z "$(git -C "$repo" status --porcelain -- src include CMakeLists.txt 2>/dev/null)" ]] ||
  dirty=" (the library's sources with uncommitted changes)"
say "- commit: ${BENCH_COMMIT:-$(git -C "$repo" log -1 --format=%h 2>/dev/null || echo unknown)}$dirty"
# A digest of the library's sources as built, to tell runs of one commit apart.
say "- sources digest (src/, include/): $(find src include -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum | cut -c1-12)"
say "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), nproc $(nproc)"
say "- memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}'), kernel $(uname -r)"
say "- log files on: $(df -T "$work" | awk 'NR==2 {print $2}') (below $work_root)"
say "- compilers: $(g++ --version | head -1); build type RelWithDebInfo (-O2 -g)"
say "- peers: $(dpkg-query -W -f='${Package} ${Version}, ' libspdlog-dev liblog4cplus-dev libgoogle-glog-dev libboost-log-dev zip 2>/dev/null | sed 's/, $//')"
say "- settings: rounds=$rounds messages=$messages threads=$threads bytes=$bytes latency_messages=$latency_messages latency_threads=$latency_threads archive_mib=$archive_mib alloc_messages=$alloc_messages api_statements=$api_statements"

# ------------------------------------------------------------ write calls
if [[ "${BENCH_STRACE:-1}" == 1 ]] && command -v strace >/dev/null; then
  say ""
  say "### Write calls per message (strace -f -c, $strace_messages messages)"
  say ""
  say "| contender | threads | write | writev | pwrite64 | per message |"
  say "|---|---:|---:|---:|---:|---:|"
  IFS=, read -r -a strace_threads <<<"$threads"
  for c in "${present[@]}"; do
    for t in "${strace_threads[@]}"; do
      d="$work/strace-$c-$t"
      mkdir -p "$d"
      strace -f -c -e trace=write,writev,pwrite64 -o "$d.txt" \
        "$bin/velmora_bench_$c" throughput --dir "$d" --threads "$t" --messages "$strace_messages" \
        --result "$d.result" >/dev/null 2>&1 || echo "-- strace run of $c failed" >&2
      read -r w wv pw < <(awk '$NF=="write"{w=$4} $NF=="writev"{v=$4} $NF=="pwrite64"{p=$4}
                               END{print w+0, v+0, p+0}' "$d.txt")
      per=$(awk -v a="$w" -v b="$wv" -v c="$pw" -v m="$strace_messages" 'BEGIN{printf "%.3f", (a+b+c)/m}')
      say "| $c | $t | $w | $wv | $pw | $per |"
      rm -rf "$d"
    done
  done
  say ""
  say "The counts include the warm-up line, file headers and the result file of the run (a handful of calls)."
fi

# ------------------------------------------------------------ workloads
say ""
say "## Results"
rc=0
"$bin/velmora_bench_run" --bin-dir "$bin" --out-dir "$results" --work-dir "$work" \
  --workloads "$workloads" --rounds "$rounds" --contenders "$(IFS=,; echo "${present[*]}")" \
  --messages "$messages" --threads "$threads" --bytes "$bytes" --latency-messages "$latency_messages" \
  --latency-threads "$latency_threads" \
  --archive-mib "$archive_mib" --alloc-messages "$alloc_messages" --api-statements "$api_statements" \
  --plot "$plot" >/dev/null || rc=$?
cat "$results/tables.md" | tee -a "$report"

if [[ -f "$results/threads.gp" ]]; then
  if command -v gnuplot >/dev/null; then
    mkdir -p "$(dirname "$plot")"
    gnuplot "$results/threads.gp" && say "" && say "Plot: $plot"
  else
    echo "-- gnuplot not found: no plot" >&2
  fi
fi

# ------------------------------------------------------------ profile
if [[ "${BENCH_PROFILE:-1}" == 1 && " ${present[*]} " == *" velmora "* ]]; then
  say ""
  say "## Profile of velmora, one thread, $profile_messages messages"
  d="$work/profile"
  mkdir -p "$d"
  if command -v strace >/dev/null; then
    say ""
    say "System calls per message (strace -f -c, all calls), velmora against the floor:"
    say ""
    say '```'
    for c in velmora floor; do
      [[ -x "$bin/velmora_bench_$c" ]] || continue
      rm -rf "$d/run" && mkdir -p "$d/run"
      strace -f -c -o "$d/all-$c.txt" "$bin/velmora_bench_$c" throughput --dir "$d/run" --threads 1 \
        --messages "$profile_messages" --result "$d/r" >/dev/null 2>&1 || true
      awk -v m="$profile_messages" -v c="$c" '$4 ~ /^[0-9]+$/ && $NF != "total" && $4 >= m/2 {
             printf "%-8s %-12s %9d calls  %.2f per message\n", c, $NF, $4, $4/m }' "$d/all-$c.txt" | tee -a "$report"
    done
    say '```'
  fi
  if [[ -x "$bin/velmora_bench_syscalls" ]]; then
    say ""
    say "What those calls cost here, without any logger (velmora_bench_syscalls):"
    say ""
    "$bin/velmora_bench_syscalls" --dir "$d" --lines "$((profile_messages * 15))" | tee -a "$report"
  fi
  if command -v perf >/dev/null; then
    rm -rf "$d/run" && mkdir -p "$d/run"
    if perf stat -o "$d/perf.txt" "$bin/velmora_bench_velmora" throughput --dir "$d/run" --threads 1 \
      --messages "$((profile_messages * 5))" --result "$d/r" >/dev/null 2>&1; then
      say ""
      say "perf stat, $((profile_messages * 5)) messages (user and system time of the whole process):"
      say ""
      say '```'
      grep -E 'task-clock|context-switches|seconds (time elapsed|user|sys)' "$d/perf.txt" | sed 's/^ *//' | tee -a "$report"
      say '```'
    fi
  fi
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    rm -rf "$d/run" && mkdir -p "$d/run"
    # Only what runs inside LogPrint is counted: no set-up, no caller's loop.
    valgrind --tool=callgrind --toggle-collect='*LogCategory::LogPrint(*' --callgrind-out-file="$d/callgrind.out" \
      "$bin/velmora_bench_velmora" throughput --dir "$d/run" --threads 1 --messages "$profile_messages" \
      --result "$d/r" >/dev/null 2>&1
    cp "$d/callgrind.out" "$results/callgrind.out"
    # top_functions FILE N: the first N functions of a callgrind_annotate listing.
    top_functions() {
      awk -v m="$profile_messages" -v limit="$2" '
        /PROGRAM TOTALS/ { t = $1; gsub(",", "", t) }
        /^ *[0-9,]+ +\([ 0-9.]+%\) +[^ ]/ && !/PROGRAM TOTALS/ {
          ir = $1; gsub(",", "", ir)
          fn = $0; sub(/^ *[0-9,]+ +\([ 0-9.]+%\) +/, "", fn)
          sub(/ \[[^]]*\]$/, "", fn)             # the object file
          sub(/^[^:]*:/, "", fn)                 # the source file
          if (fn ~ /start_thread|^clone|_State_impl|_M_run|Backend::Log|^0x/) next
          gsub(/\(anonymous namespace\)/, "{anon}", fn)
          sub(/\(.*$/, "", fn)                   # the parameter list
          if (seen[fn]++) next
          printf "| %s | %.1f%% | %d | `%s` |\n", $1, 100 * ir / t, ir / m, fn
          if (++n == limit) exit
        }' "$1"
    }
    callgrind_annotate --inclusive=yes "$d/callgrind.out" >"$d/inclusive.txt" 2>/dev/null || true
    callgrind_annotate "$d/callgrind.out" >"$d/exclusive.txt" 2>/dev/null || true
    say ""
    say "callgrind, instructions inside LogPrint only (--toggle-collect), $profile_messages messages;"
    say "share of all instructions inside LogPrint, and instructions per message."
    say ""
    say "Top 15 inclusive:"
    say ""
    say "| Ir (inclusive) | share | per message | function |"
    say "|---:|---:|---:|---|"
    top_functions "$d/inclusive.txt" 15 | tee -a "$report"
    say ""
    say "Top 10 by own instructions (exclusive):"
    say ""
    say "| Ir (self) | share | per message | function |"
    say "|---:|---:|---:|---|"
    top_functions "$d/exclusive.txt" 10 | tee -a "$report"
  fi
fi

elapsed=$(( $(date +%s) - started ))
say ""
say "_Whole script: $((elapsed / 60)) min $((elapsed % 60)) s._"
echo "report: $report" >&2
exit "$rc"
