// Devices: the SCSI disks of a connection and how they are found.
//
// A Device is a disk's kernel name and its normalised wwid (type digit and
// identifier). The kernel name comes from a by-path link, the wwid from
// sysfs; GetDeviceById finds the disk again from the wwid alone (names
// change across reboots and rescans). Control writes go to the disk's
// sysfs files. Host paths go through pkg/platform/host.h; nothing is kept
// between calls.
#pragma once

#include <map>
#include <string>

#include "pkg/iscsi/tools/iscsiadm.h"  // the namespace's Error and Result
#include "pkg/platform/format.h"

namespace lunbridge::tools {

// Wwid prefix ("t10.", "eui.", "naa.") to the digit of its identifier type;
// any other prefix stands for "8".
extern const std::map<std::string, std::string> wwnTypes;
extern const std::string preFixByIdPath;  // "/dev/disk/by-id/"

// One SCSI disk of a connection.
struct Device {
  std::string Name;  // kernel name, e.g. "sdb"
  std::string Wwn;   // type digit followed by the identifier

  // None when /dev/<Name> exists (through osStat).
  Error Exists() const;
  std::string GetPath() const;
  // Writes into the disk's sysfs control file /sys/block/<Name>/device/<name>.
  Error WriteDeviceFile(const std::string& name, const std::string& content) const;
  // None unless the kernel refuses the disk an exclusive open (EBUSY): a
  // filesystem is mounted on it, or a device-mapper or md device holds it.
  // A disk that cannot be opened for another reason is not reported here.
  Error InUse() const;
  Error Shutdown() const;  // "offline\n" into "state"
  Error Delete() const;    // "1" into "delete"

  bool operator==(const Device&) const = default;
};
platform::Value ToValue(const Device& d);

// The kernel disk name ("sd...") behind a device link, read one level.
Result<std::string> GetDeviceByPath(const std::string& paths);
// The normalised wwid of a disk from /sys/block/<device>/device/wwid.
Result<std::string> getSYSfsWwn(const std::string& device);
// The kernel name of the first "sd" link under /dev/disk/by-id/ (in lexical
// order of the names) whose name contains the wwid. When only links to a
// multipath map carry it (as udev makes them while multipathd holds the
// disk), the first "sd" path of the first such map. A wwid that cannot be an
// identifier (no known type digit, or shorter than its type's identifiers:
// 16 hex digits for NAA and EUI-64, 9 characters for T10, 8 otherwise) finds
// nothing, however many names hold it.
Result<std::string> GetDeviceById(const std::string& tgtLunWwn);
// Writes `content` into /sys/block/<device>/device/<file>: write-only,
// truncated, never created. The open error is returned unchanged.
Error writeInSCSIDeviceFile(const std::string& device, const std::string& file, const std::string& content);
// Writes `content` into the sysfs control file at `path` as above, logging
// an open or write failure at error level.
Error WriteControlFile(const std::string& path, const std::string& content);

// Whether the device-mapper device "dm-N" is a multipath map (its dm uuid
// starts with "mpath-").
bool IsMultipathMap(const std::string& dm);
// The name of the device-mapper device "dm-N" (/sys/block/dm-N/dm/name).
Result<std::string> MapName(const std::string& dm);

}  // namespace lunbridge::tools
