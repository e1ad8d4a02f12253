#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
# The fuzz targets live in the clang sanitizer build (`make build-san`).
build=build-san
[ -d "$build" ] || { echo "no $build: run 'make build-san' first"; exit 1; }
shopt -s nullglob
for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  corpus=$build/corpus/$name
  mkdir -p "$corpus"
  seeds=fuzz/seeds/${name%_fuzz}
  [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${secs}s"
  ./$build/"$name" -max_total_time="$secs" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=0 \
    -artifact_prefix=$build/ "$corpus" 2>$build/"$name".log || { tail -40 $build/"$name".log; exit 1; }
  tail -1 $build/"$name".log
done
