#!/usr/bin/env bash
# Benchmark of the first sync of a large repository (not a test).
# Generates a repository with a long history (git fast-import, deterministic),
# serves it over HTTP with git's http-backend behind nginx on a loopback port,
# and measures, for a full clone, a depth-1 fetch and a blob:none partial
# clone, the worker's first sync (--once into an empty workspace, with
# KAVRO_GIT_DEPTH or KAVRO_GIT_FILTER as the mode needs) beside the bare git
# commands that do the same. For each: wall time, CPU time (user + system of
# every child process), the CPU time of the server's git, the checkout's size
# on disk (du) and the bytes the server sent (nginx's $body_bytes_sent,
# summed over the run's requests).
# Prints the medians as Markdown tables with the ratios worker / bare git and
# full / depth 1, then the worker's git commands timed one by one (a shim in
# front of git, in runs of their own that are not in the medians).
# Usage: scripts/bench-large.sh [--commits N (20000)] [--files N (5000)]
#          [--repeat N (5)] [--repo-cache DIR]
# With --repo-cache the generated repository is kept in DIR and reused by the
# next run with the same size; without it, it is made afresh in a temporary
# directory. Quick run: --commits 2000 --files 500 --repeat 1.
set -euo pipefail
cd "$(dirname "$0")/.."
commits=20000 files=5000 repeat=5 cache=""
while [ $# -gt 0 ]; do
  case "$1" in
    --commits) commits=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --repo-cache) cache=$2; shift 2 ;;
    *) echo "usage: scripts/bench-large.sh [--commits N] [--files N] [--repeat N] [--repo-cache DIR]" >&2; exit 2 ;;
  esac
done
for n in "$commits" "$files" "$repeat"; do
  case "$n" in '' | *[!0-9]* | 0) echo "bench-large: counts must be positive integers" >&2; exit 2 ;; esac
done
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kavro-git kavro-control-local >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-bench-large-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "$cache" ] || cache="$work/repos"
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The repository: one commit with every file, then commits that each replace a
# few lines in one to five files with fresh ones (one commit in fifty sweeps
# through 20 to 60 files), in 50-file directories. The text is made of
# identifiers that each file mostly reuses, keywords, operators and
# indentation, so that it compresses about as well as source code; a fixed
# seed and fixed dates make the same commits on every run.
read -r -d '' generator <<'EOF' || true
use strict; use warnings;
my ($commits, $files) = @ARGV;
srand(20240601);
my @letters = ('a'..'z');
my @ident = map { my $n = 3 + int(rand(9)); join('', map { $letters[int(rand(26))] } 1..$n) } 1..4096;
my @kw = qw(if else for while return const auto int void struct std::string bool true false nullptr case break);
my @op = (' = ', ' + ', ' - ', ' == ', ' != ', ' < ', ' && ', ', ', '.', '->', '::');
my (@content, @path, @local);
sub id { my $f = shift; rand() < 0.7 ? $local[$f][int(rand(@{$local[$f]}))] : $ident[int(rand(1) ** 3 * @ident)] }
sub line {
  my $f = shift;
  my $s = '  ' x int(rand(5)) . (rand() < 0.4 ? $kw[int(rand(@kw))] . ' ' : '') . id($f);
  $s .= $op[int(rand(@op))] . id($f) for 2..(2 + int(rand(6)));
  return $s . (rand() < 0.3 ? " {\n" : ";\n");
}
for my $f (0..$files - 1) {
  my $d = int($f / 50);
  $path[$f] = sprintf('src/%s%d/%s_%d.cc', $ident[$d % @ident], $d, $ident[$f % @ident], $f);
  $local[$f] = [map { $ident[int(rand(@ident))] } 1..24];
  $content[$f] = [map { line($f) } 1..(5 + int(rand(40)))];
}
binmode STDOUT;
my $t = 1700000000;
sub commit {
  my $m = shift;
  print "commit refs/heads/main\ncommitter bench <bench\@kavro.invalid> $t +0000\ndata ", length($m), "\n$m";
}
sub blob { my $f = shift; my $c = join('', @{$content[$f]}); print "M 644 inline $path[$f]\ndata ", length($c), "\n$c\n"; }
commit("initial import\n");
blob($_) for 0..$files - 1;
print "\n";
for my $i (2..$commits) {
  $t += 60;
  commit(join(' ', map { $ident[int(rand(@ident))] } 1..(4 + int(rand(8)))) . "\n");
  my $touched = rand() < 0.02 ? 20 + int(rand(41)) : 1 + int(rand(5));
  for (1..$touched) {
    my $f = int(rand($files));
    my $lines = $content[$f];
    my $at = int(rand(@$lines));
    my $old = 1 + int(rand(12));
    my $new = $old + int(rand(5)) - 2;
    $new = 1 if $new < 1;
    splice(@$lines, $at, $old, map { line($f) } 1..$new);
    blob($f);
  }
  print "\n";
}
EOF
name="large-${commits}c-${files}f-v1.git"
repo="$cache/$name"
if [ ! -s "$repo/bench-head" ]; then
  echo "bench-large: making a repository with $commits commits and $files files in $repo" >&2
  rm -rf "$repo" "$repo.tmp"
  git init -q --bare "$repo.tmp"
  perl -e "$generator" "$commits" "$files" | git -C "$repo.tmp" fast-import --quiet
  # Packed as a server keeps it after a gc: one pack, deltas searched afresh, bitmaps.
  git -C "$repo.tmp" repack -a -d -f -q --write-bitmap-index
  # What Gitea allows too: partial clones, and fetches of a commit by id.
  git -C "$repo.tmp" config uploadpack.allowFilter true
  git -C "$repo.tmp" config uploadpack.allowAnySHA1InWant true
  git -C "$repo.tmp" rev-parse main > "$repo.tmp/bench-head"
  mv "$repo.tmp" "$repo"
fi
head=$(cat "$repo/bench-head")
packed=$(cat "$repo"/objects/pack/*.pack | wc -c)

# git's http-backend behind nginx (through fcgiwrap). The first path element
# of a URL names the run, so that each run's requests can be found in the
# access log; nginx streams git's output without buffering it on disk.
http="$work/http"
mkdir -p "$http/tmp"
# git's http-backend runs under a wrapper that logs, per request, the CPU
# time of the backend and of the upload-pack and pack-objects it ran
# (fcgiwrap ignores SIGCHLD, so its own counters do not have them).
cat > "$http/git-http-backend" <<EOF
#!/bin/bash
/usr/lib/git-core/git-http-backend
rc=\$?
times > $http/cgi-times.\$\$
{ read -r _; read -r user sys; } < $http/cgi-times.\$\$
cpu=0
for t in "\$user" "\$sys"; do  # 0m1.234s
  m=\${t%%m*} f=\${t#*m} f=\${f%s}
  cpu=\$(( cpu + m * 60000 + 10#\${f/./} ))
done
echo "\$REQUEST_URI \$cpu" >> $http/cgi-cpu.log
exit \$rc
EOF
chmod +x "$http/git-http-backend"
: > "$http/cgi-cpu.log"
# One fcgiwrap process, which runs one request at a time: each git client here
# sends its requests one after the other. (With -c it would fork workers that
# outlive it.)
GIT_CONFIG_NOSYSTEM=1 HOME="$http" /usr/sbin/fcgiwrap -s "unix:$http/fcgi.sock" > "$http/fcgi.log" 2>&1 &
fcgi=$!
pids+=($fcgi)
for _ in $(seq 200); do [ -S "$http/fcgi.sock" ] && break; sleep 0.05; done
[ -S "$http/fcgi.sock" ] || { echo "bench-large: fcgiwrap did not start" >&2; cat "$http/fcgi.log" >&2; exit 1; }
accepting() { (exec 3<> "/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 20); do
  p=$((20000 + RANDOM % 40000))
  accepting "$p" && continue
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<EOF
worker_processes 1;
daemon off;
pid $http/nginx.pid;
error_log $http/error.log;
events { worker_connections 64; }
http {
  log_format bench '\$request_uri \$status \$body_bytes_sent';
  access_log $http/access.log bench;
  client_body_temp_path $http/tmp/body;
  fastcgi_temp_path $http/tmp/fcgi;
  proxy_temp_path $http/tmp/proxy;
  uwsgi_temp_path $http/tmp/uwsgi;
  scgi_temp_path $http/tmp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$p;
    location ~ ^/[^/]+(?<gitpath>/.*)\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $http/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT $cache;
      fastcgi_param GIT_HTTP_EXPORT_ALL "";
      fastcgi_param PATH_INFO \$gitpath;
      fastcgi_buffering off;
      fastcgi_pass unix:$http/fcgi.sock;
    }
  }
}
EOF
  } > "$http/nginx.conf"
  /usr/sbin/nginx -e "$http/error.log" -c "$http/nginx.conf" > "$http/nginx.log" 2>&1 &
  nginx=$!
  for _ in $(seq 200); do
    if accepting "$p"; then port=$p; break; fi
    kill -0 $nginx 2>/dev/null || break
    sleep 0.05
  done
  if [ -n "$port" ]; then pids+=($nginx); break; fi
  kill $nginx 2>/dev/null || true
  wait $nginx 2>/dev/null || true
done
[ -n "$port" ] || { echo "bench-large: nginx did not start" >&2; cat "$http/error.log" >&2; exit 1; }
url_for() { echo "http://127.0.0.1:$port/$1/$name"; }

# The control service designates the head; the state file names each run's URL.
state="$work/state.json"
./build/kavro-control-local --listen 127.0.0.1:0 --api-key bench-key --state "$state" \
  > "$work/service.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening on ' "$work/service.log" && break; sleep 0.05; done
server=$(sed -n 's/^listening on //p' "$work/service.log")
[ -n "$server" ] || { echo "bench-large: the control service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

# The clock and the CPU counters are read with builtins only, so that no
# process of the benchmark's own is counted in a measurement.
# now: microseconds since the epoch, into $now.
clock() { now=${EPOCHREALTIME/./}; }
# The CPU milliseconds (user + system) of this shell's children, into $cpu:
# the second line of `times` (written to a file: in a subshell the counters
# would be the subshell's own), such as "0m1.234s 0m0.567s".
children_cpu() {
  local user sys t m f
  times > "$work/times"
  { read -r _; read -r user sys; } < "$work/times"
  cpu=0
  for t in "$user" "$sys"; do
    m=${t%%m*} f=${t#*m} f=${f%s}
    cpu=$(( cpu + m * 60000 + 10#${f/./} ))
  done
}
mode_env() {
  case "$1" in
    full) ;;
    depth1) echo KAVRO_GIT_DEPTH=1 ;;
    blobnone) echo KAVRO_GIT_FILTER=blob:none ;;
  esac
}
# One line per run: mode, who, tag, wall ms, CPU ms, bytes on disk.
results="$work/results"
: > "$results"
steps="$work/steps"
: > "$steps"
notes="$work/notes"
: > "$notes"

checked() {  # checked DIR WHAT: the checkout is at the head, or the benchmark stops
  local at
  at=$(git -C "$1" rev-parse HEAD 2>/dev/null || true)
  if [ "$at" != "$head" ]; then
    echo "bench-large: $2 left $1 at '${at}', not at $head" >&2
    [ -s "$work/worker.err" ] && cat "$work/worker.err" >&2
    exit 1
  fi
}

worker_run() {  # worker_run MODE TAG [PATH-PREFIX]
  local mode=$1 tag=$2 t0 t1 c0 c1 co="$work/ws/projects/bench"
  rm -rf "$work/ws"
  printf '{"ok":true,"project":{"id":"bench","git_url":""},"deployment":{"project_id":"bench","git_sha":"%s","git_url":"%s","git_ref":"","source":"bench"}}\n' \
    "$head" "$(url_for "$tag")" > "$state"
  # shellcheck disable=SC2046
  local -a env=(env PATH="${3:-}$PATH" KAVRO_API_KEY=bench-key WORKER_PROJECT_ID=bench WORKER_PROFILE_ID=bench
    WORKSPACE="$work/ws" $(mode_env "$mode"))
  children_cpu; c0=$cpu; clock; t0=$now
  "${env[@]}" ./build/kavro-git --server "$server" --once > /dev/null 2> "$work/worker.err"
  clock; t1=$now; children_cpu; c1=$cpu
  checked "$co" "the worker"
  if [ -s "$work/worker.err" ]; then echo "bench-large: the worker wrote:" >&2; cat "$work/worker.err" >&2; fi
  case "$mode" in
    depth1) [ "$(git -C "$co" rev-parse --is-shallow-repository)" = true ] ||
      echo "depth1 the worker ignored KAVRO_GIT_DEPTH=1 (its checkout holds the whole history)" >> "$notes" ;;
    blobnone) [ -n "$(git -C "$co" config --get remote.origin.partialclonefilter || true)" ] ||
      echo "blobnone the worker ignored KAVRO_GIT_FILTER=blob:none (its checkout holds every blob)" >> "$notes" ;;
  esac
  echo "$mode worker $tag $(( (t1 - t0) / 1000 )) $((c1 - c0)) $(du -sB1 "$co" | cut -f1)" >> "$results"
}

# One timed step of the bare git commands; the run's figures are the sums of
# its steps' (bare_wall in ms, bare_cpu in ms).
bare_step() {  # bare_step MODE NAME COMMAND...
  local mode=$1 step=$2 t0 t1 c0 c1
  shift 2
  children_cpu; c0=$cpu; clock; t0=$now
  "$@"
  clock; t1=$now; children_cpu; c1=$cpu
  echo "$mode|$step|$(( (t1 - t0) / 1000 ))|$((c1 - c0))" >> "$steps"
  bare_wall=$(( bare_wall + (t1 - t0) / 1000 )) bare_cpu=$(( bare_cpu + c1 - c0 ))
}

bare_run() {  # bare_run MODE TAG
  local mode=$1 tag=$2 co="$work/bare" url
  url=$(url_for "$tag")
  rm -rf "$co"
  bare_wall=0 bare_cpu=0
  case "$mode" in
    full)
      bare_step full "git clone --no-checkout" git clone -q --no-checkout "$url" "$co" ;;
    depth1)
      bare_step depth1 "git init" git init -q "$co"
      bare_step depth1 "git remote add" git -C "$co" remote add origin "$url"
      bare_step depth1 "git fetch --depth=1 origin <id>" git -C "$co" fetch -q --depth=1 origin "$head" ;;
    blobnone)
      bare_step blobnone "git clone --no-checkout --filter=blob:none" \
        git clone -q --no-checkout --filter=blob:none "$url" "$co" ;;
  esac
  bare_step "$mode" "git checkout --detach <id>" git -C "$co" checkout -q --detach "$head"
  checked "$co" "git"
  echo "$mode bare $tag $bare_wall $bare_cpu $(du -sB1 "$co" | cut -f1)" >> "$results"
}

modes=(full depth1 blobnone)
read -r load0 _ < /proc/loadavg
echo "bench-large: $name at $head ($(awk -v b="$packed" 'BEGIN { printf "%.1f", b / 1048576 }') MiB packed), served at $(url_for '<run>')" >&2
# One full clone first, not measured, so that every measured run finds the
# server's pack in the page cache.
git clone -q --bare "$(url_for warmup)" "$work/warmup.git" && rm -rf "$work/warmup.git"
for rep in $(seq 1 "$repeat"); do
  for mode in "${modes[@]}"; do
    echo "bench-large: run $rep of $repeat, $mode" >&2
    # Which of the two goes first alternates, so that neither always finds the other's leftovers.
    if [ $((rep % 2)) -eq 1 ]; then
      worker_run "$mode" "w-$mode-$rep"; bare_run "$mode" "b-$mode-$rep"
    else
      bare_run "$mode" "b-$mode-$rep"; worker_run "$mode" "w-$mode-$rep"
    fi
  done
done

# The worker's git commands timed one by one: a shim in front of git logs the
# wall time, the CPU time of git and its children, and the arguments of each
# command the worker itself starts. It is bash, with builtins only, so that it
# adds one process start per command; the rest of the worker's time is the
# whole run less its git commands.
mkdir -p "$work/shim"
cat > "$work/shim/git" <<EOF
#!/bin/bash
start=\${EPOCHREALTIME/./}
$(command -v git) "\$@"
rc=\$?
end=\${EPOCHREALTIME/./}
read -r parent < /proc/\$PPID/comm
if [ "\$parent" = kavro-git ]; then
  times > $work/shim/times.\$\$
  { read -r _; read -r user sys; } < $work/shim/times.\$\$
  cpu=0
  for t in "\$user" "\$sys"; do  # 0m1.234s
    m=\${t%%m*} f=\${t#*m} f=\${f%s}
    cpu=\$(( cpu + m * 60000 + 10#\${f/./} ))
  done
  echo "\$(( (end - start) / 1000 ))|\$cpu|\$*" >> $work/shim/log
fi
exit \$rc
EOF
chmod +x "$work/shim/git"
: > "$work/commands"
for mode in "${modes[@]}"; do
  echo "bench-large: the worker's git commands, $mode" >&2
  : > "$work/shim/log"
  worker_run "$mode" "p-$mode" "$work/shim:"
  sed "s/^/$mode|/" "$work/shim/log" >> "$work/commands"
done
grep ' p-' "$results" > "$work/profiled"
sed -i '/ p-/d' "$results"

read -r load1 _ < /proc/loadavg

# Bytes the server sent per run, from the access log, and the CPU time of its
# git (read now: nginx writes a request's line only after its last byte has
# gone out, and git may end after that too).
declare -A sent served
while read -r tag bytes; do sent[$tag]=$bytes; done < <(awk '{ split($1, p, "/"); s[p[2]] += $3 } END { for (t in s) print t, s[t] }' "$http/access.log")
while read -r tag ms; do served[$tag]=$ms; done < <(awk '{ split($1, p, "/"); s[p[2]] += $2 } END { for (t in s) print t, s[t] }' "$http/cgi-cpu.log")
while read -r mode who tag wall cpu disk; do
  echo "$mode $who $wall $cpu $disk ${sent[$tag]:-0} ${served[$tag]:-0}"
done < "$results" > "$work/measured"

# Medians per mode and side, then the tables.
median() {  # median MODE WHO FIELD (3 wall ms, 4 CPU ms, 5 disk bytes, 6 bytes sent, 7 server CPU ms)
  awk -v m="$1" -v w="$2" -v f="$3" '$1 == m && $2 == w { print $f }' "$work/measured" | sort -n |
    awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -A med
for mode in "${modes[@]}"; do
  for who in worker bare; do
    for f in 3 4 5 6 7; do med[$mode.$who.$f]=$(median "$mode" "$who" "$f"); done
  done
done
label() { case "$1" in full) echo "full" ;; depth1) echo "depth 1" ;; blobnone) echo "blob:none" ;; esac; }
row() {  # row MODE WHO TEXT
  awk -v l="$(label "$1")" -v t="$3" -v w="${med[$1.$2.3]}" -v c="${med[$1.$2.4]}" -v d="${med[$1.$2.5]}" \
    -v s="${med[$1.$2.6]}" -v sc="${med[$1.$2.7]}" 'BEGIN {
    printf "| %s | %s | %.2f | %.2f | %.2f | %.1f | %.1f |\n", l, t, w / 1000, c / 1000, sc / 1000, d / 1048576, s / 1048576 }'
}
ratio() {  # ratio A B LIMIT WORD: A / B, marked when it is on the wrong side of LIMIT
  awk -v a="$1" -v b="$2" -v l="$3" -v word="$4" 'BEGIN {
    if (b <= 0) { printf "n/a"; exit }
    r = a / b
    bad = (word == "over") ? r > l : r < l
    printf "%.2f%s", r, bad ? " (" word " " l ")" : "" }'
}
echo
echo "First sync of $name ($commits commits, $files files, $(awk -v b="$packed" 'BEGIN { printf "%.1f", b / 1048576 }') MiB packed, head $head), $([ "$repeat" -eq 1 ] && echo "one run" || echo "medians of $repeat runs"), $(nproc) cores, load average $load0 at the start and $load1 at the end:"
echo
echo "| mode | run | wall (s) | CPU (s) | server CPU (s) | checkout on disk (MiB) | sent by the server (MiB) |"
echo "|---|---|---|---|---|---|---|"
for mode in "${modes[@]}"; do
  row "$mode" worker "worker"
  row "$mode" bare "bare git"
  printf '| %s | worker / bare git | %s | %s | %s | %s | %s |\n' "$(label "$mode")" \
    "$(ratio "${med[$mode.worker.3]}" "${med[$mode.bare.3]}" 1.1 over)" \
    "$(ratio "${med[$mode.worker.4]}" "${med[$mode.bare.4]}" 1.1 over)" \
    "$(ratio "${med[$mode.worker.7]}" "${med[$mode.bare.7]}" 1.1 over)" \
    "$(ratio "${med[$mode.worker.5]}" "${med[$mode.bare.5]}" 1.1 over)" \
    "$(ratio "${med[$mode.worker.6]}" "${med[$mode.bare.6]}" 1.1 over)"
done
echo
echo "| full / depth 1 | wall | CPU | server CPU | checkout on disk | sent by the server |"
echo "|---|---|---|---|---|---|"
for who in worker bare; do
  printf '| %s | %s | %s | %s | %s | %s |\n' "$([ $who = worker ] && echo worker || echo "bare git")" \
    "$(ratio "${med[full.$who.3]}" "${med[depth1.$who.3]}" 10 under)" \
    "$(ratio "${med[full.$who.4]}" "${med[depth1.$who.4]}" 10 under)" \
    "$(ratio "${med[full.$who.7]}" "${med[depth1.$who.7]}" 10 under)" \
    "$(ratio "${med[full.$who.5]}" "${med[depth1.$who.5]}" 10 under)" \
    "$(ratio "${med[full.$who.6]}" "${med[depth1.$who.6]}" 10 under)"
done
if [ -s "$notes" ]; then
  echo
  for mode in "${modes[@]}"; do
    awk -v m="$mode" '$1 == m { $1 = ""; print substr($0, 2) }' "$notes" | sort -u |
      while read -r text; do echo "Note, $(label "$mode"): $text."; done
  done
fi

echo
echo "The worker's git commands (one run per mode, git behind a timing shim), beside the bare git steps (medians):"
echo
echo "| mode | command | wall (ms) | CPU (ms) |"
echo "|---|---|---|---|"
for mode in "${modes[@]}"; do
  # Arguments shortened: the run's URL, the workspace and the head id by name.
  awk -F'|' -v m="$mode" -v url="$(url_for "p-$mode")" -v ws="$work/ws" -v id="$head" -v l="$(label "$mode")" '
    function shorten(s) {
      while ((i = index(s, url)) > 0) s = substr(s, 1, i - 1) "<url>" substr(s, i + length(url))
      while ((i = index(s, ws)) > 0) s = substr(s, 1, i - 1) "<ws>" substr(s, i + length(ws))
      while ((i = index(s, id)) > 0) s = substr(s, 1, i - 1) "<id>" substr(s, i + length(id))
      return s
    }
    $1 == m { printf "| %s | worker: git %s | %d | %d |\n", l, shorten($4), $2, $3; w += $2; c += $3; n++ }
    END { printf "| %s | worker: %d git commands in all | %d | %d |\n", l, n, w, c
          printf "| %s | worker: the whole run (its own work and the shim starts too) | %d | %d |\n", l, tw, tc }' \
    tw="$(awk -v m="$mode" '$1 == m { print $4 }' "$work/profiled")" tc="$(awk -v m="$mode" '$1 == m { print $5 }' "$work/profiled")" \
    "$work/commands"
  step_median() {  # step_median STEP FIELD (3 wall, 4 CPU)
    awk -F'|' -v m="$mode" -v s="$1" -v f="$2" '$1 == m && $2 == s { print $f }' "$steps" | sort -n |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  }
  awk -F'|' -v m="$mode" '$1 == m { print $2 }' "$steps" | awk '!seen[$0]++' | while read -r step; do
    printf '| %s | bare: %s | %s | %s |\n' "$(label "$mode")" "$step" "$(step_median "$step" 3)" "$(step_median "$step" 4)"
  done
done
