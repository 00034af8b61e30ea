#!/bin/sh
# Runs a program with its own /config and /var/log/iscsi, without touching
# the host's: the caller starts this under `unshare -m --propagation
# private`, and here a new root is built on a tmpfs out of bind mounts of
# the host's top-level entries, with /config and /var/log/iscsi bound to
# the given directories, before the program is started in it. /etc is the
# host's seen through an overlay whose changes (the storage backends' token
# caches) land in ETC_DIR/upper, where files put there before the start
# also stand in for the host's; where overlays cannot be made, /etc is the
# host's itself.
#
#
# With --host DIR, the program sees a fake node host instead of this one:
# DIR/dev and DIR/sys are its /dev and /sys (with the host's null, zero,
# full, random and urandom bound into that /dev), and DIR/var/lib/kubelet is
# its kubelet directory. The program keeps the caller's PATH (which may lead
# to fake host programs); this script runs the host's own.
#
# Usage: private_root.sh [--host DIR] NEWROOT CONFIG_DIR LOG_DIR ETC_DIR PROGRAM [ARG...]
set -eu
caller_path=$PATH
PATH=/usr/sbin:/usr/bin:/sbin:/bin
host=
if [ "$1" = --host ]; then
  host=$2
  shift 2
fi
root=$1 config=$2 logs=$3 etc=$4
shift 4

# Binds the mounts below /etc over the overlay, which shows only /etc's own
# file system.
rebind_etc_submounts() {
  awk '$5 ~ "^/etc/" { print $5 }' /proc/self/mountinfo | while read -r m; do
    [ -e "$root$m" ] && mount --bind "$m" "$root$m"
  done
}

mount -t tmpfs -o mode=0755 lunbridge-root "$root"
for entry in /* /.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry#/}
  [ "$name" = config ] && continue
  if [ -n "$host" ] && { [ "$name" = dev ] || [ "$name" = sys ]; }; then
    mkdir "$root/$name"
    mount --rbind "$host/$name" "$root/$name"
  elif [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [ "$name" = etc ] && mkdir "$root/etc" && mkdir -p "$etc/upper" "$etc/work" &&
      mount -t overlay lunbridge-etc -o "lowerdir=/etc,upperdir=$etc/upper,workdir=$etc/work" "$root/etc"; then
    rebind_etc_submounts
  elif [ "$name" = etc ]; then
    echo "private_root: no overlay on /etc; the host's /etc is used" >&2
    mount --rbind /etc "$root/etc"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
  else
    : >"$root/$name"
    mount --bind "$entry" "$root/$name"
  fi
done
mkdir "$root/config"
mount --bind "$config" "$root/config"
# A tmpfs over /var/log, so that the mount point iscsi is not made on the host.
mount -t tmpfs -o mode=0755 lunbridge-log "$root/var/log"
mkdir "$root/var/log/iscsi"
mount --bind "$logs" "$root/var/log/iscsi"
if [ -n "$host" ]; then
  for n in null zero full random urandom; do
    [ -e "$root/dev/$n" ] || : >"$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mount -t tmpfs -o mode=0755 lunbridge-varlib "$root/var/lib"
  mkdir -p "$root/var/lib/kubelet" "$host/var/lib/kubelet"
  mount --bind "$host/var/lib/kubelet" "$root/var/lib/kubelet"
fi
exec env "PATH=$caller_path" "$(command -v chroot)" "$root" "$@"
