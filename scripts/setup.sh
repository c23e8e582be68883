#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: quiet and quick when everything is there already.
# Usage: scripts/setup.sh [--fuzz]   (--fuzz: also what scripts/fuzz.sh needs)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev
  nginx fcgiwrap strace util-linux
  dpkg-dev file systemd man-db groff-base
  libsystemd-dev prometheus-node-exporter prometheus debootstrap systemd-container
  openssh-client gpg gpg-agent
  podman runc catatonit  # scripts/image.sh and the image's runs; catatonit: podman kube play's pause container
  locales
  python3
)
# The fuzz targets need clang 19 and its libFuzzer runtime.
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-19 libclang-rt-19-dev); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Some end-to-end tests run the worker in a German locale: git's German
# messages come with Debian's git package, the locale itself is generated here.
german_locale() {
  # grep reads all (no -q): an early exit would fail the pipe under pipefail.
  locale -a 2>/dev/null | grep -ixE 'de_DE\.utf-?8' >/dev/null && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: generating the locale de_DE.UTF-8" >&2
  # Named in /etc/locale.gen, so that locale-gen keeps it when the locales package is upgraded.
  if grep -qE '^[#[:space:]]*de_DE\.UTF-8[[:space:]]+UTF-8[[:space:]]*$' /etc/locale.gen 2>/dev/null; then
    $sudo sed -i -E 's/^[#[:space:]]*(de_DE\.UTF-8[[:space:]]+UTF-8)[[:space:]]*$/\1/' /etc/locale.gen
  else
    echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
  fi
  $sudo locale-gen >/dev/null
  locale -a 2>/dev/null | grep -ixE 'de_DE\.utf-?8' >/dev/null ||
    { echo "setup: de_DE.UTF-8 is still missing after locale-gen" >&2; return 1; }
}
if [ ${#missing[@]} -eq 0 ]; then
  german_locale
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# The tests start nginx and node_exporter themselves, on loopback ports; the
# packages' own services must not start on the host's public ports.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
german_locale
