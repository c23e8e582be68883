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
# One target per core at a time: each runs on one.
fuzz_one() {  # fuzz_one TARGET: its report in $work/TARGET.report, and $work/TARGET.found when it found something
  local target=$1 runs
  mkdir -p "$work/$target"
  cp "fuzz/corpus/$target/"* "$work/$target/"
  if ./build-fuzz/fuzz/"$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$target-" "$work/$target" > "$work/$target.log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log")
    echo "fuzz: $target: $runs executions in ${seconds}s, nothing found" > "$work/$target.report"
  else
    {
      echo "fuzz: $target: FOUND A FAILURE"
      tail -n 40 "$work/$target.log"
      for input in "$work/$target-"*; do
        [ -e "$input" ] || continue
        echo "input $(basename "$input"):"
        od -c "$input" | head -n 20
      done
    } > "$work/$target.report"
    touch "$work/$target.found"
  fi
}
targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
slots=$(nproc)
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  fuzz_one "$target" &
done
wait
status=0
for target in "${targets[@]}"; do
  if [ -e "$work/$target.report" ]; then
    cat "$work/$target.report"
  else
    echo "fuzz: $target: no report (the run itself failed)"
    status=1
  fi
  [ ! -e "$work/$target.found" ] || status=1
done
exit $status
