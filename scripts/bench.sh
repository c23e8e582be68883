#!/usr/bin/env bash
# Benchmark of the worker against the local control service (not a test).
# Measures the cold first sync of a repository with many commits, then N
# steady-state cycles (desired commit unchanged, poll interval 0), and prints
# per cycle: CPU time (worker and its git children), wall time, child
# processes started, new TCP connections (the network namespace's TCP active
# opens, so run it on an otherwise idle machine) and the worker's peak RSS;
# then the steady loop again with git found directly (the counting shim adds
# two processes per git command) beside a bare "git rev-parse HEAD", and the
# ratio of the two CPU times.
# Usage: scripts/bench.sh [steady-cycles (default 300)] [commits (default 3000)]
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-300}
commits=${2:-3000}
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kavro-git kavro-control-local >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-bench-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench: making a repository with $commits commits" >&2
git init -q --bare "$work/origin.git"
{
  for i in $(seq 1 "$commits"); do
    content="line $i of the benchmark repository"
    printf 'commit refs/heads/main\ncommitter bench <bench@kavro.invalid> %d +0000\ndata 8\ncommit %d\n' $((1700000000 + i)) $((i % 10))
    printf 'M 644 inline file%d.txt\ndata %d\n%s\n' $((i % 500)) ${#content} "$content"
  done
} | git -C "$work/origin.git" fast-import --quiet
# The head is signed with an SSH key, for the steady loop with signature checks on.
ssh-keygen -q -t ed25519 -N '' -C bench -f "$work/sign-key"
echo "bench@kavro.invalid $(cat "$work/sign-key.pub")" > "$work/allowed_signers"
git clone -q -b main "$work/origin.git" "$work/signing"
git -C "$work/signing" -c user.name=bench -c user.email=bench@kavro.invalid -c gpg.format=ssh \
  -c user.signingkey="$work/sign-key" commit -q -S --allow-empty -m signed
git -C "$work/signing" push -q origin HEAD:main
head=$(git -C "$work/origin.git" rev-parse main)

# Every git process the worker itself starts (not git's own helpers) is counted by a shim in front of git.
mkdir -p "$work/bin"
printf '#!/bin/sh\n[ "$(cat /proc/$PPID/comm)" = kavro-git ] && echo x >> %s\nexec %s "$@"\n' \
  "$work/children.log" "$(command -v git)" > "$work/bin/git"
chmod +x "$work/bin/git"
: > "$work/children.log"

./build/kavro-control-local --listen 127.0.0.1:0 --api-key bench-key --git-sha "$head" \
  --git-url "$work/origin.git" > "$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening on ' "$work/service.log" && break; sleep 0.05; done
server=$(sed -n 's/^listening on //p' "$work/service.log")

tick=$(getconf CLK_TCK)
active_opens() { awk '/^Tcp:/ { if (h) { print $6; exit } h = 1 }' /proc/net/snmp; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
synced() { grep -c '"sync_status":"synced"' "$work/service.log" || true; }
# CPU ticks of the worker and of the children it has waited for.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
peak_rss_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

run_env=(env PATH="$work/bin:$PATH" KAVRO_API_KEY=bench-key WORKER_PROJECT_ID=bench WORKER_PROFILE_ID=bench
  WORKSPACE="$work/ws")
# Children's CPU seconds (user + system) of this shell, from the second line of `times`
# (written to a file: in a subshell the counters would be the subshell's own).
children_cpu() { awk 'NR == 2 { gsub(/[ms]/, " "); print ($1 * 60 + $2) + ($3 * 60 + $4) }' "$work/times"; }

# Cold: one cycle with --once into an empty workspace; RSS sampled until it exits.
times > "$work/times"; cpu0=$(children_cpu); opens0=$(active_opens); t0=$(now_ms)
"${run_env[@]}" ./build/kavro-git --server "$server" --once > /dev/null 2> "$work/worker.err" &
worker=$!
rss=0
while kill -0 $worker 2>/dev/null; do
  r=$(peak_rss_kb $worker 2>/dev/null || true); [ -n "$r" ] && [ "$r" -gt "$rss" ] && rss=$r
  sleep 0.002
done
wait $worker
t1=$(now_ms); times > "$work/times"; cpu1=$(children_cpu); opens1=$(active_opens); kids1=$(wc -l < "$work/children.log")
awk -v c="$commits" -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" -v wall=$((t1 - t0)) \
    -v kids="$kids1" -v opens=$((opens1 - opens0)) -v rss="$rss" 'BEGIN {
  printf "cold first sync (%d commits): cpu %.1f ms, wall %d ms, child processes %d, new TCP connections %d, peak RSS %.1f MiB\n",
    c, cpu * 1000, wall, kids, opens, rss / 1024 }'

# Steady: the loop with interval 0; measured between the first cycle's end and N cycles later.
"${run_env[@]}" ./build/kavro-git --server "$server" --poll-interval 0 > /dev/null 2>> "$work/worker.err" &
worker=$!
pids+=($worker)
n0=$(synced)
until [ "$(synced)" -gt "$n0" ]; do sleep 0.005; done
n1=$(synced); cpu1=$(cpu_ticks $worker); t1=$(now_ms); opens1=$(active_opens); kids1=$(wc -l < "$work/children.log")
until [ "$(synced)" -ge $((n1 + cycles)) ]; do sleep 0.01; done
cpu2=$(cpu_ticks $worker); t2=$(now_ms); opens2=$(active_opens); kids2=$(wc -l < "$work/children.log")
rss2=$(peak_rss_kb $worker); n2=$(synced)
kill $worker

steady=$((n2 - n1))
awk -v n="$steady" -v tick="$tick" -v cpu=$((cpu2 - cpu1)) -v wall=$((t2 - t1)) -v kids=$((kids2 - kids1)) \
    -v opens=$((opens2 - opens1)) -v rss="$rss2" 'BEGIN {
  printf "steady state, per cycle over %d cycles: cpu %.2f ms, wall %.2f ms, child processes %.2f, new TCP connections %.3f (%d in all), peak RSS %.1f MiB\n",
    n, cpu * 1000 / tick / n, wall / n, kids / n, opens / n, opens, rss / 1024 }'
# The same steady loop with git found directly (no counting shim), for its CPU
# alone: once as above, once with the metrics file written after every cycle
# and the service manager's status line and watchdog (the socket need not
# listen: sending costs the same system calls).
steady_cpu() {  # steady_cpu ENV...: CPU seconds per cycle
  "${run_env[@]}" PATH="$PATH" "$@" ./build/kavro-git --server "$server" --poll-interval 0 > /dev/null \
    2>> "$work/worker.err" &
  local worker=$! n0 n1 n2 c1 c2
  pids+=($worker)
  n0=$(synced)
  until [ "$(synced)" -gt "$n0" ]; do sleep 0.005; done
  n1=$(synced); c1=$(cpu_ticks $worker)
  until [ "$(synced)" -ge $((n1 + cycles)) ]; do sleep 0.01; done
  c2=$(cpu_ticks $worker); n2=$(synced)
  kill $worker
  awk -v n=$((n2 - n1)) -v tick="$tick" -v cpu=$((c2 - c1)) 'BEGIN { print cpu / tick / n }'
}
mkdir -p "$work/metrics"
plain=$(steady_cpu)
monitored=$(steady_cpu KAVRO_METRICS_FILE="$work/metrics/kavro-git.prom" NOTIFY_SOCKET="$work/notify" \
  WATCHDOG_USEC=120000000)
# With signature checks on: the head is verified in the first cycle only.
signatures=$(steady_cpu KAVRO_ALLOWED_SIGNERS="$work/allowed_signers")
# With the API key in a file, read again for every cycle.
printf 'bench-key\n' > "$work/api-key"
keyfile=$(steady_cpu KAVRO_API_KEY= KAVRO_API_KEY_FILE="$work/api-key")

# What a steady cycle is compared with: one bare "git rev-parse HEAD" in the same checkout.
checkout="$work/ws/projects/bench"
times > "$work/times"; cpu0=$(children_cpu)
for _ in $(seq 1 "$cycles"); do git -C "$checkout" rev-parse HEAD > /dev/null; done
times > "$work/times"; cpu1=$(children_cpu)
awk -v n="$cycles" -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" \
    -v plain="$plain" -v monitored="$monitored" -v signatures="$signatures" -v keyfile="$keyfile" 'BEGIN {
  bare = cpu / n
  printf "steady state without the counting shim: cpu %.2f ms per cycle; with metrics file and notifications: %.2f ms; with KAVRO_ALLOWED_SIGNERS: %.2f ms; with KAVRO_API_KEY_FILE: %.2f ms; a bare git rev-parse HEAD: cpu %.2f ms; ratios %.2f, %.2f, %.2f and %.2f\n",
    plain * 1000, monitored * 1000, signatures * 1000, keyfile * 1000, bare * 1000, plain / bare, monitored / bare,
    signatures / bare, keyfile / bare }'
if [ -s "$work/worker.err" ]; then echo "worker errors:" >&2; cat "$work/worker.err" >&2; fi
