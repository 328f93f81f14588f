#!/usr/bin/env bash
# Builds the benchmarks on a Release build and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISEL_TESTS=OFF -DBRISEL_BENCH=ON
ninja -C build-bench brisel_bench
build-bench/brisel_bench "$@"
