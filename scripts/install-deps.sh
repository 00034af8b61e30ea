#!/usr/bin/env bash
# Installs every Debian package lunbridge needs to build, test and run, on
# Debian 12. Safe to run again: only missing packages are installed. Runs
# apt-get directly as root, through sudo otherwise.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libssl-dev openssl ca-certificates
  nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libgtest-dev libgmock-dev libre2-dev
  # the fuzz targets (scripts/fuzz.sh): clang with libFuzzer, the sanitizers
  # and the symbolizer of their reports; 16, since 14 cannot compile the
  # standard library's std::source_location
  clang-16 libclang-rt-16-dev llvm-16
  # host programs: unshare, mount and chroot for the end-to-end tests'
  # private /config, the filesystem tools for the node role
  util-linux mount coreutils e2fsprogs xfsprogs
  # the real-kernel test bed (test/vm): the emulator, and the host programs
  # that are copied into the guest's initramfs; installing them starts no
  # daemon (see below); the guest kernel is fetched by test/vm/prepare.sh
  qemu-system-x86 busybox-static dash kmod cpio
  open-iscsi tgt multipath-tools kpartx dmsetup udev sg3-utils sg3-utils-udev
  iproute2 procps grep sed mawk findutils
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: not root and no sudo; install these as root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
# The bed's daemons (iscsid, tgtd, multipathd, udevd) are for the guest only:
# where the host has no policy that keeps maintainer scripts from starting
# services, one is put in place for the length of the install.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  trap '"${as_root[@]}" rm -f "$policy"' EXIT
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  -o DPkg::Lock::Timeout=600 "${missing[@]}"
