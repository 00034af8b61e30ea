#!/usr/bin/env bash
# Runs one test command inside a guest of the real-kernel test bed and turns
# the guest's verdict into this script's exit status (0 pass, 1 fail).
#
#   test/vm/run-guest.sh [options] -- COMMAND [ARG...]
#
# COMMAND runs in the guest as root, in /bed/work, after /init has loaded the
# kernel modules and started udev, the target (one target, its LUNs on the
# two portals 127.0.0.1:3260 and 127.0.0.2:3260), iscsid and, with
# --multipath, multipathd. The guest's PATH starts with /bed/bin; the suites
# of test/vm/suites are in /bed/suites. The test sees BED_IQN, BED_PORTALS,
# BED_LUNS, BED_TARGET, BED_MULTIPATH, BED_INITIATOR and BED_KVER, and can
# use the guest's `bed` command (test/vm/guest/bed). Lines it prints as
# "BED-STEP NAME MS" are reported with the guest's own step timings.
#
# Options:
#   --bed DIR          the bed prepared by prepare.sh --out DIR (default: prepare now)
#   --name NAME        name in reports and of the log (default: COMMAND's name)
#   --log FILE         console log (default: DIR/logs/NAME.log)
#   --timeout SECONDS  wall-clock limit of the whole guest (default 240)
#   --test-timeout S   limit of COMMAND inside the guest (default: 45 s less)
#   --smp N            virtual CPUs (default 2)
#   --mem MIB          memory (default 2048)
#   --target lio|tgt   the target: the kernel's LIO (default) or the tgt daemon
#   --lun LUN:SIZE     a LUN of the target (repeatable; default 1:1G)
#   --multipath        start multipathd
#   --multipath-conf F its configuration (default guest/multipath.conf, which
#                      fails I/O at once when a map has lost every path;
#                      guest/multipath-stock.conf keeps Debian's defaults)
#   --copy HOST[:GUEST]  put a host file into the guest (default /bed/bin/NAME);
#                      a program brings its shared libraries along
#   --verbose          also show the console while the guest runs
#
# A guest that panics, hangs or never reaches /init fails with a message of its
# own, and the console log is printed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bed=
name=
log=
timeout_s=240
test_timeout=
smp=2
mem=2048
target=lio
luns=()
multipath=0
multipath_conf=$here/guest/multipath.conf
copies=()
verbose=0

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
while (($#)); do
  case $1 in
    --bed) bed=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --log) log=$2; shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --test-timeout) test_timeout=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --lun) luns+=("$2"); shift 2 ;;
    --multipath) multipath=1; shift ;;
    --multipath-conf) multipath_conf=$2; shift 2 ;;
    --copy) copies+=("$2"); shift 2 ;;
    --verbose) verbose=1; shift ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
(($#)) || usage
[ -n "$name" ] || { name=$(basename "$1"); name=${name%.sh}; }
((${#luns[@]})) || luns=(1:1G)

bad() { echo "run-guest.sh: $*" >&2; exit 2; }
[[ $name =~ ^[A-Za-z0-9._-]+$ ]] || bad "--name: letters, digits, '.', '_' and '-' only"
[[ $timeout_s =~ ^[0-9]+$ ]] && ((timeout_s >= 30)) || bad "--timeout: whole seconds, at least 30"
[ -n "$test_timeout" ] || test_timeout=$((timeout_s - 45 > 10 ? timeout_s - 45 : 10))
[[ $test_timeout =~ ^[0-9]+$ ]] || bad "--test-timeout: whole seconds"
[[ $smp =~ ^[0-9]+$ && $mem =~ ^[0-9]+$ ]] || bad "--smp and --mem take numbers"
[[ $target == lio || $target == tgt ]] || bad "--target: lio or tgt"
for l in "${luns[@]}"; do
  [[ $l =~ ^[0-9]+:[0-9]+[KMG]?$ ]] || bad "--lun $l: LUN:SIZE, e.g. 1:512M"
done

if [ -z "$bed" ]; then
  bed=$here/../../build/vm
  "$here/prepare.sh" --out "$bed" >&2
fi
[ -f "$bed/bed.env" ] || bad "no prepared bed in $bed (run test/vm/prepare.sh --out $bed)"
# shellcheck source=/dev/null
. "$bed/bed.env"
for f in "$BED_KERNEL" "$BED_BASE" "$BED_BASE_LIST"; do
  [ -s "$f" ] || bad "the prepared bed lost $f; run test/vm/prepare.sh again"
done
[ -n "$log" ] || log=$bed/logs/$name.log
mkdir -p "$(dirname "$log")"

work=$(mktemp -d "${TMPDIR:-/tmp}/lunbridge-vm.XXXXXX")
qemu_pid=
cleanup() {
  [ -z "$qemu_pid" ] || kill "$qemu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the overlay: /init, the bed's guest files, the test and its config ----------
ov=$work/overlay
mkdir -p "$ov/bed/bin" "$ov/bed/suites" "$ov/etc/iscsi"
install -m 755 "$here/guest/init" "$ov/init"
install -m 644 "$here/guest/lib.sh" "$ov/bed/lib.sh"
install -m 755 "$here/guest/bed" "$ov/bed/bin/bed"
install -m 644 "$here/guest/iscsid.conf" "$ov/etc/iscsi/iscsid.conf"
[ -f "$multipath_conf" ] || bad "--multipath-conf: no file $multipath_conf"
install -m 644 "$multipath_conf" "$ov/etc/multipath.conf"
install -m 755 "$here"/suites/* "$ov/bed/suites/"

guest_path() {
  case $1 in /bin/* | /sbin/* | /lib/* | /lib64/*) echo "/usr$1" ;; *) echo "$1" ;; esac
}
for c in "${copies[@]}"; do
  src=${c%%:*}
  dst=/bed/bin/$(basename "$src")
  [[ $c == *:* ]] && dst=${c#*:}
  [ -f "$src" ] || bad "--copy: no file $src"
  mkdir -p "$ov$(dirname "$dst")"
  cp -L --preserve=mode "$src" "$ov$dst"
  # Shared libraries the base does not have, at their merged-/usr place.
  if ldd "$src" >"$work/ldd" 2>/dev/null; then
    if grep -q 'not found' "$work/ldd"; then
      bad "--copy $src: $(grep 'not found' "$work/ldd" | head -1 | xargs)"
    fi
    awk '/=> \// { print $3 } /^\t\/.*\(0x/ { print $1 }' "$work/ldd" | while read -r lib; do
      g=$(guest_path "$lib")
      grep -qxF "$g" "$BED_BASE_LIST" && continue
      mkdir -p "$ov$(dirname "$g")"
      cp -L "$lib" "$ov$g"
    done
  fi
done

q() { local s=${1//\'/\'\\\'\'}; printf "'%s' " "$s"; }
{
  for a in "$@"; do q "$a"; done
  echo
} >"$ov/bed/cmd"
cat >"$ov/bed/config" <<EOF
BED_NAME=$name
BED_TARGET=$target
BED_MULTIPATH=$multipath
BED_IQN=iqn.2024-12.io.lunbridge.bed:target
BED_INITIATOR=iqn.2024-12.io.lunbridge.bed:initiator
BED_LUN_SIZES="${luns[*]}"
BED_TEST_TIMEOUT=$test_timeout
EOF
(cd "$ov" && find . -mindepth 1 -print0 | cpio --null -o -H newc -R 0:0 --quiet) >"$work/overlay.cpio"
# The kernel unpacks the second archive over the first.
cat "$BED_BASE" "$work/overlay.cpio" >"$work/initrd"

# --- boot -------------------------------------------------------------------------
echo "vm $name: booting $BED_KPKG $BED_KPKGVER ($smp vCPUs, $mem MiB, target $target$( ((multipath)) && echo ", multipath")); console: $log"
start=$(date +%s%N)
rc=0
set +e
if ((verbose)); then
  timeout -k 10 "$timeout_s" qemu-system-x86_64 \
    -machine q35 -accel tcg,thread=multi -cpu max -smp "$smp" -m "$mem" \
    -nodefaults -display none -no-reboot -serial stdio \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$BED_KERNEL" -initrd "$work/initrd" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" </dev/null 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
else
  timeout -k 10 "$timeout_s" qemu-system-x86_64 \
    -machine q35 -accel tcg,thread=multi -cpu max -smp "$smp" -m "$mem" \
    -nodefaults -display none -no-reboot -serial stdio \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 \
    -kernel "$BED_KERNEL" -initrd "$work/initrd" \
    -append "console=ttyS0 panic=-1 quiet loglevel=4" </dev/null >"$log" 2>&1 &
  qemu_pid=$!
  wait "$qemu_pid"
  rc=$?
  qemu_pid=
fi
set -e
wall_ms=$((($(date +%s%N) - start) / 1000000))

# --- verdict ------------------------------------------------------------------------
tr -d '\r' <"$log" >"$work/console"
reached_init=0
grep -q '^BED-INIT ' "$work/console" && reached_init=1
verdict=$(grep -a '^BED-VERDICT ' "$work/console" | tail -1 || true)

steps() {
  local lines
  lines=$(grep -a '^BED-STEP [A-Za-z0-9_.:-]* [0-9]*$' "$work/console" || true)
  [ -n "$lines" ] || return 0
  echo "vm $name: guest step timings (ms):"
  awk '{ printf "  %-24s %7d\n", $2, $3 }' <<<"$lines"
  printf "  %-24s %7d\n" "(host wall time)" "$wall_ms"
}

outcome=
if ((rc == 1)) && [ "$verdict" = "BED-VERDICT pass" ]; then
  steps
  echo "vm $name: PASS"
  exit 0
elif ((rc == 3)); then
  outcome="the test failed in the guest: ${verdict#BED-VERDICT }"
elif ((rc == 124 || rc == 137)); then
  if ((reached_init)); then
    outcome="the guest hung: no verdict within $timeout_s s"
  else
    outcome="the guest never reached /init within $timeout_s s"
  fi
elif grep -qa 'Kernel panic' "$work/console"; then
  outcome="the guest kernel panicked"
elif ((!reached_init)); then
  if ((rc == 0)); then
    outcome="the guest stopped before reaching /init"
  else
    outcome="the emulator failed with status $rc: $(grep -am1 '^qemu-system' "$work/console" || true)"
  fi
elif [ -n "$verdict" ] && [ "$verdict" != "BED-VERDICT pass" ]; then
  outcome="the test failed in the guest: ${verdict#BED-VERDICT }"
else
  outcome="the guest stopped without a verdict (emulator status $rc)"
fi
{
  echo "===== console of guest '$name' (last 400 lines of $log) ====="
  tail -n 400 "$work/console"
  echo "===== end of console ====="
  steps
  echo "vm $name: FAIL: $outcome"
} >&2
exit 1
