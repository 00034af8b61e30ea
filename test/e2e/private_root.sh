#!/bin/sh
# Runs a program with its own /config, /var/log/iscsi and token caches,
# without writing any of the host's files there: the caller starts this
# under `unshare -m --propagation private`, and here a new root is built on
# a tmpfs out of bind mounts of the host's top-level entries, with /config
# and /var/log/iscsi bound to the given directories, before the program is
# started in it.
#
# /etc is the host's seen through an overlay whose writable layer is a tmpfs
# of this namespace, so that nothing the program writes there reaches the
# host; the files in ETC_DIR/files are put in that layer first and stand in
# for the host's. /etc/zarn and /etc/vesk, where the storage backends keep
# their token caches, are the caller's own directories ETC_DIR/zarn and
# ETC_DIR/vesk, whatever the host holds there. Where this /etc cannot be
# made, the program is not started (exit status 1).
#
# With --host DIR, the program sees a fake node host instead of this one:
# DIR/dev and DIR/sys are its /dev and /sys (with the host's null, zero,
# full, random and urandom bound into that /dev), and DIR/var/lib/kubelet is
# its kubelet directory. The program keeps the caller's PATH (which may lead
# to fake host programs); this script runs the host's own.
#
# Usage: private_root.sh [--host DIR] NEWROOT CONFIG_DIR LOG_DIR ETC_DIR PROGRAM [ARG...]
# ETC_DIR holds the directories files, zarn and vesk, and rw (a mount point).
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

fail() {
  echo "private_root: $*" >&2
  exit 1
}

# The overlay shows only /etc's own file system: the mounts below it (such
# as a container's /etc/hosts) are bound over it, read-only. Those at or
# below the token cache directories are left out.
rebind_etc_submounts() {
  awk '$5 ~ "^/etc/" && $5 !~ "^/etc/(zarn|vesk)(/|$)" { print $5 }' /proc/self/mountinfo | while read -r m; do
    [ -e "$root$m" ] || continue
    if ! { mount --bind "$m" "$root$m" && mount -o remount,bind,ro "$root$m"; }; then
      fail "cannot bind $m read-only"
    fi
  done
}

make_etc() {
  mount -t tmpfs -o mode=0755 lunbridge-etc-rw "$etc/rw" || fail "no tmpfs for the overlay on /etc"
  mkdir "$etc/rw/upper" "$etc/rw/work"
  cp -a "$etc/files/." "$etc/rw/upper/"
  mkdir "$root/etc"
  mount -t overlay lunbridge-etc -o "lowerdir=/etc,upperdir=$etc/rw/upper,workdir=$etc/rw/work" "$root/etc" ||
    fail "no overlay on /etc; the program is not started rather than given the host's /etc"
  rebind_etc_submounts
  for d in zarn vesk; do
    # Whatever else the host has at the name, a symbolic link included, is
    # replaced in the overlay alone.
    if [ -L "$root/etc/$d" ] || { [ -e "$root/etc/$d" ] && [ ! -d "$root/etc/$d" ]; }; then
      rm -f "$root/etc/$d"
    fi
    [ -d "$root/etc/$d" ] || mkdir "$root/etc/$d"
    mount --bind "$etc/$d" "$root/etc/$d" || fail "cannot bind /etc/$d"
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
  elif [ "$name" = etc ]; then
    make_etc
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
