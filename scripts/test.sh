#!/usr/bin/env bash
# Builds the worker and runs the test suite twice: a normal build, then one
# under AddressSanitizer and UndefinedBehaviorSanitizer (without the container
# tests, which run the normal build's package).
# Usage: scripts/test.sh [--no-sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The rooms depend only on rooms below them, and no includes go round.
sh scripts/layers.sh

# Many tests spend their time waiting (on timers, servers, a booting
# container) rather than computing: two slots more than cores keep the cores
# busy on a small machine too.
jobs=$(( $(nproc) + 2 ))
run_suite() {
  local dir=$1 start=$SECONDS; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  echo "test.sh: $dir built in $((SECONDS - start)) s"
  start=$SECONDS
  # ctest starts the tests that took longest first, from the times it records
  # in the build directory; a new build directory takes those of the first.
  local costs=Testing/Temporary/CTestCostData.txt
  if [ "$dir" != build ] && [ ! -e "$dir/$costs" ] && [ -e "build/$costs" ]; then
    mkdir -p "$dir/Testing/Temporary" && cp "build/$costs" "$dir/$costs"
  fi
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$jobs")
  echo "test.sh: $dir tested in $((SECONDS - start)) s"
}

run_suite build -DKAVRO_WERROR=ON
if [ "${1:-}" != "--no-sanitize" ]; then
  KAVRO_SOAK_KILLS=50 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DKAVRO_WERROR=ON -DKAVRO_SANITIZE=ON
fi
