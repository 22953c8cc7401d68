#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the dependencies, configures build/ (RelWithDebInfo), builds
# everything and runs the whole test suite.
#   bash scripts/test.sh [extra CMake arguments...]
# VELMORA_BUILD_DIR selects another build directory (relative to the
# repository or absolute); VELMORA_TEST_JOBS the number of tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build}
jobs=$(nproc)
cmake --preset default -B "$build_dir" "$@"
cmake --build "$build_dir" -j "$jobs"
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j "${VELMORA_TEST_JOBS:-$jobs}"
