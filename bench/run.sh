#!/usr/bin/env bash
# `make bench`: builds the benchmark programs into the build folder and runs the whole
# comparison (bench/run.mjs), which prints one table. Knobs: see the top of bench/run.mjs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BENCH_BUILD_DIR:-build}
if [[ ! -f $build_dir/CMakeCache.txt ]]; then
  if [[ $build_dir == build ]]; then
    cmake --preset default >/dev/null
  else
    cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$build_dir" --target fake_backend mcp_load -j "${JOBS:-$(nproc)}"
BENCH_BUILD_DIR=$build_dir exec node bench/run.mjs
