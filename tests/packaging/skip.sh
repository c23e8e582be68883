# shellcheck shell=bash
# Sourced by the packaging tests that run containers: each check ends the
# test with exit 77, ctest's skip, and the reason, where it cannot run here.
# $skip_prefix, when set, goes before the reason (what passed before the skip).

skip() { echo "${skip_prefix:-}skipped: $*"; exit 77; }

# Root, and the control-group hierarchy that a container needs (a plain
# chroot lacks it). skip_unless_containers WHAT-NEEDS-ROOT RUNTIME
skip_unless_containers() {
  [ "$(id -u)" -eq 0 ] || skip "$1 needs root"
  case "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" in
    cgroup2fs | tmpfs) ;;
    *) skip "no control-group hierarchy at /sys/fs/cgroup (a chroot?): $2 cannot run here" ;;
  esac
}

# podman, and the image that scripts/image.sh builds.
skip_unless_image() {
  command -v podman > /dev/null || skip "no podman"
  podman image exists localhost/kavro-git:latest || skip "no image localhost/kavro-git:latest (scripts/image.sh builds it)"
}
