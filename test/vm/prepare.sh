#!/usr/bin/env bash
# Prepares the real-kernel test bed: Debian's stock kernel (downloaded as a
# package and unpacked, never installed) and a base initramfs made of this
# host's own programs with their shared libraries, the kernel modules the bed
# loads, and busybox for the few tools no real package gives.
#
#   test/vm/prepare.sh [--out DIR]
#
# Both are cached, keyed by package versions, under $LUNBRIDGE_VM_CACHE
# (default ~/.cache/lunbridge/vm), so a second run takes well under a second.
# DIR/bed.env (default build/vm) names the kernel and the base archive for
# run-guest.sh. The kernel is the one linux-image-amd64 currently depends on;
# LUNBRIDGE_VM_KERNEL=linux-image-VERSION-amd64 picks another. When no kernel
# package can be had, this fails: a missing bed is not a pass.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=$here/../../build/vm
while (($#)); do
  case $1 in
    --out) out=$2; shift 2 ;;
    *) echo "prepare.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
cache=${LUNBRIDGE_VM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/lunbridge/vm}
mkdir -p "$out" "$cache/kernel" "$cache/base"

die() {
  {
    echo "************************************************************************"
    echo "prepare.sh: $*"
    echo "The real-kernel test bed cannot be prepared: its suites FAIL."
    echo "************************************************************************"
  } >&2
  exit 1
}

# Modules in the order the guest loads them; modprobe brings in what each
# depends on. The device handlers must be there before the first login.
modules=(
  scsi_mod sd_mod sg
  scsi_transport_iscsi libiscsi libiscsi_tcp iscsi_tcp
  crc32c_generic crc32c-intel ext4 xfs
  dm-mod scsi_dh_alua scsi_dh_emc scsi_dh_rdac dm-multipath dm-round-robin dm-service-time loop
  configfs target_core_mod target_core_iblock target_core_file iscsi_target_mod
)

# Packages whose programs all go into the guest.
program_packages=(
  dash bash coreutils util-linux mount kmod grep sed mawk findutils procps iproute2
  e2fsprogs xfsprogs open-iscsi tgt multipath-tools kpartx dmsetup udev sg3-utils
)
# udev rules the bed needs (by-path, by-id, device-mapper and multipath links).
udev_rules=(
  50-udev-default 55-dm 55-scsi-sg3_id 56-dm-parts 58-scsi-sg3_symlink 60-block
  60-persistent-storage 60-persistent-storage-dm 80-drivers 95-dm-notify
  56-dm-mpath 60-multipath 60-kpartx 68-del-part-nodes
)

apt_root=(-o APT::Sandbox::User=root)
[ "$(id -u)" -eq 0 ] || apt_root=()

# --- kernel package -----------------------------------------------------------
resolve_kernel() {
  if [ -n "${LUNBRIDGE_VM_KERNEL:-}" ]; then
    echo "$LUNBRIDGE_VM_KERNEL"
    return
  fi
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 ~ /Depends:$/ && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }'
}
candidate() {
  apt-cache policy "$1" 2>/dev/null | awk '$1 == "Candidate:" && $2 != "(none)" { print $2; exit }'
}

apt_updated=0
apt_update() {
  if ((apt_updated == 0)); then
    apt_updated=1
    echo "prepare.sh: refreshing the package lists" >&2
    apt-get update -qq >&2 || true
  fi
}

# fetch_kernel: sets kpkg, kpkgver and kdir, the cached package's folder.
fetch_kernel() {
  local tmp
  kpkg=$(resolve_kernel)
  [ -n "$kpkg" ] || { echo "prepare.sh: apt-cache names no kernel image for linux-image-amd64" >&2; return 1; }
  kpkgver=$(candidate "$kpkg")
  [ -n "$kpkgver" ] || { echo "prepare.sh: no candidate version of $kpkg" >&2; return 1; }
  kdir=$cache/kernel/${kpkg}_${kpkgver}
  [ -s "$kdir/kernel.deb" ] && return 0
  echo "prepare.sh: downloading $kpkg $kpkgver" >&2
  tmp=$(mktemp -d "$cache/kernel/.dl.XXXXXX")
  if ! (cd "$tmp" && apt-get download -qq "${apt_root[@]}" "$kpkg=$kpkgver" >&2); then
    rm -rf "$tmp"
    echo "prepare.sh: apt-get download $kpkg=$kpkgver failed" >&2
    return 1
  fi
  mkdir -p "$kdir"
  mv "$tmp"/*.deb "$kdir/kernel.deb"
  rm -rf "$tmp"
}

exec 9>"$cache/.lock"
flock -w 600 9 || die "timed out waiting for the cache lock $cache/.lock"

# Stale package lists name a kernel the archive no longer has: refresh once.
if ! fetch_kernel && ! { apt_update && fetch_kernel; }; then
  # The archive cannot be reached: a kernel fetched before still makes a bed.
  last=
  [ -n "${LUNBRIDGE_VM_KERNEL:-}" ] || last=$(ls -1td "$cache"/kernel/linux-image-*/ 2>/dev/null | head -1)
  [ -n "$last" ] && [ -s "$last/kernel.deb" ] || die "no kernel package can be had"
  kdir=${last%/}
  kpkg=${kdir##*/}
  kpkgver=${kpkg##*_}
  kpkg=${kpkg%_*}
  echo "prepare.sh: WARNING: using the cached $kpkg $kpkgver instead" >&2
fi
kver=${kpkg#linux-image-}
deb=$kdir/kernel.deb
touch "$kdir"

# --- base initramfs -------------------------------------------------------------
versions=$(dpkg-query -W -f='${Package} ${Version}\n' "${program_packages[@]}" busybox-static libgcc-s1 libc6 2>/dev/null) ||
  die "a package the bed copies from is not installed; run scripts/install-deps.sh"
key=$( { echo "$kpkg $kpkgver"; echo "$versions"; cat "$0"; } | sha256sum | cut -c1-16)
bdir=$cache/base/$key

build_base() {
  local work stage kroot
  work=$(mktemp -d "$cache/base/.build.XXXXXX")
  stage=$work/stage
  kroot=$work/kernel
  echo "prepare.sh: building the base initramfs for $kver" >&2
  dpkg -x "$deb" "$kroot"
  [ -f "$kroot/boot/vmlinuz-$kver" ] || die "$kpkg holds no /boot/vmlinuz-$kver"
  depmod -b "$kroot" "$kver"

  mkdir -p "$stage"/{usr/bin,usr/sbin,usr/lib,usr/lib64,dev,proc,sys,run,tmp,root,etc/iscsi,var}
  ln -s usr/bin "$stage/bin"
  ln -s usr/sbin "$stage/sbin"
  ln -s usr/lib "$stage/lib"
  ln -s usr/lib64 "$stage/lib64"
  ln -s ../run/lock "$stage/var/lock"
  ln -s ../run "$stage/var/run"
  ln -s ../tmp "$stage/var/tmp"

  # Host paths are put under /usr, as a merged-/usr system lays them out.
  local files=() f
  guest_path() {
    case $1 in /bin/* | /sbin/* | /lib/* | /lib64/*) echo "/usr$1" ;; *) echo "$1" ;; esac
  }
  put() { # HOSTPATH -> same path in the guest; a link stays a link
    local dest
    dest=$(guest_path "$1")
    [ -e "$stage$dest" ] && return
    mkdir -p "$stage$(dirname "$dest")"
    if [ -L "$1" ]; then
      ln -s "$(readlink "$1")" "$stage$dest"
      put "$(readlink -f "$1")"
    else
      cp --preserve=mode "$1" "$stage$dest"
    fi
  }

  # Kernel modules and their dependencies, then the kernel's own index.
  local mdir=/usr/lib/modules/$kver m
  for m in "${modules[@]}"; do
    modprobe -d "$kroot" -S "$kver" --show-depends "$m" ||
      die "module $m is not in $kpkg"
  done | awk '$1 == "insmod" { print $2 }' | sort -u | while read -r f; do
    local rel=${f#"$kroot"/lib/modules/"$kver"/}
    mkdir -p "$stage$mdir/$(dirname "$rel")"
    cp "$f" "$stage$mdir/$rel"
  done
  cp "$kroot/lib/modules/$kver"/modules.{builtin,builtin.modinfo,order} "$stage$mdir/"
  depmod -b "$stage" "$kver"

  # Programs of the listed packages, with the shared libraries they load.
  local p
  for p in "${program_packages[@]}"; do
    while read -r f; do
      case $f in
        /bin/* | /sbin/* | /usr/bin/* | /usr/sbin/* | /lib/udev/* | /usr/lib/udev/* | /lib/systemd/systemd-udevd) ;;
        *) continue ;;
      esac
      [ -f "$f" ] && [ -x "$f" ] || continue
      # Not needed in the guest, and they would pull in large libraries.
      case ${f##*/} in xfs_scrub* | arpd | ss) continue ;; esac
      put "$f"
      files+=("$f")
    done < <(dpkg -L "$p")
  done
  for f in /lib/multipath/*.so /lib/x86_64-linux-gnu/libgcc_s.so.1 /etc/mke2fs.conf /etc/ld.so.conf; do
    put "$f"
    files+=("$f")
  done
  cp -r /etc/ld.so.conf.d "$stage/etc/"
  local r
  mkdir -p "$stage/usr/lib/udev/rules.d"
  for r in "${udev_rules[@]}"; do
    cp "/lib/udev/rules.d/$r.rules" "$stage/usr/lib/udev/rules.d/" || die "udev rule $r is missing"
  done
  # glibc loads libgcc_s itself (thread cancellation), so ldd does not list it.
  # (ldd fails on the scripts among the programs; their lines are not needed.)
  { printf '%s\0' "${files[@]}" | xargs -0 ldd 2>/dev/null || true; } |
    awk '/=> \// { print $3 } /^\t\/.*\(0x/ { print $1 }' | sort -u | while read -r f; do
    put "$f"
  done

  # Busybox only where no real program exists; /bin/sh is dash, since
  # busybox's shell would run its own applets ahead of the real programs.
  cp /bin/busybox "$stage/usr/bin/busybox"
  local a
  for a in $(/bin/busybox --list); do
    [ -e "$stage/usr/bin/$a" ] || [ -e "$stage/usr/sbin/$a" ] || ln -s busybox "$stage/usr/bin/$a"
  done
  ln -sf dash "$stage/usr/bin/sh"

  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$stage/etc/passwd"
  printf '%s\n' root:x:0: disk:x:6: tty:x:5: kmem:x:15: dialout:x:20: cdrom:x:24: tape:x:26: \
    audio:x:29: video:x:44: input:x:101: render:x:102: kvm:x:103: sgx:x:104: >"$stage/etc/group"
  ln -s ../proc/self/mounts "$stage/etc/mtab"
  mkdir -p "$stage/etc/bed"
  printf '%s\n' "${modules[@]}" >"$stage/etc/bed/modules"
  ldconfig -r "$stage"

  (cd "$stage" && find . -mindepth 1 -printf '/%P\n' | sort) >"$work/base.list"
  (cd "$stage" && find . -mindepth 1 -print0 | sort -z | cpio --null -o -H newc -R 0:0 --quiet) >"$work/base.cpio"
  cp "$kroot/boot/vmlinuz-$kver" "$work/vmlinuz"
  echo "$kver" >"$work/kver"
  rm -rf "$stage" "$kroot"
  mv "$work" "$bdir"
}

if [ ! -s "$bdir/base.cpio" ]; then
  build_base
fi
touch "$bdir"

# Only the four bases used last are kept, and kernels used in the last two weeks.
ls -1td "$cache"/base/*/ | tail -n +5 | xargs -r rm -rf
find "$cache/kernel" -mindepth 1 -maxdepth 1 -mtime +14 -exec rm -rf {} + 2>/dev/null || true

cat >"$out/bed.env" <<EOF
BED_KPKG=$kpkg
BED_KPKGVER=$kpkgver
BED_KVER=$kver
BED_KERNEL=$bdir/vmlinuz
BED_BASE=$bdir/base.cpio
BED_BASE_LIST=$bdir/base.list
EOF
echo "prepare.sh: bed ready: $kpkg $kpkgver ($(du -h "$bdir/base.cpio" | cut -f1) base initramfs)"
