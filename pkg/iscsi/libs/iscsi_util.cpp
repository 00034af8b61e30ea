/*
 * Attaches, mounts, unmounts and detaches iSCSI volumes on the node, and grows their filesystems.
 * AttachDisk connects the target, saves the connector as JSON in the staging directory and mounts
 * the device. Unmount undoes the mount alone, and DetachDisk later reads the saved connector to
 * remove the devices and log out. That file is the link between the calls, so it is written before
 * the mount and deleted last. The free functions at the end find the device behind a path, rescan
 * it after a size change and resize what lies on it.
 */
#include "pkg/iscsi/libs/iscsi_util.h"

#include <fcntl.h>
#include <unistd.h>

#include "pkg/iscsi/libs/format_mount.h"
#include "pkg/iscsi/tools/devices.h"
#include "pkg/platform/file.h"
#include "pkg/platform/host.h"
#include "pkg/platform/log.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {

using platform::Error;
using platform::Errorf;
template <class T>
using Result = platform::Result<T>;

namespace {

// Full access for the owner, read and search for the group, nothing for others.
constexpr mode_t kDirMode = 0750;

}  // namespace

// Writer and reader both build the path here, so they agree on it: directory /staging and volume
// vol1 give /staging/vol1.json.
std::string PersistenceFile(const std::string& dir, const std::string& volumeId) {
  return platform::CleanPath(dir + "/" + volumeId + ".json");
}

// Unmount is not told the staging path, so it is derived from the volume id. This must match the
// directory later passed to DetachDisk, or the file moved here would not be found.
std::string StagingDirectory(const std::string& volumeId) {
  return platform::CleanPath(platform::Host().kubelet + "/plugins/kubernetes.io/csi/pv/" + volumeId + "/globalmount");
}

Error ISCSIUtil::persistOnce(const tools::Connector& c, const std::string& file) {
  auto lock = std::make_shared<std::mutex>();
  {
    std::lock_guard<std::mutex> g(mu_);
    execLock_[file] = lock;
  }
  std::lock_guard<std::mutex> held(*lock);
  // A file that is there stays as it is: the first publish wrote it.
  if (platform::Stat(file).second.ok()) return Error();
  // The cause goes to the log; the caller gets a fixed message.
  if (Error err = tools::PersistConnector(c, file)) {
    logging::Errorf("failed to persist connection info: %v", err);
    std::lock_guard<std::mutex> g(mu_);
    execLock_.erase(file);
    return Error("unable to create persistence file for connection");
  }
  return Error();
}

// Returns the device path after a new mount. An empty path without an error means the target was
// already mounted, so callers must test the error and not the path.
Result<std::string> ISCSIUtil::AttachDisk(iscsiDiskMounter b) {
  auto [devicePath, connectErr] = b.connector->Connect();
  if (connectErr) return {"", connectErr};
  if (devicePath.empty()) return {"", Error("connect reported success, but no path returned")};

  auto [notMnt, mntErr] = b.mounter.mount->QuickIsNotMountPoint(b.targetPath);
  // A target that does not exist yet is normal on a first publish, as it is created below. The
  // probe must report notMnt as true in that case to get past the next check.
  if (mntErr && !platform::IsNotExist(mntErr)) {
    return {"", Errorf("Heuristic determination of mount point failed:%v", mntErr)};
  }
  if (!notMnt) {
    logging::Infof("iscsi: %s already mounted", b.targetPath);
    return {"", Error()};
  }

  // Both must exist before going on: the staging directory receives the persistence file, the
  // target directory the mount.
  for (const auto& dir : {b.stargetpath, b.targetPath}) {
    if (Error err = platform::MkdirAll(dir, kDirMode)) {
      logging::Errorf("iscsi: failed to mkdir %s, error", dir);
      return {"", err};
    }
  }

  // Saved before the mount, so that DetachDisk can still log out if formatting or mounting fails.
  if (Error err = persistOnce(*b.connector, PersistenceFile(b.stargetpath, b.IscsiDisk->VolName))) return {"", err};

  // The access mode is an entry of its own because formatAndMount searches for exactly "ro". A
  // read-only request with the flag noatime gives {"ro", "noatime"}.
  std::vector<std::string> options{b.readOnly ? "ro" : "rw"};
  options.insert(options.end(), b.mountOptions.begin(), b.mountOptions.end());
  if (Error err = formatAndMount(b.mounter, devicePath, b.targetPath, b.fsType, options)) {
    logging::Errorf("iscsi: failed to mount iscsi volume %s [%s] to %s, error %v", devicePath, b.fsType, b.targetPath,
                    err);
    return {"", err};
  }

  // The volume may have been enlarged while it was not mounted here, so a writable mount is
  // followed by a grow step. A read-only filesystem cannot be resized.
  if (!b.readOnly && !b.connector->Devices.empty()) {
    // A multipath map holds its path disks: the filesystem can only be
    // grown through the map that was mounted.
    const std::string device =
        MultipathMapOf(devicePath).empty() ? "/dev/" + b.connector->Devices.front().Name : devicePath;
    if (Error err = GrowFilesystem(b.fsType, device)) {
      logging::Errorf("Node expand volume %s error: %v, device %s fstype %s", b.targetPath, err, device, b.fsType);
      return {"", err};
    }
  }
  return {devicePath, Error()};
}

// Can be repeated: a missing path counts as done, and a path that is no longer a mount point skips
// the unmount but still goes on to the old persistence file.
Error ISCSIUtil::Unmount(const iscsiDiskUnmounter& b, const std::string& targetPath) {
  auto [exists, pathErr] = b.mounter->ProbePath(targetPath);
  if (pathErr) return Errorf("Error checking if path exists: %v", pathErr);
  if (!exists) {
    logging::Warningf("Warning: Unmount skipped because path does not exist: %v", targetPath);
    return Error();
  }
  auto [notMnt, mntErr] = b.mounter->TableIsNotMountPoint(targetPath);
  if (mntErr) return Errorf("Error checking MountPoint: %v", mntErr);
  if (!notMnt) {
    if (Error err = b.mounter->Unmount(targetPath)) {
      logging::Errorf("iscsi detach disk: failed to unmount: %s\nError: %v", targetPath, err);
      return err;
    }
  }

  // The older layout kept the persistence file in the target directory.
  const std::string& volumeId = b.IscsiDisk->VolName;
  const std::string oldFile = PersistenceFile(targetPath, volumeId);
  // Usually there is no such file and the work ends here.
  if (platform::Stat(oldFile).second) return Error();
  auto [c, readErr] = tools::GetConnectorFromFile(oldFile);
  if (readErr) {
    logging::Errorf("iscsi detach disk: failed to get iscsi config from path %s Error: %v", targetPath, readErr);
    return readErr;
  }
  const std::string staging = StagingDirectory(volumeId);
  if (Error err = platform::MkdirAll(staging, kDirMode)) {
    logging::Errorf("iscsi: failed to mkdir %s, error", staging);
    return err;
  }
  // The copy in the staging directory is written before the old file is removed, so a failure in
  // between leaves at least one of them for DetachDisk.
  if (Error err = persistOnce(c, PersistenceFile(staging, volumeId))) return err;
  // A failed removal is logged and not returned, since the connection data is already in its new
  // place.
  if (::unlink(oldFile.c_str()) != 0) {
    logging::Errorf("Failed to remove the previous file:%s", Error::FromErrno("remove", oldFile, errno).message());
  }
  return Error();
}

// The checks come first and change nothing. Then the order runs from the top layer down: multipath
// maps, SCSI devices, sessions, and the staging directory last. A failure at an earlier step
// leaves the persistence file, so the next call can start again from it.
Error ISCSIUtil::DetachDisk(const iscsiDiskUnmounter& b, const std::string& stagingPath) {
  // The kubelet repeats an unstage whose answer it lost; once the staging
  // directory is gone, nothing is staged there any more.
  if (platform::IsNotExist(platform::Stat(stagingPath).second)) {
    logging::Infof("staging path %s does not exist: nothing to detach", stagingPath);
    return Error();
  }
  // The staging directory is removed with everything in it at the end:
  // nothing mounted there may be torn down or deleted under its filesystem.
  auto [mounts, mountsErr] = b.mounter->MountPointsBelow(stagingPath);
  if (mountsErr) {
    logging::Errorf("iscsi detach disk: failed to read the mounts below %s Error: %v", stagingPath, mountsErr);
    return mountsErr;
  }
  if (!mounts.empty()) {
    const Error err = Errorf("a filesystem is mounted at %s, in the staging path %s: unmount it first", mounts.front(),
                             stagingPath);
    logging::Errorf("iscsi detach disk: %v", err);
    return err;
  }

  const std::string file = PersistenceFile(stagingPath, b.IscsiDisk->VolName);
  logging::Infof("Record the path of the mount information: %s", file);
  auto [c, readErr] = tools::GetConnectorFromFile(file);
  if (readErr) {
    logging::Errorf("iscsi detach disk: failed to get iscsi config from path %s Error: %v", stagingPath, readErr);
    return readErr;
  }
  // The logout takes away every disk of the target's sessions, whichever
  // the wwid lookup found (it finds one disk for all paths of a LUN, or none
  // when the links are gone): nothing is touched while any of them, or a
  // device that holds one, is in use.
  auto [disks, disksErr] = tools::TargetDisks(c.TargetIqn);
  if (disksErr) {
    logging::Errorf("iscsi detach disk: failed to read the disks of the sessions of target %s Error: %v", c.TargetIqn,
                    disksErr);
    return disksErr;
  }
  if (Error err = tools::SessionDisksInUse(disks)) {
    logging::Errorf("iscsi detach disk: %v", err);
    return err;
  }
  // The devices recorded at attach time are replaced by those worked out from the current
  // sessions; the map removal and DisconnectVolume below act on this list.
  c.Devices = tools::OnOwnSessions(c, disks);
  // A map left without paths would queue the I/O of whatever touches it.
  for (const auto& dm : tools::MultipathMapsOf(c.Devices)) {
    if (Error err = tools::RemoveMultipathMap(dm)) {
      logging::Errorf("iscsi detach disk: failed to remove the multipath map %s of target %s Error: %v", dm,
                      c.TargetIqn, err);
      return err;
    }
  }
  // The SCSI devices are removed while the sessions are still up; the logout follows.
  if (Error err = c.DisconnectVolume()) {
    logging::Errorf("iscsi detach disk: failed to remove the SCSI devices of target %s Error: %v", c.TargetIqn, err);
    return err;
  }
  if (Error err = tools::Disconnect(c.TargetIqn, c.TargetPortals)) {
    logging::Errorf("iscsi detach disk: failed to disconnect target %s Error: %v", c.TargetIqn, err);
    return err;
  }
  // This also deletes the persistence file, so it must wait for the logout: afterwards the target
  // and its portals could no longer be looked up.
  if (Error err = platform::RemoveAll(stagingPath)) {
    logging::Errorf("iscsi: failed to remove mount path Error: %v", err);
    return err;
  }
  return Error();
}

// ---- Node-expansion helpers ------------------------------------------------

Result<std::string> GetDevicePath(const std::string& volumePath) {
  // With --target, findmnt accepts a path inside a filesystem as well: for /mnt/v/sub it reports
  // the source mounted at /mnt/v.
  auto [out, err] = platform::Output("findmnt", {"-o", "source", "--noheadings", "--target", volumePath});
  if (err) return {"", err};
  const std::string device(platform::TrimSpace(out));
  if (device.empty()) return {"", Errorf("Could not get valid device for mount path: %s", volumePath)};
  return {device, Error()};
}

// HCTL is host:channel:target:lun, such as 2:0:0:1. lsblk -S lists SCSI devices alone, so a
// device-mapper node ends in the error below; RescanMultipathMap therefore asks for each path
// disk.
Result<std::string> GetDeviceHCTL(const std::string& devicePath) {
  auto [out, err] = platform::Output("lsblk", {"-n", "-S", devicePath, "-o", "HCTL"});
  if (err) return {"", err};
  const std::string hctl(platform::TrimSpace(out));
  if (hctl.empty()) return {"", Errorf("Culd not get valid HCTL for device path: %s", devicePath)};
  return {hctl, Error()};
}

// For 2:0:0:1 this writes to /sys/class/scsi_device/2:0:0:1/device/rescan, which makes the kernel
// read the disk's capacity again.
Error RescanISCSI(const std::string& HCTL) {
  return tools::WriteControlFile(platform::JoinPath({"/sys/class/scsi_device", HCTL, "device/rescan"}), "1");
}

Result<std::string> GetFsType(const std::string& devicePath) {
  // -p probes the device itself and bypasses blkid's cache. blkid exits with status 2 when it
  // finds nothing, so a blank device comes back as an error and not as an empty type.
  auto [out, err] = platform::Output("blkid", {"-p", "-s", "TYPE", "-o", "value", devicePath});
  if (err) return {"", err};
  std::string_view type = out;
  while (!type.empty() && type.front() == '\n') type.remove_prefix(1);
  while (!type.empty() && type.back() == '\n') type.remove_suffix(1);
  return {std::string(type), Error()};
}

// Without a size argument resize2fs grows the filesystem to fill the device, and it succeeds when
// there is nothing to grow.
Error ExtResize(const std::string& devicePath) { return platform::Output("resize2fs", {"-p", devicePath}).second; }

Error XfsResize(const std::string& devicePath) { return platform::Output("xfs_growfs", {devicePath}).second; }

// A type not listed here, the empty one included, returns success with nothing resized.
Error GrowFilesystem(const std::string& fsType, const std::string& devicePath) {
  if (fsType == "xfs") return XfsResize(devicePath);
  if (fsType == "ext2" || fsType == "ext3" || fsType == "ext4") return ExtResize(devicePath);
  return Error();
}

// /dev/dm-3 is used directly, while /dev/mapper/mpatha is followed through its link to dm-3. A
// plain /dev/sdb is no link and gives "", as does a device-mapper node that is not multipath, such
// as an LVM volume.
std::string MultipathMapOf(const std::string& devicePath) {
  std::string dm = platform::BasePath(devicePath);
  if (!dm.starts_with("dm-")) {
    auto [link, err] = platform::HostReadlink(devicePath);
    if (err) return "";
    dm = platform::BasePath(link);
  }
  return dm.starts_with("dm-") && tools::IsMultipathMap(dm) ? dm : "";
}

// The path disks are rescanned before the map is resized, because the map can grow only once its
// paths show the new size. The first path that fails ends the call with the map untouched.
Error RescanMultipathMap(const std::string& dm) {
  for (const auto& slave : platform::HostReadDirNames("/sys/block/" + dm + "/slaves").first) {
    auto [hctl, err] = GetDeviceHCTL("/dev/" + slave);
    if (err) return err;
    if (Error rescanErr = RescanISCSI(hctl)) return rescanErr;
  }
  auto [map, nameErr] = tools::MapName(dm);
  if (nameErr) return nameErr;
  // multipathd answers "fail" on standard output when it could not.
  auto [out, err] = platform::Output("multipathd", {"resize", "map", map});
  if (err) return err;
  if (platform::TrimSpace(out) != "ok") {
    return Errorf("multipathd could not resize map %s: %s", map, platform::TrimSpace(out));
  }
  return Error();
}

}  // namespace lunbridge::libs
