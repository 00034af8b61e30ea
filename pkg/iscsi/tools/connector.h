// The connector: the iSCSI connection of one volume on this node.
//
// - connect.cpp: Connector::Connect logs in on every portal and records the
//   disks it finds.
// - persistence.cpp: the persistence file that keeps the Connector between
//   the node's calls (written atomically, credentials never written) and
//   its read-back, the disks found again by wwid.
// - disconnect.cpp: the tear-down: the disks of the target's sessions
//   checked, multipath maps flushed and removed, the disks flushed and
//   deleted, then logout and the node records deleted.
//
// Sessions and device paths are in sessions.h, the disks in devices.h, the
// iscsiadm runs in iscsiadm.h. Nothing is kept between calls; each call
// works on the caller's values only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/iscsi/tools/devices.h"
#include "pkg/iscsi/tools/iscsiadm.h"
#include "pkg/iscsi/tools/secrets.h"
#include "pkg/iscsi/tools/sessions.h"

namespace lunbridge::tools {

struct Connector {
  std::string VolumeName;
  std::string TargetIqn;
  std::vector<std::string> TargetPortals;
  std::string Port;  // joined to every portal with ':' when set
  int32_t Lun = 0;
  std::string AuthType;
  Secrets DiscoverySecrets;
  Secrets SessionSecrets;
  std::string Interface;  // empty stands for "default"
  bool Multipath = false;
  int32_t RetryCount = 0;     // 0 stands for 10
  int32_t CheckInterval = 0;  // seconds; 0 stands for 1
  std::vector<Device> Devices;

  // Logs in on every portal without a session, waits for each portal's
  // disk, records the disks in Devices and returns the first portal's disk
  // path (or the multipath device holding it). Sets the defaults of
  // RetryCount and CheckInterval in place. Undoes nothing on failure.
  Result<std::string> Connect();
  // Flushes and deletes the SCSI disks of Devices; nothing to do without.
  Error DisconnectVolume() const;

  bool operator==(const Connector&) const = default;
};

// ---- Persistence file ----------------------------------------------------

// The persistence file's text: the thirteen keys in order, compact, "<",
// ">" and "&" escaped, one trailing newline. No user name or password is
// written; "secretsType" is written only when CHAP is on.
std::string EncodeConnector(const Connector& c);
// The Connector of a persistence file's text. Unknown keys are ignored,
// missing or null ones leave zero values; a member of the wrong type is an
// error (the others are still filled). Credentials are dropped.
Result<Connector> DecodeConnector(const std::string& text);

// Writes the file atomically: a temporary file in the same directory, synced
// and renamed over `filePath`, mode 0666 less the umask. A crash or a
// concurrent writer never leaves a torn file. Any failure to write reads
// "error creating iscsi persistence file <path>: <cause>".
Error PersistConnector(const Connector& c, const std::string& filePath);
// Reads the file back and finds each stored device again by its wwid (the
// stored name is never used); devices not found are dropped. On failure an
// empty Connector beside the error (a missing file gives ENOENT).
Result<Connector> GetConnectorFromFile(const std::string& filePath);

// ---- Tear-down -----------------------------------------------------------

// The in-use error (Device::InUse) of the first disk of a target's sessions
// (TargetDisks, sessions.h) that is in use, or of a device that holds one;
// none when none is. The logout takes every one of them away, whichever the
// wwid lookup found. A disk held by multipath maps alone is in use when one
// of its maps is (mounted, or held in turn): the maps' own claim on their
// paths does not count, since the tear-down removes the maps first.
Error SessionDisksInUse(const std::vector<SessionDisk>& disks);
// The devices of c.Devices that are disks of the volume's own sessions (its
// LUN on a session to its target, on whichever portal), in their order. Any other (a wwid is
// matched as a part of the by-id names, so another volume's disk can carry
// it) is logged as such and left out: it is never flushed or deleted.
std::vector<Device> OnOwnSessions(const Connector& c, const std::vector<SessionDisk>& disks);

// Flushes (blockdev --flushbufs) and deletes each disk; none is touched while
// one of them is in use (Device::InUse). A flush failure other
// than a disk already gone stops at once; delete failures other than
// not-exist are gathered and the first is returned after every device.
Error RemoveSCSIDevices(const std::vector<Device>& devices);
// The multipath maps ("dm-N" whose device-mapper uuid starts with "mpath-")
// that hold any of the disks, in the disks' order, each once.
std::vector<std::string> MultipathMapsOf(const std::vector<Device>& devices);
// Writes the map's buffers out (blockdev --flushbufs) and removes it
// ("multipath -f" with its name) while its paths are still there: once they
// are gone a map that queues I/O hangs whatever touches it, and multipathd
// does not always remove it by itself. A map held open for a moment (udev
// probing it) is tried again, up to kMapRemoveTries times 1 s apart; one in
// use after that is an error, and the map, its disks and sessions stay. A
// map that is already gone is success.
inline constexpr int kMapRemoveTries = 10;
Error RemoveMultipathMap(const std::string& dm);

// Logs out of every portal, then deletes the target's node records only
// when every logout succeeded.
Error Disconnect(const std::string& tgtIqn, const std::vector<std::string>& portals);

}  // namespace lunbridge::tools
