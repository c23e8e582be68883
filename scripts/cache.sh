# shellcheck shell=bash
# Sourced by scripts/image.sh and the packaging tests: what they download from
# Debian (debootstrap roots, their packages, the image's apt archives) is kept
# in one directory outside the build directories, so that a second build
# directory, a new run and `rm -rf build` reuse it. A machine without it makes
# it on first use.
#   KAVRO_CACHE_DIR   the directory (default /var/cache/kavro-git-build; these
#                     users of it all run as root)

kavro_cache=${KAVRO_CACHE_DIR:-/var/cache/kavro-git-build}

# kavro_remove DIR...: removes each DIR, first unmounting what a debootstrap
# that was cut short (killed, so its own cleanup never ran) left mounted below
# it, deepest first (the host's /proc, /sys and /dev/pts), and never crossing
# into a file system that is still mounted there.
kavro_remove() {
  local d
  for d in "$@"; do
    findmnt -rn -o TARGET | awk -v d="$d/" 'index($0, d) == 1' | sort -r |
      while read -r m; do umount -l "$m" || true; done
    rm -rf --one-file-system "$d"
  done
}

# kavro_cached DIR DAYS MAKE...: DIR, made by `MAKE... DIR.new` when missing
# or older than DAYS days. Made under an exclusive lock (DIR.lock), then held
# under a shared one until the caller exits, so that no other run replaces it
# while it is in use. A failed MAKE leaves nothing behind and returns 1.
kavro_cached() {
  local dir=$1 days=$2 fd
  shift 2
  mkdir -p "$(dirname "$dir")"
  exec {fd}> "$dir.lock"
  flock -s "$fd"
  kavro_fresh "$dir" "$days" && return 0
  # Another run may make it between the two locks: asked again under the second.
  flock -x "$fd"
  if ! kavro_fresh "$dir" "$days"; then
    kavro_remove "$dir" "$dir.new"
    rm -f "$dir.ready"
    if ! "$@" "$dir.new"; then
      kavro_remove "$dir.new"
      exec {fd}>&-
      return 1
    fi
    mv "$dir.new" "$dir"
    touch "$dir.ready"
  fi
  flock -s "$fd"
}
kavro_fresh() { [ -e "$1.ready" ] && [ -z "$(find "$1.ready" -mtime "+$2" 2> /dev/null)" ]; }

# kavro_debootstrap TARGET MIRROR ARG...: debootstrap bookworm into TARGET with
# the packages it fetches kept in the cache (and taken from there when their
# checksums match), one run at a time.
kavro_debootstrap() {
  local target=$1 mirror=$2 fd
  shift 2
  mkdir -p "$kavro_cache/debootstrap-debs"
  exec {fd}> "$kavro_cache/debootstrap-debs.lock"
  flock -x "$fd"
  local status=0
  debootstrap --cache-dir="$kavro_cache/debootstrap-debs" "$@" bookworm "$target" "$mirror" || status=$?
  # Superseded versions would pile up: a package kept for 90 days is fetched again.
  find "$kavro_cache/debootstrap-debs" -name '*.deb' -mtime +90 -delete 2> /dev/null || true
  exec {fd}>&-
  return $status
}
