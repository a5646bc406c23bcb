#!/usr/bin/env bash
# A root of its own for the native agent's commands that change the system: an
# overlay whose lower folder is / and whose changes live on a tmpfs, with fresh
# /tmp, /run and /var/tmp, its own /proc, /sys read-only and /dev bound. Run it in
# namespaces of its own (tests/e2e/sandbox.py does):
#
#   unshare --pid --fork --kill-child --mount --net --uts --ipc --cgroup \
#     --propagation private sandbox.sh BASE SHARED -- COMMAND...   runs COMMAND in it
#   ... sandbox.sh BASE SHARED --boot NAME                          boots systemd in it
#
# BASE is an empty folder for the tmpfs; SHARED is a folder of the test that is
# bound into the root at the same path, so both sides see what lands there. Nothing
# of this reaches the machine's own mounts: they are private to the namespace and
# go with it.
set -euo pipefail
base=$1 shared=$2
shift 2

mount -t tmpfs -o mode=0755 velmora-sandbox "$base"
mkdir "$base/upper" "$base/work" "$base/root"
mount -t overlay velmora-sandbox -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$base/root"
root=$base/root
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
mount -t tmpfs -o mode=0755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/var/tmp"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount -o remount,bind,ro "$root/sys"
mount --rbind /dev "$root/dev"
mkdir -p "$root$shared"
mount --bind "$shared" "$root$shared"
# The network namespace starts with its loopback down.
ip link set lo up

if [[ $1 == --boot ]]; then
  name=$2
  # A cgroup hierarchy of the namespace's own, where systemd keeps its units.
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
  # Only what the tests need: the journal, and nothing of the machine's boot.
  mkdir -p "$root/etc/systemd/system"
  cat >"$root/etc/systemd/system/velmora-e2e.target" <<'EOF'
[Unit]
Description=The velmora end-to-end test's system
Requires=systemd-journald.socket
After=systemd-journald.socket
EOF
  # The machine's own hostname, machine id and clock stay its own.
  exec chroot "$root" /usr/bin/env -i container="$name" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    /lib/systemd/systemd --system --unit=velmora-e2e.target --log-target=journal
fi

[[ $1 == -- ]] && shift
exec chroot "$root" "$@"
