#!/usr/bin/env bash
# Boots the Debian package's unit under a real systemd (a Debian 12 container
# run by systemd-nspawn, sharing the host's network) against the local control
# service on loopback, and checks what the host's operator relies on: the
# unit starts once the worker is ready, shows the cycle's status, syncs under
# its sandbox with signature checks on, runs a post-sync command there (and
# reloads a unit through polkit by the recipe of docs/post-sync.md), writes metrics by the
# recipe of docs/monitoring.md, comes back after a
# SIGKILL, a stray SIGTERM and a missed watchdog, and stays down after
# `systemctl stop`.
# Usage: boot_test.sh BUILD_DIR     (root only; exit 77, a skip, otherwise)
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/packaging/skip.sh
. "$src/tests/packaging/skip.sh"
skip_unless_containers "booting a container" systemd-nspawn
for tool in systemd-nspawn debootstrap; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup.sh installs it"; exit 1; }
done

# The container's root is made once (kept in the cache shared by every build
# directory and run, and made again after 30 days) and never written to: every
# boot runs on a throw-away overlay (--volatile=overlay).
# shellcheck source=scripts/cache.sh
. "$src/scripts/cache.sh"
boot_packages=systemd,systemd-sysv,dbus,libnss-systemd,git,ca-certificates,libcurl4,openssh-client,libpam-systemd,polkitd
make_boot_image() {  # make_boot_image TARGET
  # The host's own Debian mirror, from either format of apt's sources.
  local mirror
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    sed -n -e 's|^URIs: *\(http[^ ]*/debian\)/*$|\1|p' -e 's|^deb  *\(http[^ ]*/debian\)/* .*|\1|p' | head -n 1 || true)
  kavro_debootstrap "$1" "${mirror:-http://deb.debian.org/debian}" --variant=minbase --include="$boot_packages" \
    > "$build/boot-image.log" 2>&1 || { tail -n 20 "$build/boot-image.log"; return 1; }
}
# Named after what the root holds, so that another list of packages makes another.
image="$kavro_cache/boot-image-bookworm-$(printf '%s' "$boot_packages" | sha256sum | cut -c1-12)"
kavro_cached "$image" 30 make_boot_image || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-boot-XXXXXX")
service_pid=
cgroups=()
# shellcheck source=tests/packaging/https_git.sh
. "$src/tests/packaging/https_git.sh"
cleanup() {
  # Every step, whichever fails: under -e the first that did would end the trap.
  set +e
  [ -n "$service_pid" ] && kill "$service_pid" 2> /dev/null
  https_git_stop
  for g in "${cgroups[@]}"; do find "$g" -depth -type d -exec rmdir {} \; 2> /dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# systemd-nspawn puts the container in control groups "payload" and
# "supervisor" below its own, in the hierarchies that systemd uses. Where no
# systemd runs the host, its own is the hierarchy's root, which every other
# run there shares (/sys is the host's, in a chroot too): two containers in
# one group, each systemd managing the other's units. Hence a group of this
# run's own in each (the pid names a live run; the suffix, a run elsewhere).
case "$(stat -fc %T /sys/fs/cgroup)" in
  cgroup2fs) hierarchies=("/sys/fs/cgroup 0::") ;;
  *) hierarchies=("/sys/fs/cgroup/systemd [0-9]*:name=systemd:" "/sys/fs/cgroup/unified 0::") ;;
esac
for h in "${hierarchies[@]}"; do
  read -r mount line <<< "$h"
  [ -e "$mount/cgroup.procs" ] || continue
  own=$(sed -n "s|^$line||p" /proc/self/cgroup)
  g="$mount${own%/}/kavro-boot-$$-${work##*-}"
  mkdir "$g"
  cgroups+=("$g")
done
mkdir -p "$work/host" "$work/out"

(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
cp "$work"/pkg/kavro-git_*.deb "$work/host/kavro-git.deb"

# The origin: a root-owned repository on a local path, which the unit's
# dynamic user may use once /etc/gitconfig trusts it; its commit is signed
# with an SSH key that the worker is told to trust.
git init -q --bare "$work/host/origin.git"
git init -q "$work/seed"
ssh-keygen -q -t ed25519 -N '' -C boot -f "$work/sign-key"
echo "boot@example.com $(cat "$work/sign-key.pub")" > "$work/host/allowed_signers"
git -C "$work/seed" -c user.name=t -c user.email=t@example.com -c gpg.format=ssh -c user.signingkey="$work/sign-key" \
  commit -q -S --allow-empty -m first
git -C "$work/seed" push -q "$work/host/origin.git" HEAD:main
sha=$(git -C "$work/seed" rev-parse HEAD)

# The origin served over HTTPS, and a second commit kept aside: the check
# pushes it there when it rotates the token, so the worker must fetch it.
mkdir -p "$work/out/repos"
git clone -q --bare "$work/host/origin.git" "$work/out/repos/origin.git"
git init -q --bare "$work/out/next.git"
git -C "$work/seed" -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m second
git -C "$work/seed" push -q "$work/out/next.git" HEAD:main
sha2=$(git -C "$work/seed" rev-parse HEAD)

# The desired state, read afresh for every request; the check rewrites it.
desired() {  # desired SHA
  printf '{"ok":true,"project":{"git_url":"/host/origin.git"},"deployment":{"git_sha":"%s","git_url":"/host/origin.git"}}' "$1"
}
desired "$sha" > "$work/out/desired.json"
"$build/kavro-control-local" --listen 127.0.0.1:0 --api-key boot-key --state "$work/out/desired.json" \
  > "$work/service.log" 2>&1 &
service_pid=$!

# The origin over HTTPS with Basic auth on loopback, for the worker whose
# secrets come from files; the check rotates the token in the password file.
printf 'ostrel:{PLAIN}token-1\n' > "$work/out/htpasswd"
https_git_start "$work/https" "$work/out/repos" "$work/out/htpasswd" "$work/host/git-ca.pem" "$work/out/access.log" ||
  exit 1
for _ in $(seq 100); do grep -q '^listening on ' "$work/service.log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/service.log")
[ -n "$url" ] || { cat "$work/service.log"; exit 1; }

cat > "$work/host/check.sh" <<END
#!/bin/bash
# Runs inside the container as a oneshot unit; writes its findings to /out.
exec > /out/log 2>&1
set -u
sha=$sha
sha2=$sha2
url=$url
https_url=https://127.0.0.1:$https_port/origin.git
END
cat >> "$work/host/check.sh" <<'END'
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what" >> /out/results; else echo "FAILED: $what" >> /out/results; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...: true once the command succeeds
  local until=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $until ]; do "$@" && return 0; sleep 0.2; done
  return 1
}
prop() { systemctl show -P "$1" kavro-git@p1.service; }
status_is() { case "$(prop StatusText)" in "$1"*) return 0;; esac; return 1; }
restarted() { [ "$(prop NRestarts)" = "$1" ] && [ "$(prop ActiveState)" = active ] && status_is synced; }

dpkg -i /host/kavro-git.deb
check "package installs" dpkg -s kavro-git
git config --system --add safe.directory /host/origin.git
install -d -m 0755 /etc/kavro-git
install -m 0600 /dev/null /etc/kavro-git/p1.env
printf 'KAVRO_SERVER=%s\nKAVRO_API_KEY=boot-key\nWORKER_PROFILE_ID=web\nKAVRO_POLL_INTERVAL=1s\nKAVRO_ALLOWED_SIGNERS=/host/allowed_signers\n' "$url" \
  > /etc/kavro-git/p1.env
# The drop-in of docs/monitoring.md's metrics recipe, over a directory of its own here.
install -d -m 1733 /var/lib/metrics
mkdir -p /etc/systemd/system/kavro-git@.service.d
printf '[Service]\nEnvironment=KAVRO_METRICS_FILE=/var/lib/metrics/kavro-git-%%i.prom\nReadWritePaths=/var/lib/metrics\n' \
  > /etc/systemd/system/kavro-git@.service.d/metrics.conf
# A post-sync command that writes down what it sees of its sandbox, then
# reloads a unit by the recipe of docs/post-sync.md: a narrow polkit rule for the
# worker's user (which the system bus accepts only once that user is a
# static one: see the end).
cat > /etc/systemd/system/shop.service <<'UNIT'
[Service]
ExecStart=/bin/sleep infinity
ExecReload=/bin/sh -c 'echo reloaded >> /var/lib/shop-reloads'
UNIT
systemctl daemon-reload
systemctl start shop.service
cat > /etc/polkit-1/rules.d/50-kavro-git-reload.rules <<'RULE'
polkit.addRule(function (action, subject) {
  if (action.id == "org.freedesktop.systemd1.manage-units" &&
      action.lookup("unit") == "shop.service" &&
      action.lookup("verb") == "reload" &&
      subject.user == "kavro-git") {
    return polkit.Result.YES;
  }
});
RULE
cat > /usr/local/bin/reload-shop <<'CMD'
#!/bin/sh
{
  echo "sha $KAVRO_SHA previous [$KAVRO_PREVIOUS_SHA] for $WORKER_PROJECT_ID"
  echo "cwd $(pwd) repo $KAVRO_REPO_DIR"
  echo "user $(id -un) $(id -u)"
  grep '^NoNewPrivs:' /proc/self/status
  if touch /usr/kavro-probe 2>/dev/null; then echo "/usr writable"; else echo "/usr read-only"; fi
  echo "key [${KAVRO_API_KEY-}]"
} >> "$KAVRO_REPO_DIR/../post-sync.out"
[ "$WORKER_PROJECT_ID" = p1 ] || exec systemctl reload shop.service
CMD
chmod 755 /usr/local/bin/reload-shop
echo KAVRO_POST_SYNC_COMMAND=/usr/local/bin/reload-shop >> /etc/kavro-git/p1.env
# Faster restarts than the packaged 15 s, so the test does not wait for them.
printf '[Service]\nRestartSec=1s\n' > /etc/systemd/system/kavro-git@.service.d/quick.conf
systemctl daemon-reload

# Type=notify: "start" returns only once the worker has registered.
check "starts" systemctl start kavro-git@p1.service
check "active once started" [ "$(prop ActiveState)" = active ]
check "status line says synced (got: $(wait_for 30 status_is synced; prop StatusText))" status_is "synced ${sha:0:7}"
check "checkout at the desired commit" \
  [ "$(git --no-optional-locks -c safe.directory='*' -C /var/lib/kavro-git/p1/projects/p1 rev-parse HEAD)" = "$sha" ]
check "the signature was verified under the sandbox" grep -q "^verified $sha " /var/lib/kavro-git/p1/projects/p1/.git/kavro-git
out=/var/lib/kavro-git/p1/projects/post-sync.out
ran_once() { [ "$(grep -c '^sha ' $out)" = 1 ] && grep -qx "sha $sha previous \[\] for p1" $out; }
sandboxed() {
  grep -qx "NoNewPrivs:$(printf '\t')1" $out && grep -qx '/usr read-only' $out && grep -qx 'key \[\]' $out &&
    [ ! -e /usr/kavro-probe ]
}
check "the post-sync command ran once, for the commit (got: $(head -n 1 $out 2>&1))" ran_once
check "it ran in the checkout" grep -qx "cwd /var/lib/private/kavro-git/p1/projects/p1 repo /var/lib/private/kavro-git/p1/projects/p1" $out
check "it ran as the unit's dynamic user ($(grep '^user' $out 2>&1))" sh -c "grep -q '^user kavro-git [1-9]' $out"
check "it ran without new privileges, on a read-only system, without the API key ($(tail -n 3 $out 2>&1 | tr '\n' ' '))" sandboxed
check "metrics count the run" grep -q '^kavro_git_post_sync_runs_total{worker_id=".*",result="ok"} 1$' /var/lib/metrics/kavro-git-p1.prom
check "metrics file written by the recipe" grep -q '^kavro_git_up{worker_id=".*"} 1$' /var/lib/metrics/kavro-git-p1.prom
check "systemctl status shows the status line" sh -c 'systemctl status kavro-git@p1.service | grep -q "Status: \"synced "'

pid=$(prop MainPID)
kill -KILL "$pid"
check "back after SIGKILL" wait_for 30 restarted 1
check "a new process" [ "$(prop MainPID)" != "$pid" ]
systemctl kill kavro-git@p1.service
check "back after a stray SIGTERM" wait_for 30 restarted 2

# A worker that stops pinging is killed and restarted (a short watchdog for the test).
printf '[Service]\nWatchdogSec=3s\n' > /etc/systemd/system/kavro-git@.service.d/watchdog.conf
systemctl daemon-reload
systemctl restart kavro-git@p1.service
wait_for 30 status_is synced
before=$(prop NRestarts)
sleep 8
check "pings keep a live worker running (restarts $before -> $(prop NRestarts))" [ "$(prop NRestarts)" = "$before" ]
kill -STOP "$(prop MainPID)"
check "a silent worker is restarted" wait_for 40 restarted $((before + 1))
check "journal names the watchdog" sh -c 'journalctl -u kavro-git@p1.service | grep -q "Watchdog timeout"'

systemctl stop kavro-git@p1.service
sleep 3
check "no restart ran the post-sync command again" [ "$(grep -c '^sha ' $out)" = 1 ]

# The reload recipe: with a static system user of the unit's name, systemd
# runs the worker as that user, and the system bus (which refuses dynamic
# users) lets its systemctl ask polkit.
adduser --system --group --no-create-home --home /var/lib/kavro-git kavro-git
sed 's/^KAVRO_POLL_INTERVAL=.*/KAVRO_POLL_INTERVAL=1s/' /etc/kavro-git/p1.env > /etc/kavro-git/p2.env
chmod 600 /etc/kavro-git/p2.env
check "a second worker starts" systemctl start kavro-git@p2.service
p2status() { systemctl show -P StatusText kavro-git@p2.service; }
p2synced() { case "$(p2status)" in "synced ${sha:0:7}"*) return 0;; esac; return 1; }
check "it syncs once the post-sync command has reloaded the unit (got: $(wait_for 30 p2synced; p2status))" p2synced
check "the polkit rule let it reload the unit, once (got: $(cat /var/lib/shop-reloads 2>&1))" \
  [ "$(cat /var/lib/shop-reloads 2>/dev/null)" = reloaded ]
check "as the static user ($(grep '^user' /var/lib/kavro-git/p2/projects/post-sync.out 2>&1))" \
  grep -qx "user kavro-git $(id -u kavro-git)" /var/lib/kavro-git/p2/projects/post-sync.out
systemctl stop kavro-git@p2.service

# Secrets from files. The API key and the git token as credentials that
# systemd hands the unit (LoadCredential=), none in the environment file, and
# the checkout over HTTPS with the token.
install -d -m 0700 /etc/kavro-git/p3
printf 'boot-key\n' | install -m 0600 /dev/stdin /etc/kavro-git/p3/api-key
printf 'token-1\n' | install -m 0600 /dev/stdin /etc/kavro-git/p3/gitea-token
printf 'KAVRO_SERVER=%s\nWORKER_PROFILE_ID=web\nKAVRO_POLL_INTERVAL=1s\nPROJECT_GIT_URL=%s\nGIT_SSL_CAINFO=/host/git-ca.pem\n' \
  "$url" "$https_url" | install -m 0600 /dev/stdin /etc/kavro-git/p3.env
mkdir -p /etc/systemd/system/kavro-git@p3.service.d
printf '[Service]\nLoadCredential=api-key:/etc/kavro-git/p3/api-key\nLoadCredential=gitea-token:/etc/kavro-git/p3/gitea-token\n' \
  > /etc/systemd/system/kavro-git@p3.service.d/credentials.conf
systemctl daemon-reload
p3() { systemctl show -P "$1" kavro-git@p3.service; }
p3synced() { case "$(p3 StatusText)" in "synced ${1:0:7}"*) return 0;; esac; return 1; }
no_secret_in_environ() { ! tr '\0' '\n' < /proc/$(p3 MainPID)/environ | grep -q -e boot-key -e token-; }
check "a worker with its secrets as credentials starts" systemctl start kavro-git@p3.service
check "it syncs over HTTPS with the token from its credential (got: $(wait_for 30 p3synced $sha; p3 StatusText))" \
  p3synced "$sha"
check "the git server saw the token" grep -q '^ostrel "Basic b3N0cmVsOnRva2VuLTE=" 200 ' /out/access.log
check "no secret in the worker's environment" no_secret_in_environ

# Rotation without a restart. A credential is a copy that systemd makes when
# the unit starts, so the token that rotates is a file the unit reads through
# a group of its own (KAVRO_GITEA_TOKEN_FILE).
addgroup --system kavro-git-secrets
chgrp kavro-git-secrets /etc/kavro-git/p3 /etc/kavro-git/p3/gitea-token
chmod 0750 /etc/kavro-git/p3
chmod 0640 /etc/kavro-git/p3/gitea-token
printf '[Service]\nLoadCredential=api-key:/etc/kavro-git/p3/api-key\nSupplementaryGroups=kavro-git-secrets\nEnvironment=KAVRO_GITEA_TOKEN_FILE=/etc/kavro-git/p3/gitea-token\n' \
  > /etc/systemd/system/kavro-git@p3.service.d/credentials.conf
systemctl daemon-reload
systemctl restart kavro-git@p3.service
wait_for 30 p3synced "$sha"
pid=$(p3 MainPID)
restarts=$(p3 NRestarts)
# The server takes only the new token from now on; the file is replaced by a rename.
printf 'ostrel:{PLAIN}token-2\n' > /out/htpasswd
printf 'token-2\n' | install -m 0640 -g kavro-git-secrets /dev/stdin /etc/kavro-git/p3/gitea-token.new
mv /etc/kavro-git/p3/gitea-token.new /etc/kavro-git/p3/gitea-token
git -C /out/next.git push -q /out/repos/origin.git "$sha2:refs/heads/main"
printf '{"ok":true,"project":{"git_url":"/host/origin.git"},"deployment":{"git_sha":"%s","git_url":"/host/origin.git"}}' \
  "$sha2" > /out/desired.json
check "the rotated token takes the next commit, without a restart (got: $(wait_for 30 p3synced $sha2; p3 StatusText))" \
  p3synced "$sha2"
same_process() { [ "$(p3 MainPID)" = "$pid" ] && [ "$(p3 NRestarts)" = "$restarts" ]; }
check "the same process ($pid -> $(p3 MainPID), restarts $restarts -> $(p3 NRestarts))" same_process
check "the git server saw the new token" grep -q '^ostrel "Basic b3N0cmVsOnRva2VuLTI=" 200 ' /out/access.log
check "no secret in the worker's environment" no_secret_in_environ
systemctl stop kavro-git@p3.service
check "stays down after systemctl stop" [ "$(prop ActiveState)" = inactive ]
journalctl -u 'kavro-git@*' --no-pager > /out/journal
echo "$failures" > /out/done
systemctl poweroff
END
chmod 755 "$work/host/check.sh"

cat > "$work/host/check.service" <<'END'
[Unit]
Description=kavro-git boot check
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/host/check.sh
END

# The check unit is bound in and pulled into the boot from the kernel command line.
# A container that does not stop at the time limit is killed, and its whole
# PID namespace with it, a minute later.
# shellcheck disable=SC2016 # expanded by the inner shell
KAVRO_BOOT_CGROUPS="${cgroups[*]}" timeout -k 60 600 bash -c \
  'for g in $KAVRO_BOOT_CGROUPS; do echo $$ > "$g/cgroup.procs" || exit 1; done; exec "$@"' nspawn \
  systemd-nspawn -q -D "$image" --volatile=overlay --register=no --keep-unit \
  --bind-ro="$work/host:/host" --bind="$work/out:/out" \
  --bind-ro="$work/host/check.service:/etc/systemd/system/kavro-check.service" \
  -b systemd.unit=multi-user.target systemd.wants=kavro-check.service > "$work/boot.log" 2>&1 || true

cat "$work/out/results" 2>/dev/null || true
if [ ! -s "$work/out/done" ]; then
  echo "the check did not finish"
  tail -n 40 "$work/boot.log"
  cat "$work/out/log" 2>/dev/null | tail -n 40
  exit 1
fi
if [ "$(cat "$work/out/done")" != 0 ]; then
  tail -n 40 "$work/out/journal"
  tail -n 40 "$work/out/log"
  exit 1
fi
echo "booted, synced, restarted and stopped under systemd"
