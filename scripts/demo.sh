#!/usr/bin/env bash
# Installs the dependencies, builds the example programs in build/ and runs
# the logging demo:
#   bash scripts/demo.sh [DIR]
# DIR is the log directory handed to build/examples/velmora_demo; a relative
# DIR is taken from the directory the script was started in.
set -euo pipefail
start_dir=$PWD
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build}
[[ "$build_dir" == /* ]] || build_dir="$root/$build_dir"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" -j "$(nproc)" --target velmora_demo velmora_convert_demo
cd "$start_dir"
"$build_dir/examples/velmora_demo" "$@"
