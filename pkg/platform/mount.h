// The mount helper of the node side: what it needs to know about mount
// points and block devices, and the mounts themselves.
//
// An interface, so that the attach steps can be tested on a fake; the
// host's own helper (made by NewHostMounter) reads the mount table at
// /proc/self/mountinfo through the host root (host.h) and runs the host's
// programs by name through a program runner, never through a shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/exec.h"

namespace lunbridge::platform {

// The probe's answer for a device that carries a partition table.
inline constexpr const char* kPartitionedFormat = "unknown data, probably partitions";

class Mounter {
 public:
  virtual ~Mounter() = default;

  // Quick mount-point test: true when `dir` is not a mount point, judged by
  // the device of `dir` against that of its parent (a bind mount of the same
  // filesystem goes unseen). A missing `dir` gives true with a not-exist
  // error; another stat failure gives true with that error.
  virtual Result<bool> QuickIsNotMountPoint(const std::string& dir) = 0;

  // Thorough mount-point test: true when no entry of the host's mount table
  // has `dir` (its links resolved) as its mount point. An error when `dir`
  // cannot be resolved or the table cannot be read.
  virtual Result<bool> TableIsNotMountPoint(const std::string& dir) = 0;

  // Path test: whether `path` exists. Missing: false, no error. A corrupted
  // mount (ENOTCONN, ESTALE, EIO, EHOSTDOWN) counts as existing and carries
  // the stat error; any other failure: false with the error.
  virtual Result<bool> ProbePath(const std::string& path) = 0;

  // The mount points of the host's mount table that are `dir` (its links
  // resolved) or lie below it, in table order. An error when `dir` cannot be
  // resolved or the table cannot be read.
  virtual Result<std::vector<std::string>> MountPointsBelow(const std::string& dir) = 0;

  // Mounts `source` on `target` with `fstype` (empty: the mount program
  // finds it) and `options` (joined with ","). The error carries the mount
  // program's output.
  virtual Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
                      const std::vector<std::string>& options) = 0;
  virtual Error Unmount(const std::string& target) = 0;

  // Disk-format probe: the filesystem type on `device`; "" when the device
  // carries no signature at all; kPartitionedFormat when it carries a
  // partition table. An error when the device (or the probe) could not be
  // read: a device that was not read is never reported blank.
  virtual Result<std::string> ProbeFormat(const std::string& device) = 0;
};

// Whether `dir` (its links resolved) is the mount point of an entry of the
// host's mount table. An error when `dir` cannot be resolved (a missing one
// gives a not-exist error) or the table cannot be read.
Result<bool> IsMountPoint(const std::string& dir);

// The host's mount helper. It finds out here, once, whether the host runs
// systemd (a run of "systemd-run" that starts an empty transient scope);
// when it does, every mount runs inside a transient scope of its own, so
// that what the mount program starts does not belong to (and is not stopped
// with) this program's service. A host without systemd-run, or where the
// run fails, mounts directly.
std::shared_ptr<Mounter> NewHostMounter();

}  // namespace lunbridge::platform
