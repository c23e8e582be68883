#!/usr/bin/env bash
# The image's entrypoint (packaging/container/entrypoint, from the source tree)
# for a uid without a passwd entry, started three times over the same /tmp as a
# restarted container is: the worker sees its own entry, and /tmp holds one
# directory for it whatever another user planted under the name it wants,
# which stays as planted (nothing is written through it nor read from it).
# Then with podman's own passwd entry for the uid (its default, home the
# working directory): ssh's home, the entry's, is HOME all the same. Then over
# host directories mounted as the workspace: one the uid cannot write stops
# the start with one line that names the fix, before the worker runs.
# Usage: entrypoint_test.sh   (needs root, podman and the image
# localhost/kavro-git:latest, which scripts/image.sh builds; exit 77, a skip,
# without them)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
export CONTAINERS_CONF="$src/packaging/container/containers.conf"
# shellcheck source=tests/packaging/skip.sh
. "$src/tests/packaging/skip.sh"
skip_unless_containers "planting files as another user" podman
skip_unless_image

work=$(mktemp -d)
name="kavro-entrypoint-$$"
# The container too, should the test stop while one runs.
trap 'podman rm -f -t 0 "$name" >/dev/null 2>&1; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
uid=10001
own_entry="kavro-git:x:$uid:0:kavro-git:/tmp:/usr/sbin/nologin"
hostile_entry="kavro-git:x:$uid:0:kavro-git:/tmp/evil:/bin/sh"

# Stands in for the worker: tells which passwd file it was given and what it
# reads for its own uid.
cat > "$work/worker" <<'END'
#!/bin/sh
echo "$NSS_WRAPPER_PASSWD"
getent passwd "$(id -u)"
END
chmod 0755 "$work/worker"

# What another user (nobody) leaves under the name: a directory of theirs, a
# link to one, a link to a directory of the worker's uid, a file.
hostile_dir() { install -d -m 0777 -o nobody -g nogroup "$1"
  printf '%s\n' "$hostile_entry" > "$1/passwd"; chown nobody:nogroup "$1/passwd"; chmod 0666 "$1/passwd"; }
plant() { # CASE TMP
  local t=$2 at=$2/kavro-nss.$uid
  case "$1" in
    none) ;;
    dir) hostile_dir "$at" ;;
    link) hostile_dir "$t/theirs"; ln -s theirs "$at"; chown -h nobody:nogroup "$at" ;;
    link-to-own) install -d -m 0700 -o "$uid" -g 0 "$t/elsewhere"; ln -s elsewhere "$at"; chown -h nobody:nogroup "$at" ;;
    file) printf '%s\n' "$hostile_entry" > "$at"; chown nobody:nogroup "$at"; chmod 0666 "$at" ;;
  esac
}
# Everything in the tree with its owner, mode, link target and content.
snapshot() { (cd "$1" && find . -path './kavro-nss.??????' -prune -o -printf '%p %u %m %l\n' | sort
  find . -path './kavro-nss.??????' -prune -o -type f -print0 | sort -z | xargs -0r sha256sum); }

for case in none dir link link-to-own file; do
  t="$work/$case"
  mkdir -m 1777 "$t"
  plant "$case" "$t"
  planted=$(snapshot "$t")
  for run in 1 2 3; do
    # No network: podman's default one is a bridge in the host's network that
    # a run of the suite in another root would share, each handing out the
    # same addresses on it.
    podman run --rm --name "$name" --network none --passwd=false --read-only --user "$uid:0" -v "$t:/tmp" \
      -v "$src/packaging/container/entrypoint:/usr/libexec/kavro-git/entrypoint:ro" \
      -v "$work/worker:/usr/bin/kavro-git:ro" localhost/kavro-git:latest > "$work/out" 2>&1 ||
      fail "$case, run $run: $(cat "$work/out")"
    [ "$(sed -n 2p "$work/out")" = "$own_entry" ] || fail "$case, run $run: the worker read: $(cat "$work/out")"
    # The file it was given lies in a plain directory of its uid's.
    used=$t/$(dirname "$(sed -n 1p "$work/out")" | sed 's|^/tmp/||')
    [ ! -L "$used" ] && [ -d "$used" ] && [ "$(stat -c %u "$used")" = "$uid" ] ||
      fail "$case, run $run: the passwd file is in $(ls -ld "$used")"
  done
  if [ "$case" != none ]; then
    [ "$(snapshot "$t")" = "$planted" ] ||
      fail "$case: what was planted changed: $(snapshot "$t")"
  fi
  made=$(find "$t" -mindepth 1 -maxdepth 1 -name 'kavro-nss.*' -user "$uid" -type d)
  [ "$(find "$t" -mindepth 1 -maxdepth 1 -name 'kavro-nss.*' -user "$uid" -type d | wc -l)" -eq 1 ] ||
    fail "$case: three starts made: $made"
  [ "$(ls -A "$made")" = passwd ] || fail "$case: $made holds: $(ls -A "$made")"
  [ "$(stat -c %a "$made")" = 700 ] || fail "$case: $(ls -ld "$made")"
done

# podman's default: an entry of its own for the uid, with the working
# directory (the workspace volume) as home. The worker sees HOME instead, and
# nothing else of the entry changes.
podman run --rm --name "$name" --network none --read-only --tmpfs /tmp --user "$uid:0" \
  -v "$src/packaging/container/entrypoint:/usr/libexec/kavro-git/entrypoint:ro" \
  -v "$work/worker:/usr/bin/kavro-git:ro" localhost/kavro-git:latest > "$work/out" 2>&1 ||
  fail "podman's passwd entry: $(cat "$work/out")"
podmans=$(podman run --rm --name "$name" --network none --read-only --tmpfs /tmp --user "$uid:0" \
  --entrypoint /usr/bin/getent localhost/kavro-git:latest passwd "$uid")
[ "$(echo "$podmans" | cut -d: -f6)" = /workspace ] || fail "podman's own entry changed: $podmans"
[ "$(sed -n 2p "$work/out")" = "$(echo "$podmans" | awk -F: -v OFS=: '{ $6 = "/tmp"; print }')" ] ||
  fail "over podman's passwd entry ($podmans) the worker read: $(cat "$work/out")"

# A host directory mounted as the workspace, with the checkout in it: the
# uid must be able to write it. Each case: how the directory is made, the
# mount's options, and what the start gives (the worker's run, or the line).
writable="ran"
denied="kavro-git: uid $uid (group 0) cannot write /workspace (owner 0:0, mode 755), where the checkout /workspace/checkout goes; give the host directory mounted at /workspace to group 0 (chgrp 0 DIR && chmod g+rwx DIR) or to uid $uid (chown $uid DIR)"
readonly_denied="kavro-git: uid $uid (group 0) cannot write /workspace (owner 0:0, mode 770), where the checkout /workspace/checkout goes; it is mounted read-only or its file system refuses: mount it read-write"
while IFS='|' read -r how options want; do
  d=$(mktemp -d "$work/workspace.XXXXXX")
  eval "$how"
  rc=0
  podman run --rm --name "$name" --network none --read-only --tmpfs /tmp --user "$uid:0" \
    -v "$d:/workspace$options" -e PROJECT_REPO_DIR=/workspace/checkout \
    -v "$src/packaging/container/entrypoint:/usr/libexec/kavro-git/entrypoint:ro" \
    -v "$work/worker:/usr/bin/kavro-git:ro" localhost/kavro-git:latest > "$work/out" 2>&1 || rc=$?
  case "$want" in
    ran) [ "$rc" -eq 0 ] && grep -q '^/tmp/kavro-nss' "$work/out" || fail "$how$options: $rc $(cat "$work/out")" ;;
    *) [ "$rc" -eq 1 ] && [ "$(cat "$work/out")" = "$want" ] || fail "$how$options: exit $rc: $(cat "$work/out")" ;;
  esac
done <<END
chmod 0755 "\$d"||$denied
chown 0:0 "\$d"; chmod 0770 "\$d"||$writable
chown $uid:0 "\$d"; chmod 0700 "\$d"||$writable
chmod 0755 "\$d"; install -d -m 0777 "\$d/checkout"||$denied
chown 0:0 "\$d"; chmod 0770 "\$d"|:ro|$readonly_denied
END
echo "ok: three starts each over a free name and four kinds of planted one; podman's passwd entry with HOME as home; five workspace mounts"
