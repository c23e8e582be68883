#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a scratch root and checks that
# the files land where the systemd unit expects them, that the unit verifies,
# and that the manual page renders without warnings.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$work/pkg" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/kavro-git_*.deb)
dpkg -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/kavro-git@.service"

check "binary in /usr/bin and runnable" sh -c "'$work/root/usr/bin/kavro-git' -h 2>&1 | head -n 1 | grep -q '^Usage of '"
check "unit in /usr/lib/systemd/system" test -f "$unit"
check "unit starts the packaged binary" \
  grep -q '^ExecStart=/usr/bin/kavro-git --project-id %i --poll-interval ${KAVRO_POLL_INTERVAL}$' "$unit"
for line in Type=notify NotifyAccess=main WatchdogSec=2min Restart=always Environment=KAVRO_POLL_INTERVAL=30s; do
  check "unit has $line" grep -qx "$line" "$unit"
done
check "manual page in /usr/share/man/man1" test -f "$work/root/usr/share/man/man1/kavro-git.1"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libcurl4 libstdc++6 libsystemd0 git ca-certificates libnss-systemd; do
  check "depends on $dep ($depends)" grep -q "$dep" <<< "$depends"
done
check "version from the build" grep -Eq '^0~(git[0-9a-f]{7}|dev)$' <<< "$(dpkg-deb -f "$deb" Version)"

# The unit, pointed at the unpacked binary, as one instance.
sed "s|/usr/bin/kavro-git|$work/root/usr/bin/kavro-git|" "$unit" > "$work/kavro-git@shop.service"
check "systemd-analyze verify" systemd-analyze verify --man=no "$work/kavro-git@shop.service"
rating=$(systemd-analyze security --offline=yes "$work/kavro-git@shop.service" 2>/dev/null | grep 'Overall exposure level' || true)
echo "rating: ${rating:-none}"
check "security rating is OK or better" grep -Eq 'exposure level for .*: [0-2]\.[0-9] (OK|SAFE)' <<< "$rating"

warnings=$(man --warnings -E UTF-8 -l "$work/root/usr/share/man/man1/kavro-git.1" 2>&1 >/dev/null || echo "man failed")
check "manual renders without warnings" test -z "$warnings"
[ -n "$warnings" ] && echo "$warnings"

echo "$failures failed"
[ "$failures" -eq 0 ]
