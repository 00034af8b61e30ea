# Shell functions of the bed's guest, sourced by /init and by the `bed` command.
# POSIX sh (dash): arithmetic is 32-bit, so times are taken from /proc/uptime
# in milliseconds since boot, which fits for any guest's life.

BED_STATE=/run/bed
BED_LIO=/sys/kernel/config/target
BED_LUN_DIR=/run/bed/luns

bed_say() { echo "bed: $*"; }

bed_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 1${up#*.} * 10 - 1000))
}

# bed_step NAME CMD...: runs CMD and prints its duration as a timing line.
bed_step() {
  local name t0 rc
  name=$1
  shift
  t0=$(bed_ms)
  rc=0
  "$@" || rc=$?
  echo "BED-STEP $name $(($(bed_ms) - t0))"
  return $rc
}

# bed_wait SECONDS CMD...: polls CMD until it succeeds; fails after SECONDS.
bed_wait() {
  local end
  end=$(($(bed_ms) + $1 * 1000))
  shift
  until "$@" >/dev/null 2>&1; do
    if [ "$(bed_ms)" -ge "$end" ]; then
      return 1
    fi
    sleep 0.05
  done
}

bed_iscsid_ready() { grep -q ISCSIADM_ABSTRACT_NAMESPACE /proc/net/unix; }
bed_tgtd_ready() { tgtadm --lld iscsi --op show --mode sys; }
bed_multipathd_ready() { multipathd show status; }

# --- target side ---------------------------------------------------------------
# Every target listens on both portals. A LUN is a sparse file on a tmpfs;
# its state is kept under $BED_STATE so that `bed grow` can find it again.

bed_portals() { echo "127.0.0.1:3260 127.0.0.2:3260"; }

# bed_target_add IQN: a target with no LUN yet, open to any initiator.
bed_target_add() {
  local iqn=$1 tpg p tid
  mkdir -p "$BED_STATE/targets"
  [ ! -e "$BED_STATE/targets/$iqn" ] || return 0
  case $BED_TARGET in
    lio)
      tpg=$BED_LIO/iscsi/$iqn/tpgt_1
      mkdir -p "$tpg" || return 1
      for p in $(bed_portals); do
        mkdir "$tpg/np/$p" || return 1
      done
      echo 1 >"$tpg/attrib/generate_node_acls"
      echo 1 >"$tpg/attrib/cache_dynamic_acls"
      echo 0 >"$tpg/attrib/demo_mode_write_protect"
      echo 0 >"$tpg/attrib/authentication"
      echo 1 >"$tpg/enable" || return 1
      echo "$tpg" >"$BED_STATE/targets/$iqn"
      ;;
    tgt)
      tid=$(($(ls "$BED_STATE/targets" | wc -l) + 1))
      tgtadm --lld iscsi --op new --mode target --tid "$tid" --targetname "$iqn" || return 1
      tgtadm --lld iscsi --op bind --mode target --tid "$tid" --initiator-address ALL || return 1
      echo "$tid" >"$BED_STATE/targets/$iqn"
      ;;
    *)
      bed_say "unknown target kind '$BED_TARGET'"
      return 1
      ;;
  esac
}

# bed_lun_add IQN LUN SIZE: a file-backed LUN (SIZE as truncate takes it).
bed_lun_add() {
  local iqn=$1 lun=$2 size=$3 t n file loop core
  bed_target_add "$iqn" || return 1
  t=$(cat "$BED_STATE/targets/$iqn")
  mkdir -p "$BED_LUN_DIR" "$BED_STATE/luns-of/$iqn"
  n=$(($(cat "$BED_STATE/next" 2>/dev/null || echo 0) + 1))
  echo "$n" >"$BED_STATE/next"
  file=$BED_LUN_DIR/lun$n.img
  truncate -s "$size" "$file" || return 1
  case $BED_TARGET in
    lio)
      # LIO serves a block device: a loop device over the file, which a grow
      # resizes in place, without a gap in service.
      loop=$(losetup -f --show "$file") || return 1
      core=$BED_LIO/core/iblock_0/lun$n
      mkdir -p "$core" || return 1
      echo "udev_path=$loop" >"$core/control"
      echo 1 >"$core/enable" || return 1
      # Without a unit serial the initiator cannot read a wwid. LIO builds the
      # wwid from the serial's hex digits, so the serial is hex digits only.
      printf 'be%014x\n' "$n" >"$core/wwn/vpd_unit_serial"
      mkdir "$t/lun/lun_$lun" || return 1
      ln -s "$core" "$t/lun/lun_$lun/lun$n" || return 1
      ;;
    tgt)
      tgtadm --lld iscsi --op new --mode logicalunit --tid "$t" --lun "$lun" --backing-store "$file" || return 1
      ;;
  esac
  printf 'file=%s\nloop=%s\n' "$file" "$loop" >"$BED_STATE/luns-of/$iqn/$lun"
}

# bed_lun_grow IQN LUN SIZE: the LUN's new size as the target reports it.
# tgt cannot resize a LUN in place: it is deleted and added again, which keeps
# its wwid but fails the I/O that meets the gap.
bed_lun_grow() {
  local iqn=$1 lun=$2 size=$3 t file loop
  [ -f "$BED_STATE/luns-of/$iqn/$lun" ] || { bed_say "no LUN $lun on $iqn"; return 1; }
  t=$(cat "$BED_STATE/targets/$iqn")
  . "$BED_STATE/luns-of/$iqn/$lun"
  case $BED_TARGET in
    lio)
      truncate -s "$size" "$file" && losetup -c "$loop"
      ;;
    tgt)
      tgtadm --lld iscsi --op delete --mode logicalunit --tid "$t" --lun "$lun" &&
        truncate -s "$size" "$file" &&
        tgtadm --lld iscsi --op new --mode logicalunit --tid "$t" --lun "$lun" --backing-store "$file"
      ;;
  esac
}

# bed_target_chap IQN USER SECRET: the target lets in only initiators that
# answer its CHAP challenge with these credentials.
bed_target_chap() {
  local iqn=$1 user=$2 secret=$3 t
  [ -f "$BED_STATE/targets/$iqn" ] || { bed_say "no target $iqn"; return 1; }
  t=$(cat "$BED_STATE/targets/$iqn")
  case $BED_TARGET in
    lio)
      # LIO keeps a trailing line feed as part of the credential.
      printf '%s' "$user" >"$t/auth/userid" &&
        printf '%s' "$secret" >"$t/auth/password" &&
        echo 1 >"$t/attrib/authentication"
      ;;
    tgt)
      tgtadm --lld iscsi --op new --mode account --user "$user" --password "$secret" &&
        tgtadm --lld iscsi --op bind --mode account --tid "$t" --user "$user"
      ;;
  esac
}

# What a failing test leaves behind, for the log.
bed_diagnose() {
  echo "----- bed diagnostics -----"
  echo "# iscsiadm -m session -P 1"
  iscsiadm -m session -P 1 2>&1
  echo "# iscsiadm -m node"
  iscsiadm -m node 2>&1
  echo "# ls -l /dev/disk/by-path /dev/disk/by-id"
  ls -l /dev/disk/by-path /dev/disk/by-id 2>&1
  echo "# lsblk"
  lsblk -o NAME,SIZE,TYPE,MOUNTPOINTS,WWN 2>&1
  echo "# findmnt -t ext4,xfs"
  findmnt -t ext4,xfs 2>&1
  if [ "$BED_MULTIPATH" = 1 ]; then
    echo "# multipath -ll"
    multipath -ll 2>&1
  fi
  echo "# dmesg | tail -n 40"
  dmesg | tail -n 40
  echo "----- end of diagnostics -----"
}
