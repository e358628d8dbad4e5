#!/usr/bin/env bash
# The README's main command as a new user meets it: scripts/run-app.sh in a
# clean Debian 12 root (debootstrap --variant=minbase bookworm), which
# installs what it needs from Debian's archive, builds, and drives the
# application headless. Not part of CI: a cold run takes a quarter of an
# hour or more.
#
#   scripts/cleanroot-check.sh ROOT [--tmp-entries N] [run-app options]
#
# ROOT is a directory holding such a root (made beforehand, e.g.
#   debootstrap --variant=minbase bookworm ROOT http://deb.debian.org/debian
# and copied from a tar of it for each cold run). This work tree's HEAD is
# cloned into ROOT/root/rokva, or pulled there when a clone is already in
# place (a warm run: what the earlier run installed and built is reused).
# --tmp-entries N puts N more folders in the root's /tmp (half sorting
# before the run's folder, half after) for the time of the run, so that the
# road meets a /tmp of more than its own entries; they are removed after.
#
# run-app.sh runs as root in the root (RK_JOBS=3 unless set) in a mount
# namespace of this script's own: the root is a mount of its own there, as
# on a machine; /proc, /sys and /dev are bound in,
# /run and /dev/shm are private, so nothing it mounts (the rig's network
# namespaces included) outlives the run or shows outside it, and no server
# of this machine is reached through /run. Nothing outside ROOT changes.
# The status is run-app.sh's; its output goes to stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 ROOT [--tmp-entries N] [run-app options]" >&2; exit 2; }
root="$(realpath "$1")"
shift
extra=0
if [ "${1:-}" = --tmp-entries ]; then
  [ $# -ge 2 ] || { echo "cleanroot-check: --tmp-entries needs a number" >&2; exit 2; }
  extra="$2"
  shift 2
fi
[ "$(id -u)" = 0 ] || { echo "cleanroot-check: needs root (chroot, mounts)" >&2; exit 2; }
if [ ! -x "$root/usr/bin/apt-get" ] || [ ! -d "$root/tmp" ]; then
  echo "cleanroot-check: $root is not a Debian root" >&2
  exit 2
fi

if [ -d "$root/root/rokva/.git" ]; then
  git -C "$root/root/rokva" pull -q --ff-only "$PWD" HEAD
else
  git clone -q "$PWD" "$root/root/rokva"
fi
echo "cleanroot-check: $(git -C "$root/root/rokva" log --oneline -1) in $root"

made=()
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  local entry
  for entry in "${made[@]}"; do rmdir "$entry" 2>/dev/null || true; done
}
trap cleanup EXIT
for i in $(seq "$extra"); do
  if [ $((i % 2)) = 0 ]; then entry="$root/tmp/aa-cleanroot-$i"; else entry="$root/tmp/zz-cleanroot-$i"; fi
  mkdir "$entry" && made+=("$entry")
done
# shellcheck disable=SC2012  # names to read, not to use
echo "cleanroot-check: the root's /tmp holds: $(ls -A "$root/tmp" | tr '\n' ' ')"

start=$SECONDS
status=0
# shellcheck disable=SC2016  # expanded by the inner shell
unshare --mount --propagation private -- bash -c '
  set -e
  root=$1; shift
  # A root of its own mount: `ip netns exec` makes "/" a slave mount, which
  # a plain directory is not.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  mount -t tmpfs -o mode=755 run "$root/run"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mapfile -t rk < <(env | grep "^RK_" || true)
  exec chroot "$root" env -i HOME=/root TERM=dumb RK_JOBS=3 "${rk[@]}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd /root/rokva && exec bash scripts/run-app.sh \"\$@\"" run-app "$@"
' cleanroot "$root" "$@" || status=$?
echo "cleanroot-check: run-app.sh exited $status after $((SECONDS - start)) s"
exit "$status"
