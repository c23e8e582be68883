#!/usr/bin/env bash
# Builds the image and plays packaging/kubernetes/kavro-git.yaml with
# `podman kube play`, filled in for the local control service and an HTTPS git
# server with a token on loopback (the pod shares the host's network), with
# the Secret made by packaging/kubernetes/podman-secret: the app container serves
# the desired commit's file, the worker's readiness check fails while the
# service names no commit and passes once synced, a new commit reaches the app
# container, a wrong URL fails readiness but not liveness, and
# `podman kube down` stops the pod without a kill. Before that, the image
# alone runs one cycle as an arbitrary uid on a read-only root, and then once
# more as docs/containers.md's `podman run` has it, run as written (podman's own
# limits and passwd entry), with its secret files made as the README makes them
# and its workspace directory as that page makes it. The pod is played on the host's network as the
# manifest says, over a /tmp volume made a tmpfs first as it says, and the
# volumes that kube play makes and leaves are those it says.
# Usage: kube_test.sh BUILD_DIR     (root only; exit 77, a skip, otherwise)
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/packaging/skip.sh
. "$src/tests/packaging/skip.sh"
skip_unless_containers "building and running the image" podman
for tool in podman runc catatonit git nginx fcgiwrap openssl; do
  command -v "$tool" >/dev/null || [ -x "/usr/libexec/podman/$tool" ] || [ -x "/usr/sbin/$tool" ] ||
    { echo "$tool is missing: scripts/setup.sh installs it"; exit 1; }
done
export CONTAINERS_CONF="$src/packaging/container/containers.conf"
started=$(date +%s)

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-kube-XXXXXX")
name="kavro-kube-$$"
service_pid=
# shellcheck source=tests/packaging/https_git.sh
. "$src/tests/packaging/https_git.sh"
cleanup() {
  # Every step, whichever fails: under -e the first that did would end the trap.
  set +e
  podman rm -f -t 0 "$name-once" "$name-readme" >/dev/null 2>&1
  [ -f "$work/pod.yaml" ] && podman kube down "$work/pod.yaml" >/dev/null 2>&1
  # Whatever a kube play cut short or a kube down that failed left of the pod.
  podman pod rm -f -t 0 "$name" >/dev/null 2>&1
  # The emptyDir volumes, should kube down not have run: the tmpfs one it leaves.
  podman volume rm "$name-checkout" "$name-tmp" >/dev/null 2>&1
  podman secret rm "$name-secrets" >/dev/null 2>&1
  # kube play copies the Secret's values into a volume of its name, which kube down leaves.
  podman volume rm "$name-secrets" >/dev/null 2>&1
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null
  https_git_stop
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for c in app kavro-git; do echo "--- $c:"; podman logs "$name-$c" 2>&1 | tail -n 20 || true; done; exit 1; }
# Waits up to $1 seconds for the command after it to succeed.
within() {
  local deadline=$(( $(date +%s) + $1 )); shift
  until "$@" >/dev/null 2>&1; do [ "$(date +%s)" -lt "$deadline" ] || return 1; sleep 0.5; done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

bash "$src/scripts/image.sh" > "$work/image.log" 2>&1 || { tail -n 20 "$work/image.log"; exit 1; }

# The origin over HTTPS on loopback, open only to the token. The token and the
# API key hold characters that base64 and JSON treat specially.
token='tok-en_1/x"\\z'
api_key='kube"ke\\y'
mkdir -p "$work/repos"
git init -q --bare -b main "$work/repos/site.git"
git init -q -b main "$work/site"
commit() { echo "$1" > "$work/site/index.html"; git -C "$work/site" add index.html
  git -C "$work/site" -c user.name=t -c user.email=t@example.com commit -qm "$1"
  git -C "$work/site" push -q "$work/repos/site.git" main; git -C "$work/site" rev-parse HEAD; }
first=$(commit "first page")
printf 'kavro:{PLAIN}%s\n' "$token" > "$work/htpasswd"
https_git_start "$work/https" "$work/repos" "$work/htpasswd" "$work/git-ca.pem" "$work/access.log" || exit 1
printf '%s\n' "$token" > "$work/gitea-token"
printf '%s\n' "$api_key" > "$work/api-key"
chmod 0444 "$work/gitea-token" "$work/api-key"
basic=$(printf 'kavro:%s' "$token" | base64 -w0)

# The control service: no deployment at first.
desire() { # URL SHA (empty: none)
  if [ -n "$2" ]; then
    printf '{"ok":true,"project":{"git_url":"%s"},"deployment":{"git_sha":"%s","git_ref":"main"}}' "$1" "$2"
  else
    printf '{"ok":true,"project":{"git_url":"%s"}}' "$1"
  fi > "$work/state.json.new"
  mv "$work/state.json.new" "$work/state.json"
}
url="https://127.0.0.1:$https_port/site.git"
desire "$url" ""
"$build/kavro-control-local" --listen 127.0.0.1:0 --api-key "$api_key" --state "$work/state.json" > "$work/service.log" 2>&1 &
service_pid=$!
within 10 grep -q "listening on" "$work/service.log" || { cat "$work/service.log"; exit 1; }
server=$(sed -n 's/^listening on //p' "$work/service.log")

# The image alone, as an arbitrary uid with no passwd entry, on a read-only
# root with only the volume and /tmp writable: one cycle over HTTPS with the
# token from a file, synced.
desire "$url" "$first"
install -d -m 0700 -o 12345 -g 0 "$work/volume"
podman run --rm --name "$name-once" --user 12345:0 --read-only --tmpfs /tmp --passwd=false --network host \
  -v "$work/volume:/workspace" -v "$work/api-key:/run/secrets/api-key:ro" \
  -v "$work/gitea-token:/run/secrets/gitea-token:ro" -v "$work/git-ca.pem:/run/secrets/git-ca.pem:ro" \
  -e KAVRO_SERVER="$server" -e KAVRO_API_KEY_FILE=/run/secrets/api-key -e KAVRO_STATUS_FILE=/workspace/status \
  -e KAVRO_GITEA_TOKEN_FILE=/run/secrets/gitea-token -e KAVRO_GITEA_USER=kavro -e GIT_SSL_CAINFO=/run/secrets/git-ca.pem \
  -e WORKER_PROJECT_ID=p1 -e WORKER_PROFILE_ID=web -e PROJECT_REPO_DIR=/workspace/checkout \
  localhost/kavro-git:latest --once > "$work/once.log" 2>&1 || { cat "$work/once.log"; exit 1; }
grep -qx "state=synced" "$work/volume/status" || { cat "$work/once.log" "$work/volume/status"; fail "not synced"; }
grep -qx "commit=$first" "$work/volume/status" || { cat "$work/volume/status"; fail "not at $first"; }
[ "$(cat "$work/volume/checkout/index.html")" = "first page" ] ||
  { find "$work/volume" -maxdepth 3 -not -path '*/.git/*'; fail "the checkout's file is not on the volume"; }
grep -q "^kavro \"Basic $basic\" 200 " "$work/access.log" || { cat "$work/access.log"; fail "git did not use the token"; }
grep -qF "$token" "$work/once.log" && fail "the token is in the worker's output"

# The operator's own commands: the secret files as the README's "Running in
# production" makes them, then the block of "Running in a container" in
# docs/containers.md with its `podman run`, run by sh as written, without this
# test's CONTAINERS_CONF. Changed only: sudo
# (this is root), the paths under this run's directory, the secrets' values
# and the server, and for `podman run` this run's name, the host's network
# (the service and git are on loopback), the git server's user and CA, a
# status file, and one cycle.
doc_block() { # FILE HEADING TEXT: the sh block under the heading that holds the text
  awk -v h="$2" -v m="$3" '
    $0 == h { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && $0 == "```sh" { block = ""; in_block = 1; next }
    in_block && $0 == "```" { in_block = 0; if (index(block, m)) { printf "%s", block; exit } next }
    in_block { block = block $0 "\n" }' "$src/$1"
}
as_here() { sed -e 's/sudo //g' -e "s|/etc/kavro-git|$work/etc/kavro-git|g" -e "s|/srv/web-shop|$work/srv/web-shop|g" \
  -e "s|'your-api-key'|\"\$(cat $work/api-key)\"|" -e "s|'your-gitea-token'|\"\$(cat $work/gitea-token)\"|" \
  -e "s|https://varnock.example.com|$server|g"; }
doc_block README.md "## Running in production" "/etc/kavro-git/web-shop/api-key" |
  grep -E 'install (-d )?-m [0-7]+ (/dev/stdin )?/etc/kavro-git(/web-shop(/api-key|/gitea-token)?)?$' |
  as_here > "$work/readme-secrets.sh"
[ "$(grep -c . "$work/readme-secrets.sh")" -eq 4 ] || { cat "$work/readme-secrets.sh"; fail "the README's secret files are not made as this test expects"; }
mkdir -p "$work/etc" "$work/srv"
env -u CONTAINERS_CONF sh -eu "$work/readme-secrets.sh" || fail "the README's secret files: $(cat "$work/readme-secrets.sh")"
install -m 0640 "$work/git-ca.pem" "$work/etc/kavro-git/web-shop/git-ca.pem"
doc_block docs/containers.md "## Running in a container" "podman run" | grep -v 'scripts/setup.sh' | as_here |
  sed -e "s|podman run --rm |podman run --rm --name $name-readme --network host |" \
      -e "s|^  localhost/kavro-git:latest\$|  -e KAVRO_GITEA_USER=kavro -e GIT_SSL_CAINFO=/run/secrets/kavro-git/git-ca.pem -e KAVRO_STATUS_FILE=/workspace/status localhost/kavro-git:latest --once|" \
  > "$work/readme-run.sh"
grep -q -- "--network host .*localhost/kavro-git:latest --once\$" <(tr -d '\\\n' < "$work/readme-run.sh") ||
  { cat "$work/readme-run.sh"; fail "docs/containers.md's podman run is not as this test expects"; }
env -u CONTAINERS_CONF sh -eu "$work/readme-run.sh" > "$work/readme.log" 2>&1 ||
  { cat "$work/readme-run.sh" "$work/readme.log"; ls -ln "$work/etc/kavro-git/web-shop" "$work/srv" || true; fail "docs/containers.md's podman run failed"; }
grep -qx "state=synced" "$work/srv/web-shop/status" || { cat "$work/readme.log"; fail "docs/containers.md's podman run did not sync"; }
[ "$(cat "$work/srv/web-shop/checkout/index.html")" = "first page" ] || fail "docs/containers.md's podman run left no checkout"
desire "$url" ""

# The Secret, made from files as the manifest says, with the CA of the git
# server beside the key and the token.
"$src/packaging/kubernetes/podman-secret" "$name-secrets" api-key="$work/api-key" \
  gitea-token="$work/gitea-token" git-ca.pem="$work/git-ca.pem" > "$work/secret.log" 2>&1 ||
  { cat "$work/secret.log"; exit 1; }

# The manifest as shipped, filled in. Only what a cluster would differ in is
# changed besides: the host's network (the service and git are on loopback, so
# no port mappings), a free port for the app, a 1 s poll, names of this run.
app_port=$(free_port)
sed -e "s|\"https://control.example.invalid\"|\"$server\"|" \
    -e 's|WORKER_PROJECT_ID: "FILL-IN"|WORKER_PROJECT_ID: "p1"|' \
    -e 's|WORKER_PROFILE_ID: "FILL-IN"|WORKER_PROFILE_ID: "web"|' \
    -e 's|KAVRO_GITEA_USER: "FILL-IN"|KAVRO_GITEA_USER: "kavro"|' \
    -e 's|^  # GIT_SSL_CAINFO:|  GIT_SSL_CAINFO:|' \
    -e "s|\"-p\", \"8080\"|\"-p\", \"$app_port\"|" \
    -e 's|^  # hostNetwork: true$|  hostNetwork: true|' \
    -e "s|kavro-git-checkout|$name-checkout|g; s|kavro-git-tmp|$name-tmp|g" \
    -e 's|^      envFrom:|      args: ["--poll-interval", "1s"]\n      envFrom:|' \
    -e "s|kavro-git-secrets|$name-secrets|; s|kavro-git-settings|$name-settings|" \
    -e "s|^  name: kavro-git\$|  name: $name|" \
    "$src/packaging/kubernetes/kavro-git.yaml" > "$work/pod-ports.yaml"
# The host's network as the manifest says: hostNetwork uncommented, the lines
# marked for it removed.
sed '/# not with hostNetwork$/d' "$work/pod-ports.yaml" > "$work/pod.yaml"
if grep -n "FILL-IN" "$work/pod.yaml" | grep -v '^[0-9]*:#' | grep -v 'image:' | grep -v 'KAVRO_SERVER'; then
  fail "a value to fill in was left in the manifest"
fi
grep -q '^  GIT_SSL_CAINFO: "/run/secrets/kavro-git/git-ca.pem"' "$work/pod.yaml" || fail "no CA line to uncomment"
grep -q '^  hostNetwork: true$' "$work/pod.yaml" || fail "no hostNetwork line to uncomment"
grep -q 'ports:' "$work/pod.yaml" && fail "a ports list is left beside hostNetwork"
{ grep -q "name: $name-tmp\$" "$work/pod.yaml" && grep -q "name: $name-checkout\$" "$work/pod.yaml"; } ||
  fail "the volumes are not named as the manifest says"

# With those lines kept, kube play refuses the manifest, as it says.
if podman kube play "$work/pod-ports.yaml" > "$work/ports.log" 2>&1; then fail "kube play took a ports list beside hostNetwork"; fi
grep -q "PortMappings can only be used with Bridge or slirp4netns networking" "$work/ports.log" || fail "$(cat "$work/ports.log")"
podman pod rm -f -t 0 "$name" >/dev/null 2>&1 || true
podman volume rm "$name-checkout" "$name-tmp" >/dev/null 2>&1 || true

# /tmp in memory: its volume made a tmpfs first, with the manifest's command.
sed -n '/^#   podman volume create/,/kavro-git-tmp$/p' "$src/packaging/kubernetes/kavro-git.yaml" | sed 's/^#   //; s/^# //' |
  sed "s|kavro-git-tmp|$name-tmp|" > "$work/tmp-volume.sh"
grep -q "podman volume create .*type=tmpfs" <(tr -d '\\\n' < "$work/tmp-volume.sh") || fail "no tmpfs volume command: $(cat "$work/tmp-volume.sh")"
sh -eu "$work/tmp-volume.sh" > /dev/null || fail "the tmpfs volume: $(cat "$work/tmp-volume.sh")"

podman kube play "$work/pod.yaml" > "$work/play.log" 2>&1 || { cat "$work/play.log"; exit 1; }
[ "$(podman exec "$name-kavro-git" stat -fc %T /tmp)" = tmpfs ] || fail "the worker's /tmp is not in memory"
# The Secret's files as docs/containers.md says kube play makes them, defaultMode and fsGroup aside.
secret_files=$(podman exec "$name-kavro-git" stat -c '%u:%g %a' /run/secrets/kavro-git/api-key /run/secrets/kavro-git/gitea-token | sort -u)
[ "$secret_files" = "0:0 644" ] || fail "the Secret's files are $secret_files"
podman volume exists "$name-checkout" || fail "kube play made no volume $name-checkout: $(podman volume ls)"
check() { podman exec "$name-kavro-git" /usr/bin/kavro-git --check "$1"; }
page() { curl -fsS "http://127.0.0.1:$app_port/checkout/index.html"; }

# No commit named: live, not ready, nothing served.
within 30 sh -c "podman exec $name-kavro-git cat /tmp/kavro-git.status | grep -q state=idle" || fail "no idle cycle"
check ready > "$work/out" && fail "ready with no commit named"
grep -qx "not ready: checkout not at the desired commit (last state: idle)" "$work/out" || fail "$(cat "$work/out")"
check live > /dev/null || fail "not live"
# The app answers, with nothing to serve: a 404, not a refused connection.
status() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$app_port/checkout/index.html"; }
within 30 sh -c "[ \"\$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:$app_port/checkout/index.html)\" = 404 ]" ||
  fail "the app answered $(status) before the checkout was there"

# A commit named: ready once synced, and the app serves it.
desire "$url" "$first"
within 60 check ready || fail "not ready at $first"
[ "$(check ready)" = "ready at $first" ] || fail "$(check ready)"
[ "$(page)" = "first page" ] || fail "the app served: $(page)"
# The worker ran as the image's uid, without a passwd entry of its own in /etc.
[ "$(podman exec "$name-kavro-git" id -u)" = 10001 ] || fail "uid $(podman exec "$name-kavro-git" id -u)"

# A new commit reaches the app.
second=$(commit "second page")
desire "$url" "$second"
within 60 sh -c "curl -fsS http://127.0.0.1:$app_port/checkout/index.html | grep -qx 'second page'" ||
  fail "the new commit did not reach the app"
within 10 sh -c "podman exec $name-kavro-git /usr/bin/kavro-git --check ready | grep -qx 'ready at $second'" ||
  fail "$(check ready)"

# A wrong URL: cycles fail, readiness goes, liveness stays; the app keeps the last page.
desire "https://127.0.0.1:$https_port/nowhere.git" "$first"
within 30 sh -c "! podman exec $name-kavro-git /usr/bin/kavro-git --check ready" || fail "still ready with a wrong URL"
check live > /dev/null || fail "a wrong URL made the worker not live"
[ "$(page)" = "second page" ] || fail "the app served: $(page)"

# kube down stops both containers on SIGTERM, without the kill after 10 s.
down_started=$(date +%s)
podman kube down "$work/pod.yaml" > "$work/down.log" 2>&1 || { cat "$work/down.log"; exit 1; }
down_took=$(( $(date +%s) - down_started ))
grep -q "resorting to SIGKILL" "$work/down.log" && { cat "$work/down.log"; fail "a container needed a kill"; }
[ "$down_took" -lt 10 ] || fail "kube down took $down_took s"
podman pod exists "$name" && fail "the pod is still there"
# kube down removes the volume that kube play made, and keeps the one it found.
podman volume exists "$name-checkout" && fail "kube down left the volume $name-checkout"
podman volume exists "$name-tmp" || fail "kube down removed the volume $name-tmp that was there before"
rm "$work/pod.yaml"
echo "ok: a run as uid 12345 on a read-only root, docs/containers.md's podman run as written, kube play on the host's network over a tmpfs /tmp, readiness, a new commit, a wrong URL and kube down ($(( $(date +%s) - started )) s, image $(podman image inspect --format '{{.Size}}' localhost/kavro-git:latest) bytes)"
