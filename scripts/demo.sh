#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, builds velmora-log and the examples in build/,
# and logs 20000 generated lines through velmora-log with small limits, so that
# the log rotates a few times; then lists the files it left and the content of
# one archive:
#   bash scripts/demo.sh [DIR]
# DIR is the log directory (default ./logs); a relative DIR is taken from the
# directory the script was started in. A log in DIR from an earlier run is
# appended to.
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build}
[[ "$build_dir" == /* ]] || build_dir="$root/$build_dir"
cmake --preset default -B "$build_dir"
cmake --build "$build_dir" -j "$(nproc)" --target velmora-log velmora_demo velmora_convert_demo \
  velmora_basic_example velmora_stream_example velmora_threads_example

cd "$start_dir"
log_dir=${1:-./logs}
tool="$build_dir/tools/velmora-log/velmora-log"

bursts=5
per_burst=4000
echo
echo "== velmora-log --dir $log_dir --max-kb 64 --keep 3"
echo "   $((bursts * per_burst)) lines in $bursts bursts a second apart (a log rotates at most once a second)"
for ((b = 0; b < bursts; b++)); do
  ((b == 0)) || sleep 1
  seq -f 'demo line %.0f: the quick brown fox jumps over the lazy dog' \
    $((b * per_burst + 1)) $(((b + 1) * per_burst))
done | "$tool" --dir "$log_dir" --max-kb 64 --keep 3

# list TITLE FILES...: ls -l of the files that exist, or "(none)".
list() {
  local title=$1
  shift
  echo
  echo "== $title"
  local existing=()
  for f in "$@"; do [[ -e "$f" ]] && existing+=("$f"); done
  if ((${#existing[@]} > 0)); then ls -l "${existing[@]}"; else echo "(none)"; fi
}

shopt -s nullglob
list "live log files" "$log_dir"/velmora_sdk.log "$log_dir"/velmora_api.log
list "rotated files not (yet) archived" "$log_dir"/velmora_*_old.log
archives=("$log_dir"/velmora_*.zip)
list "archives (at most 3 per log)" "${archives[@]}"

if ((${#archives[@]} > 0)); then
  newest=${archives[${#archives[@]} - 1]}
  echo
  echo "== unzip -l $newest"
  unzip -l "$newest"
  echo
  echo "== first lines of its entry"
  unzip -p "$newest" | head -n 3 || true  # head closes the pipe early
fi
