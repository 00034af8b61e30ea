// ISCSIUtil: the node's work for one volume, one operation per Node call.
//
//   AttachDisk  (publish)   connects the target, records the connection in
//               the persistence file "<staging>/<volume id>.json" (unless
//               one is there), checks, formats when blank and mounts the
//               disk at the target path, and grows its filesystem.
//   Unmount     (unpublish) unmounts the target path and moves a
//               persistence file of the older layout (in the target
//               directory) into the volume's staging directory under the
//               kubelet's directory.
//   DetachDisk  (unstage)   reads the persistence file back, flushes and
//               removes the multipath map that holds the disks (while its
//               paths are still there), flushes and deletes the SCSI disks,
//               logs out, deletes the node records and removes the staging
//               directory. Nothing staged there (no staging directory) is
//               success. It fails before anything is touched when a mount is
//               found at or below the staging directory, or when any disk of
//               the target's sessions (found in sysfs, whatever the by-id
//               links say), or a device that holds one, is in use. Only the
//               disks found by wwid that are the volume's LUN on a session
//               to its target are flushed and deleted.
//
// No step undoes an earlier one; a failed call leaves what it did. A new
// ISCSIUtil is made for every call, so its lock map orders nothing between
// calls.
//
// The node-expansion helpers find the device under a mount (findmnt), its
// SCSI address (lsblk), make the kernel read the disk's size again (sysfs
// rescan; for a multipath map, every path and then the map), read the
// filesystem type on a device (blkid), and grow ext2/3/4 (resize2fs) or xfs
// (xfs_growfs). They run the host's programs with their standard output
// captured and return the runner's error unchanged.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/iscsi/libs/iscsi.h"
#include "pkg/platform/error.h"

namespace lunbridge::libs {

class ISCSIUtil {
 public:
  // The device path the connect step gave ("" when the target was already
  // mounted) and an error.
  platform::Result<std::string> AttachDisk(iscsiDiskMounter b);
  platform::Error Unmount(const iscsiDiskUnmounter& b, const std::string& targetPath);
  platform::Error DetachDisk(const iscsiDiskUnmounter& b, const std::string& stagingPath);

 private:
  // Writes the connection into `file` unless a file is there, under the
  // file's lock of execLock.
  platform::Error persistOnce(const tools::Connector& c, const std::string& file);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> execLock_;
};

// The persistence file of a volume in a directory: "<dir>/<id>.json", cleaned.
std::string PersistenceFile(const std::string& dir, const std::string& volumeId);

// The staging directory the kubelet gives a volume:
// "<kubelet>/plugins/kubernetes.io/csi/pv/<id>/globalmount".
std::string StagingDirectory(const std::string& volumeId);

// ---- Node-expansion helpers ------------------------------------------------

platform::Result<std::string> GetDevicePath(const std::string& volumePath);
platform::Result<std::string> GetDeviceHCTL(const std::string& devicePath);
platform::Error RescanISCSI(const std::string& HCTL);
platform::Result<std::string> GetFsType(const std::string& devicePath);
platform::Error ExtResize(const std::string& devicePath);
platform::Error XfsResize(const std::string& devicePath);
// Grows the filesystem of type `fsType` on the device: XfsResize for "xfs",
// ExtResize for "ext2", "ext3" and "ext4"; any other type is left as it is.
platform::Error GrowFilesystem(const std::string& fsType, const std::string& devicePath);

// The multipath map a device path leads to ("/dev/dm-N", "/dev/mapper/NAME"
// or a link to either), as "dm-N"; "" when it leads to none.
std::string MultipathMapOf(const std::string& devicePath);
// A multipath map has no SCSI address of its own: each of its path disks is
// rescanned, then multipathd reads the map's size again
// ("multipathd resize map NAME").
platform::Error RescanMultipathMap(const std::string& dm);

}  // namespace lunbridge::libs
