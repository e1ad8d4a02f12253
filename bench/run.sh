#!/usr/bin/env bash
# Runs the benchmarks against a build directory made with -DVYK_BENCH=ON and prints one table.
set -euo pipefail
dir=${1:-build-bench}
exec "$dir"/bench/vyk_bench "${@:2}"
