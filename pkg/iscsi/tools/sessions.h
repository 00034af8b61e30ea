// Sessions and device paths: what the node side asks the host about a
// target before and after a login.
//
// - Sessions and transport: the session list of iscsiadm parsed, whether a
//   session to (portal, IQN) exists, the transport of an interface.
// - Device paths: waiting for a LUN's by-path link (exact for transport
//   "tcp", else a "pci-*" pattern whose first match is taken) and the
//   device-mapper device holding the disk behind a link.
// - The disks of a target's sessions, as the kernel holds them in sysfs.
//
// Host paths go through pkg/platform/host.h (a root tests point at a
// temporary tree); the session listing goes through the iscsiadm layer.
// Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/iscsi/tools/iscsiadm.h"
#include "pkg/platform/host.h"

namespace lunbridge::tools {

// ---- Sessions and transport ----------------------------------------------

// One line of "iscsiadm -m session".
struct iscsiSession {
  std::string Protocol;
  int32_t ID = 0;
  std::string Portal;  // host:port, portal group tag dropped
  std::string IQN;
  std::string Name;  // the part of the IQN between its first and second ':'

  bool operator==(const iscsiSession&) const = default;
};

std::vector<iscsiSession> parseSessions(const std::string& lines);
// Exit status 21 of the listing means no session: an empty list, no error.
Result<std::vector<iscsiSession>> getCurrentSessions();
// Exact, case-sensitive comparison of IQN and portal.
Result<bool> sessionExists(const std::string& tgtPortal, const std::string& tgtIQN);
// The value of the first "iface.transport_name = ..." line ended by a line
// feed; "tcp" when that value is empty; "" when there is no such line.
std::string extractTransportName(const std::string& output);

// ---- Device paths --------------------------------------------------------

// Makes up to maxRetries checks, intervalSeconds apart (no pause before the
// first or after the last). Transport "tcp": stats *devicePath; a missing
// file is retried, any other stat error returned at once. Otherwise globs
// *devicePath as a pattern and, on a match, writes the first match into it.
// Not found after the checks: false and the last check's error; no check at
// all (maxRetries <= 0): false and no error.
Result<bool> waitForPathToExist(std::string* devicePath, int maxRetries, int intervalSeconds,
                                const std::string& deviceTransport);
Result<bool> waitForPathToExistImpl(std::string* devicePath, int maxRetries, int intervalSeconds,
                                    const std::string& deviceTransport, const platform::statFunc& osStat,
                                    const platform::globFunc& filepathGlob);

// "/dev/dm-N" of the first /sys/block/dm-* (lexical order) whose slaves hold
// the disk behind the link `path`; `path` itself when the link already leads
// to a dm- device; "" and an error when it cannot be read or nothing holds it.
Result<std::string> getMultipathDisk(const std::string& path);

// ---- Disks of a target's sessions ----------------------------------------

// A block device of an iSCSI session.
struct SessionDisk {
  std::string Portal;  // the session's portal as the session listing shows it
  int32_t Lun = 0;
  std::string Name;  // kernel name, e.g. "sdb"

  bool operator==(const SessionDisk&) const = default;
};

// Every block device of every session to `tgtIQN`, whatever its portal and
// LUN: the sessions from the session listing, their devices from sysfs
// (/sys/class/iscsi_session/session<N>/device/target*/<H:C:T:L>/block/*),
// so that what udev's links say plays no part. These are the devices a
// logout from the target takes away. A session that is gone from sysfs
// meanwhile has none; any other failure to read it is an error.
Result<std::vector<SessionDisk>> TargetDisks(const std::string& tgtIQN);

}  // namespace lunbridge::tools
