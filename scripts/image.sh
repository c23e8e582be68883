#!/usr/bin/env bash
# Builds the container image localhost/kavro-git:latest (or $KAVRO_IMAGE)
# from Debian 12 and this checkout's own .deb, pulling no image from any
# registry: a debootstrap minbase root, the .deb with its dependencies and
# packaging/container/packages installed into it from Debian's packages, cut
# down to what the worker runs, and imported with podman import under the
# configuration in packaging/container/image.conf.
# Run as root after scripts/setup.sh. Build directory: $BUILD_DIR or build/.
# The debootstrap root and apt's downloads are kept in a cache (scripts/cache.sh).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BUILD_DIR:-$src/build}")
image=${KAVRO_IMAGE:-localhost/kavro-git:latest}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
security_mirror=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
suite=bookworm
export CONTAINERS_CONF=${CONTAINERS_CONF:-$src/packaging/container/containers.conf}

die() { echo "image: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root: debootstrap and chroot need it"
for tool in debootstrap podman cpack dpkg-deb; do
  command -v "$tool" >/dev/null || die "$tool is missing; run scripts/setup.sh"
done

# The .deb, made afresh: configuring again takes the version from HEAD.
cmake -S "$src" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target kavro-git
rm -f "$build"/kavro-git_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/kavro-git_*.deb)
[ -f "${debs[0]}" ] || die "cpack made no .deb in $build"

work=$build/container
root=$work/root
mkdir -p "$work"
# The debootstrap root and the packages apt fetches for the image are kept in
# the cache that scripts/cache.sh names, outside the build directory; the
# root is made again after 30 days (apt upgrades its packages on every build).
# shellcheck source=scripts/cache.sh
. "$src/scripts/cache.sh"
make_base() {  # make_base TARGET
  echo "image: debootstrap $suite (minbase) into $1" >&2
  kavro_debootstrap "$1" "$mirror" --variant=minbase >"$work/debootstrap.log" 2>&1 ||
    { echo "image: debootstrap failed; see $work/debootstrap.log" >&2; return 1; }
}
base=$kavro_cache/container-base-$suite
kavro_cached "$base" 30 make_base || exit 1
archives=$kavro_cache/container-apt-archives
mkdir -p "$archives"
exec {archives_lock}>"$archives.lock"
flock -x "$archives_lock"

rm -rf "$root"
cp -a "$base" "$root"

# The package's dependency on libnss-systemd names the systemd unit's dynamic
# user, and pulls in systemd itself; no systemd runs in the container, where
# the entrypoint names an arbitrary uid instead. The image therefore gets the
# same package without that one dependency.
unpacked=$work/deb
rm -rf "$unpacked"
dpkg-deb -R "${debs[0]}" "$unpacked"
sed -i -E '/^Depends:/ s/,[[:space:]]*libnss-systemd[^,]*//; /^Depends:/ s/libnss-systemd[^,]*,[[:space:]]*//' \
  "$unpacked/DEBIAN/control"
grep -q libnss-systemd "$unpacked/DEBIAN/control" && die "could not drop libnss-systemd from the package's Depends"
dpkg-deb -b "$unpacked" "$root/tmp/kavro-git.deb" >/dev/null

mapfile -t extra < <(grep -vE '^[[:space:]]*(#|$)' "$src/packaging/container/packages")
cp /etc/resolv.conf "$root/etc/resolv.conf"
export DEBIAN_FRONTEND=noninteractive
# debootstrap takes the release as it was published: the point-release
# updates and security fixes come from their own suites, also for the
# packages of the (reused) base.
cat >"$root/etc/apt/sources.list" <<END
deb $mirror $suite main
deb $mirror $suite-updates main
deb $security_mirror $suite-security main
END
chroot "$root" apt-get update -qq
# apt takes the packages it already has (checked against the lists) from the cache's copy.
find "$archives" -maxdepth 1 -name '*.deb' -exec cp -t "$root/var/cache/apt/archives/" {} +
chroot "$root" apt-get upgrade -y -qq >"$work/apt.log" 2>&1 || die "upgrading the base failed; see $work/apt.log"
chroot "$root" apt-get install -y -qq --no-install-recommends /tmp/kavro-git.deb "${extra[@]}" >>"$work/apt.log" 2>&1 ||
  die "installing into the image failed; see $work/apt.log"
# The cache keeps what this build used, and so no version that a newer one replaced.
chroot "$root" apt-get autoclean -qq >>"$work/apt.log" 2>&1 || true
rm -f "$archives"/*.deb
find "$root/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -t "$archives/" {} +
exec {archives_lock}>&-

# The worker's entrypoint, and the checkout's volume: group 0 may write it, as
# an arbitrary uid runs in group 0 unless it is given another.
install -D -m 0755 "$src/packaging/container/entrypoint" "$root/usr/libexec/kavro-git/entrypoint"
install -d -m 0775 -o 0 -g 0 "$root/workspace"

# What the worker never runs. git depends on perl (50 MB) for git svn,
# send-email and the old add -i, none of which the worker calls: the commands
# it runs are git's own C builtins and git-remote-http. Nor does it run git's
# servers (daemon, http-backend, shell), its mailer or its dumb-HTTP push.
chroot "$root" dpkg --purge --force-depends perl perl-modules-5.36 libperl5.36 >>"$work/apt.log" 2>&1 ||
  die "removing perl from the image failed; see $work/apt.log"
# A package in perl's place keeps dpkg's dependencies whole, so that apt-get
# works in an image built on top of this one (installing perl replaces it).
stub=$work/no-perl
rm -rf "$stub" && mkdir -p "$stub/DEBIAN"
# shellcheck disable=SC2016 # ${Version} is dpkg-query's field, not the shell's
sed -e "s/@ARCH@/$(dpkg --print-architecture)/" \
  -e "s/@PERL_VERSION@/$(chroot "$root" dpkg-query -W -f='${Version}' perl-base)/" \
  "$src/packaging/container/no-perl.control" >"$stub/DEBIAN/control"
dpkg-deb -b "$stub" "$root/tmp/no-perl.deb" >/dev/null
chroot "$root" dpkg -i /tmp/no-perl.deb >>"$work/apt.log" 2>&1 || die "installing perl's stand-in failed; see $work/apt.log"
chroot "$root" apt-get check >>"$work/apt.log" 2>&1 || die "the image's packages have unmet dependencies; see $work/apt.log"
for f in git-daemon git-http-backend git-shell git-imap-send git-http-push scalar; do
  rm -f "$root/usr/lib/git-core/$f" "$root/usr/bin/$f"
done

# What the worker never reads: package lists and caches, logs, manuals and
# documentation (each package's copyright file stays), translations, and the
# installer's copies of the build host's resolver file and name (the runtime
# puts the container's own in their place).
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* "$root"/var/cache/debconf/*-old \
  "$root"/var/cache/ldconfig/* "$root"/var/log/* "$root/tmp/kavro-git.deb" "$root/tmp/no-perl.deb" \
  "$root"/usr/share/man "$root"/usr/share/info "$root"/usr/share/locale "$root"/usr/share/lintian \
  "$root"/usr/share/bash-completion "$root"/usr/share/zsh "$root"/usr/share/gitweb
find "$root/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete
find "$root/usr/share/doc" -mindepth 1 -type d -empty -delete
: >"$root/etc/resolv.conf"
echo localhost >"$root/etc/hostname"

changes=()
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  changes+=(--change "$line")
done <"$src/packaging/container/image.conf"

tar --numeric-owner --xattrs -C "$root" -cf "$work/root.tar" .
previous=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)
podman import --quiet "${changes[@]}" --message "kavro-git $(dpkg-deb -f "${debs[0]}" Version)" \
  "$work/root.tar" "$image" >/dev/null
rm -rf "$work/root.tar" "$root" "$unpacked" "$stub"
# The image this one replaces, now untagged, unless a container still uses it.
if [ -n "$previous" ] && [ "$previous" != "$(podman image inspect --format '{{.Id}}' "$image")" ]; then
  podman rmi "$previous" >/dev/null 2>&1 || true
fi
echo "image: $image, $(podman image inspect --format '{{.Size}}' "$image") bytes" >&2
