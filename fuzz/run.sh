#!/usr/bin/env bash
# Runs each libFuzzer target of the clang sanitizer build for the given number of seconds, all at
# once (each is single-threaded), and fails when any of them found a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
# The fuzz targets live in the clang sanitizer build (`make build-san`).
build=build-san
[ -d "$build" ] || { echo "no $build: run 'make build-san' first"; exit 1; }
shopt -s nullglob
declare -A pids=()
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/${name%_fuzz}
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${secs}s"
  ./$build/"$name" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix=$build/"$name"- "$corpus" 2>$build/"$name".log &
  pids[$name]=$!
done
failed=0
for name in "${!pids[@]}"; do
  if wait "${pids[$name]}"; then
    echo "$name: $(tail -1 $build/"$name".log)"
  else
    echo "$name failed:"; tail -40 $build/"$name".log; failed=1
  fi
done
exit $failed
