#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/) for the given seconds (default 60) under
# AddressSanitizer and UndefinedBehaviorSanitizer, each from its seed corpus
# in fuzz/corpus/<target>. Prints the executions per target; fails, showing
# the input, when any target finds something.
# Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/setup.sh --fuzz
# libstdc++ 12's std::expected needs clang 19 (Debian 12's clang 14 and 16 cannot compile it).
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DKAVRO_FUZZ=ON -DKAVRO_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
for dir in fuzz/corpus/*/; do
  target=$(basename "$dir")
  mkdir -p "$work/$target"
  cp "$dir"* "$work/$target/"
  if ./build-fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" > "$work/$target.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target: $runs executions in ${seconds}s, nothing found"
  else
    status=1
    echo "fuzz: $target: FOUND A FAILURE"
    tail -n 40 "$work/$target.log"
    for input in "$work/$target-"*; do
      [ -e "$input" ] || continue
      echo "input $(basename "$input"):"
      od -c "$input" | head -n 20
    done
  fi
done
exit $status
