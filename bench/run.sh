#!/usr/bin/env bash
# Runs the benchmarks against a build directory made with -DVYK_BENCH=ON and prints the tables.
set -euo pipefail
dir=${1:-build-bench}
"$dir"/bench/vyk_bench "${@:2}"
echo
"$dir"/bench/wrapper_bench "${@:2}"
echo
"$dir"/bench/excerpt_bench "${@:2}"
echo
# The look at the home; VYK_HOME_BENCH_AGAINST="name=path ..." adds other builds beside this one.
# shellcheck disable=SC2086
"$dir"/bench/home_bench "${@:2}" ${VYK_HOME_BENCH_AGAINST:-}
echo
# The hooks inside the real host (the host suite's pinned version), when it can be installed.
VYK_BIN="$dir/vyk" VYK_HOST_CACHE="${VYK_HOST_CACHE:-build/host-cache}" python3 "$(dirname "$0")/host_hooks.py" ||
  echo "real-host hook rows: the run failed (see above)"
