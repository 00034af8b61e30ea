#!/bin/sh
# Smoke test of the bed itself: the initiator logs in to the guest's target on
# both portals, udev makes the by-path and by-id links, a filesystem is made
# and mounted on the disk, and logout and record deletion leave no session,
# no node record and no SCSI disk behind.
set -eu
. /bed/lib.sh

fail() { echo "smoke: FAIL: $*"; exit 1; }
ok() { echo "smoke: ok: $*"; }

lun=${BED_LUNS%% *}
set -- $BED_PORTALS
p1=$1 p2=$2
link1=/dev/disk/by-path/ip-$p1-iscsi-$BED_IQN-lun-$lun
link2=/dev/disk/by-path/ip-$p2-iscsi-$BED_IQN-lun-$lun

iscsiadm -m session >/dev/null 2>&1 && fail "a session exists before the first login"
bed_step record iscsiadm -m node -T "$BED_IQN" -p "$p1" -o new || fail "node record for $p1"
bed_step login iscsiadm -m node -T "$BED_IQN" -p "$p1" -l || fail "login to $p1"
bed_step device-wait bed_wait 20 test -b "$link1" || fail "no by-path link $link1"
ok "by-path link $link1"

disk=$(readlink -f "$link1")
name=${disk##*/}
case $name in sd*) ;; *) fail "$link1 leads to $disk, not to a SCSI disk" ;; esac
wwid=$(cat "/sys/block/$name/device/wwid") || fail "no wwid for $name"
ok "$name has wwid $wwid"
byid=
for l in /dev/disk/by-id/wwn-* /dev/disk/by-id/scsi-*; do
  [ -e "$l" ] && [ "$(readlink -f "$l")" = "$disk" ] && byid=$l && break
done
[ -n "$byid" ] || fail "no by-id link leads to $disk"
ok "by-id link $byid"

iscsiadm -m node -T "$BED_IQN" -p "$p2" -o new >/dev/null || fail "node record for $p2"
iscsiadm -m node -T "$BED_IQN" -p "$p2" -l || fail "login to $p2"
bed_wait 20 test -b "$link2" || fail "no by-path link $link2"
name2=$(basename "$(readlink -f "$link2")")
[ "$name2" != "$name" ] || fail "both portals gave the same disk $name"
[ "$(cat "/sys/block/$name2/device/wwid")" = "$wwid" ] || fail "$name2 has another wwid than $name"
ok "second portal gives $name2 with the same wwid"
[ "$(iscsiadm -m session | wc -l)" = 2 ] || fail "expected two sessions: $(iscsiadm -m session)"

bed_step blkid sh -c "blkid -p '$link1'; test \$? = 2" || fail "blkid finds something on the new disk"
bed_step mkfs mkfs.ext4 -q -F "$link1" || fail "mkfs.ext4"
mkdir -p /mnt/smoke
bed_step mount mount "$link1" /mnt/smoke || fail "mount"
echo "written through the bed" >/mnt/smoke/file
sync
bed_step umount umount /mnt/smoke || fail "umount"
[ "$(blkid -o value -s TYPE "$link2")" = ext4 ] || fail "the second path does not show the filesystem"
ok "ext4 made, mounted and seen through both paths"

bed_step flush blockdev --flushbufs "$disk" || fail "flush $disk"
bed_step logout iscsiadm -m node -T "$BED_IQN" -u || fail "logout"
bed_wait 10 test ! -e "/sys/block/$name" || fail "$name is still there after logout"
bed_wait 10 test ! -e "/sys/block/$name2" || fail "$name2 is still there after logout"
bed_wait 10 test ! -e "$link1" || fail "$link1 is still there after logout"
rc=0
iscsiadm -m session >/dev/null 2>&1 || rc=$?
[ "$rc" = 21 ] || fail "iscsiadm -m session after logout: exit $rc, not 21"
bed_step record-delete iscsiadm -m node -T "$BED_IQN" -o delete || fail "record delete"
rc=0
iscsiadm -m node >/dev/null 2>&1 || rc=$?
[ "$rc" = 21 ] || fail "iscsiadm -m node after delete: exit $rc, not 21"
ls /sys/class/scsi_disk | grep -q . && fail "SCSI disks left: $(ls /sys/class/scsi_disk)"
ok "no session, no node record and no SCSI disk left"
