#!/bin/sh
# scripts/layers.sh passes on the sources as they are, and fails on a copy
# with an include that goes up a room, and on one with includes that go round.
set -eu
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-layers-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "layers_test: $*" >&2; exit 1; }

sh "$src/scripts/layers.sh" "$src" > "$work/out" || { cat "$work/out"; fail "the sources as they are do not pass"; }
grep -q '^  proc -> base' "$work/out" || fail "no edge listed from proc to base"

copy() {
  rm -rf "$work/tree" && mkdir "$work/tree"
  for room in base proc git checkout control sync cmd tools; do cp -r "$src/$room" "$work/tree/"; done
}

copy
printf '#include "sync/sync.h"\n' >> "$work/tree/proc/program.h"
if sh "$src/scripts/layers.sh" "$work/tree" > "$work/out"; then fail "an include from proc up to sync passed"; fi
grep -q '^upward edge: proc/program.h includes sync/sync.h: proc may not depend on sync$' "$work/out" ||
  { cat "$work/out"; fail "the upward edge is not named"; }

copy
printf '#include "git/token.h"\n' >> "$work/tree/git/remote_url.cc"
if sh "$src/scripts/layers.sh" "$work/tree" > "$work/out"; then fail "a cycle within git passed"; fi
grep -q '^include cycle: .*git/remote_url.*git/token' "$work/out" || grep -q '^include cycle: .*git/token.*git/remote_url' "$work/out" ||
  { cat "$work/out"; fail "the cycle is not named"; }
echo "layers_test: ok"
