#!/usr/bin/env bash
# Benchmark of the worker's memory on a first sync of a commit with many
# paths (not a test). For each size it makes a repository with one commit of
# that many files (empty files, in directories of 1,000, made by git
# fast-import), runs the worker's first sync of it (--once into an empty
# workspace, against the local control service) and prints the wall time and
# the worker's own peak RSS (VmHWM of its process, read until it exits; git's
# processes are not counted), marked when it is over the target of 48 MiB,
# and the peak RSS of the largest process of the run, worker or git (the
# children's maximum that GNU time reports). Then the same for the repair of
# a first sync whose checkout was killed a second after it began.
# Usage: scripts/bench-paths.sh [paths ...] (default: 100000 400000)
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 400000)
for n in "${sizes[@]}"; do
  case "$n" in '' | *[!0-9]* | 0) echo "bench-paths: sizes must be positive integers" >&2; exit 2 ;; esac
done
target_kib=$((48 * 1024))
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kavro-git kavro-control-local >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-bench-paths-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

mkdir -p "$work/cut"
cat > "$work/cut/git" <<EOF
#!/bin/bash
case " \$* " in
  *" checkout --detach "*)
    $(command -v git) "\$@" &
    sleep 1
    kill -9 \$!
    kill -9 \$\$ ;;
esac
exec $(command -v git) "\$@"
EOF
chmod +x "$work/cut/git"

# worker_run [PATH-PREFIX]: one --once run into $work/ws; sets wall (ms), rss
# (the worker's peak, KiB) and largest (the largest process's peak, KiB).
worker_run() {
  local t0 t1 timer worker r
  t0=$(now_ms)
  /usr/bin/time -f %M -o "$work/children-rss" \
    env PATH="${1:-}$PATH" KAVRO_API_KEY=bench-key WORKER_PROJECT_ID=bench WORKER_PROFILE_ID=bench \
    WORKSPACE="$work/ws" ./build/kavro-git --server "$server" --once > /dev/null 2> "$work/worker.err" &
  timer=$!
  # time's child is env, which becomes the worker.
  worker=""
  for _ in $(seq 500); do
    worker=$(cat "/proc/$timer/task/$timer/children" 2>/dev/null || true)
    worker=${worker%% *}
    [ -n "$worker" ] && break
    sleep 0.002
  done
  rss=0
  while kill -0 "$worker" 2>/dev/null; do
    r=$(peak_rss_kb "$worker" 2>/dev/null || true); [ -n "$r" ] && [ "$r" -gt "$rss" ] && rss=$r
    sleep 0.01
  done
  wait $timer || true
  t1=$(now_ms)
  wall=$((t1 - t0))
  largest=$(tail -n 1 "$work/children-rss")
}

checked() {  # checked WHAT: the checkout is whole at the head, or the benchmark stops
  local at files
  at=$(git -C "$work/ws/projects/bench" rev-parse HEAD 2>/dev/null || true)
  if [ "$at" != "$head" ]; then
    echo "bench-paths: the $1 left the checkout at '$at', not at $head" >&2
    cat "$work/worker.err" >&2
    exit 1
  fi
  files=$(find "$work/ws/projects/bench/src" -type f | wc -l)
  [ "$files" -eq "$n" ] || { echo "bench-paths: after the $1, $files files on disk, not $n" >&2; exit 1; }
}

row() {  # row WHAT PATHS
  local mark=""
  [ "$rss" -lt "$target_kib" ] || { mark=" (over 48)"; over=1; }
  awk -v what="$1" -v n="$2" -v wall="$wall" -v rss="$rss" -v mark="$mark" -v largest="$largest" \
    'BEGIN { printf "| %d | %s | %.1f | %.1f%s | %.1f |\n", n, what, wall / 1000, rss / 1024, mark, largest / 1024 }'
}

echo "| paths | run | wall (s) | worker peak RSS (MiB) | largest process, peak RSS (MiB) |"
echo "|---|---|---|---|---|"
over=0
for n in "${sizes[@]}"; do
  repo="$work/origin-$n.git"
  git init -q --bare "$repo"
  # One empty blob under every path: src/d<k>/file_<i>.cc, 1,000 to a directory.
  awk -v n="$n" 'BEGIN {
    printf "blob\nmark :1\ndata 0\n\n"
    printf "commit refs/heads/main\ncommitter bench <bench@kavro.invalid> 1700000000 +0000\ndata 6\npaths\n"
    for (i = 0; i < n; i++) printf "M 644 :1 src/d%04d/file_%07d.cc\n", int(i / 1000), i
    printf "\n"
  }' | git -C "$repo" fast-import --quiet
  head=$(git -C "$repo" rev-parse main)

  ./build/kavro-control-local --listen 127.0.0.1:0 --api-key bench-key --git-sha "$head" --git-url "$repo" \
    > "$work/service.log" 2>&1 &
  service=$!
  pids+=($service)
  for _ in $(seq 200); do grep -q '^listening on ' "$work/service.log" && break; sleep 0.05; done
  server=$(sed -n 's/^listening on //p' "$work/service.log")
  [ -n "$server" ] || { echo "bench-paths: the control service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

  # A first sync.
  rm -rf "$work/ws"
  worker_run
  checked "first sync"
  row "first sync" "$n"

  # The repair of a first sync cut short: a git in front of the real one
  # kills the checkout (and itself, as a signal would) a second after it
  # began; the next run finishes what it left.
  rm -rf "$work/ws"
  worker_run "$work/cut:"
  grep -q 'signal: killed' "$work/worker.err" ||
    { echo "bench-paths: the checkout was not cut short:" >&2; cat "$work/worker.err" >&2; exit 1; }
  left=$(find "$work/ws/projects/bench/src" -type f | wc -l)
  worker_run
  checked repair
  row "repair of a first sync cut short at $left files" "$n"

  kill $service; wait $service 2>/dev/null || true
  rm -rf "$work/ws" "$repo"
done
exit $over
