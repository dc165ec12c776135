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
cmake --build "$build_dir" --target fake_backend two_hop_floor mcp_load mcp_load_tests -j "${JOBS:-$(nproc)}"
"$build_dir/bench/mcp_load_tests" --gtest_brief=1 >/dev/null || {
  echo "bench: the load generator's self-check failed" >&2
  "$build_dir/bench/mcp_load_tests" --gtest_brief=1 >&2
  exit 1
}
BENCH_BUILD_DIR=$build_dir exec node bench/run.mjs
