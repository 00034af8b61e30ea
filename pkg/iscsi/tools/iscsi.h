// The node side's iSCSI connection of one volume and the host lookups it
// needs.
//
// - Sessions and transport: the session list of iscsiadm parsed, whether a
//   session to (portal, IQN) exists, the transport of an interface.
// - Device paths: waiting for a LUN's by-path link (exact for transport
//   "tcp", else a "pci-*" pattern whose first match is taken), the
//   device-mapper device holding a disk, a disk's kernel name behind a link,
//   its normalised wwid from sysfs, and the disk found again from that wwid
//   under /dev/disk/by-id/.
// - Connector: the connection record (Connect logs in and finds the disks),
//   its persistence file (written atomically, credentials never written) and
//   the tear-down (flush and delete the disks; log out; delete the records).
//
// Host paths go through pkg/platform/host.h (a root tests point at a
// temporary tree); program runs through execCommand and the iscsiadm layer.
// Nothing is kept between calls; each call works on the caller's values only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/platform/host.h"
#include "pkg/iscsi/tools/iscsiadm.h"
#include "pkg/iscsi/tools/secrets.h"
#include "pkg/platform/format.h"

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

// ---- Devices -------------------------------------------------------------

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

// ---- Connector -----------------------------------------------------------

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

// Flushes (blockdev --flushbufs) and deletes each disk. A flush failure other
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
