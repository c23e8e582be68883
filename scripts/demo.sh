#!/usr/bin/env bash
# The worker's main job, on this machine: builds kavro-git and the local
# control service, makes a sample repository, lets the control service
# designate its head commit, runs the worker once, and shows the result.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kavro-git kavro-control-local >/dev/null

demo=$(mktemp -d "${TMPDIR:-/tmp}/kavro-demo-XXXXXX")
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap cleanup EXIT

# A sample repository with two commits, served as a bare "origin".
git=(git -c user.name=demo -c user.email=demo@kavro.invalid -c init.defaultBranch=main)
"${git[@]}" init -q "$demo/work"
echo "hello from kavro-git" > "$demo/work/README"
"${git[@]}" -C "$demo/work" add README && "${git[@]}" -C "$demo/work" commit -qm "first"
echo "second line" >> "$demo/work/README"
"${git[@]}" -C "$demo/work" commit -qam "second"
"${git[@]}" clone -q --bare "$demo/work" "$demo/origin.git"
head=$(git -C "$demo/origin.git" rev-parse main)

# The local control service designates that commit.
./build/kavro-control-local --listen 127.0.0.1:0 --api-key demo-key \
  --git-sha "$head" --git-url "$demo/origin.git" > "$demo/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -q '^listening on ' "$demo/service.log" && break; sleep 0.05; done
server=$(sed -n 's/^listening on //p' "$demo/service.log")

echo "== kavro-git, one cycle against $server"
KAVRO_API_KEY=demo-key WORKER_PROJECT_ID=demo WORKER_PROFILE_ID=local WORKSPACE="$demo/workspace" \
  ./build/kavro-git --server "$server" --once
echo "== what the control service received"
grep -v '^listening on ' "$demo/service.log"
echo "== the checkout"
checkout="$demo/workspace/projects/demo"
echo "HEAD $(git -C "$checkout" rev-parse HEAD) (desired $head)"
test "$(git -C "$checkout" rev-parse HEAD)" = "$head"
echo "demo: the checkout is at the desired commit"
