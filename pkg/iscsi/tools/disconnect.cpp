// Tear-down of a connection: the disks of the target's sessions checked,
// its multipath maps flushed and removed, the SCSI disks flushed and
// deleted, then the logouts and the deletion of the target's node records.
#include <algorithm>

#include "pkg/iscsi/tools/connector.h"
#include "pkg/platform/file.h"
#include "pkg/platform/host.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

namespace {

bool DiskGone(const std::string& output) {
  return output.find("No such device") != std::string::npos || output.find("No such file") != std::string::npos;
}

}  // namespace

Error SessionDisksInUse(const std::vector<SessionDisk>& disks) {
  for (const auto& d : disks) {
    // A multipath map claims its paths exclusively, and the tear-down
    // removes it first: a disk held by maps alone is in use when one of its
    // maps is. Any other holder (an LVM volume, an md array) keeps the disk
    // in use.
    const auto holders = platform::HostReadDirNames("/sys/block/" + d.Name + "/holders").first;
    const bool heldByMapsOnly = !holders.empty() && std::all_of(holders.begin(), holders.end(), IsMultipathMap);
    if (!heldByMapsOnly) {
      if (Error err = Device{d.Name, ""}.InUse()) return err;
      continue;
    }
    for (const auto& map : holders) {
      if (Error err = Device{map, ""}.InUse()) return err;
    }
  }
  return Error();
}

std::vector<Device> OnOwnSessions(const Connector& c, const std::vector<SessionDisk>& disks) {
  // The target's IQN names this volume alone, so its LUN on any of the
  // target's sessions is this volume's disk, whatever portal the session
  // lists (a portal written as a host name is listed by its address).
  const auto own = [&](const Device& device) {
    return std::any_of(disks.begin(), disks.end(),
                       [&](const SessionDisk& d) { return d.Name == device.Name && d.Lun == c.Lun; });
  };
  std::vector<Device> kept;
  for (const auto& device : c.Devices) {
    if (own(device)) {
      kept.push_back(device);
    } else {
      logging::Warningf("disk %s found by wwid %s is no disk of LUN %d on the sessions of target %s: it is "
                        "neither flushed nor deleted",
                        device.Name, device.Wwn, c.Lun, c.TargetIqn);
    }
  }
  return kept;
}

Error RemoveSCSIDevices(const std::vector<Device>& devices) {
  logging::Infof("Removing SCSI devices %v.\n", devices);
  // A disk deleted under a mounted filesystem loses what that filesystem has
  // not written yet: nothing is touched while any of them is in use.
  for (const auto& device : devices) {
    if (Error err = device.InUse()) {
      logging::Errorf("%v", err);
      return err;
    }
  }
  Error first;
  for (const auto& device : devices) {
    logging::Infof("Flush SCSI device %v.\n", device.Name);
    if (Error err = device.Exists()) {
      if (!platform::IsNotExist(err)) return err;
    } else {
      auto [output, flushErr] = execCommand("blockdev", {"--flushbufs", device.GetPath()});
      if (flushErr && !DiskGone(output)) {
        logging::Errorf("Command 'blockdev --flushbufs %s' did not succeed to flush the device: %v\n %v",
                        device.GetPath(), flushErr, output);
        return flushErr;
      }
    }
    logging::Infof("Delete SCSI device %q.\n", device.Name);
    if (Error err = device.Delete(); err && !platform::IsNotExist(err) && first.ok()) first = err;
  }
  if (first) return first;
  logging::Infof("Finished removing SCSI devices.");
  return Error();
}

Error Connector::DisconnectVolume() const {
  if (Devices.empty()) {
    logging::Infof("no device found.");
    return Error();
  }
  if (Error err = RemoveSCSIDevices(Devices)) return err;
  logging::Infof("Finished disconnecting volume.\n");
  return Error();
}

std::vector<std::string> MultipathMapsOf(const std::vector<Device>& devices) {
  std::vector<std::string> maps;
  for (const auto& d : devices) {
    for (const auto& holder : platform::HostReadDirNames("/sys/block/" + d.Name + "/holders").first) {
      if (!IsMultipathMap(holder)) continue;
      if (std::find(maps.begin(), maps.end(), holder) == maps.end()) maps.push_back(holder);
    }
  }
  return maps;
}

Error RemoveMultipathMap(const std::string& dm) {
  auto [map, nameErr] = MapName(dm);
  if (platform::IsNotExist(nameErr)) return Error();
  if (nameErr) return nameErr;
  const std::string device = "/dev/" + dm;
  logging::Infof("Flush and remove multipath map %s (%s).", map, device);
  auto [flushOut, flushErr] = execCommand("blockdev", {"--flushbufs", device});
  if (flushErr && !DiskGone(flushOut)) {
    logging::Errorf("Command 'blockdev --flushbufs %s' did not succeed to flush the device: %v\n %v", device,
                    flushErr, flushOut);
    return flushErr;
  }
  Error last;
  for (int i = 0; i < kMapRemoveTries; ++i) {
    if (i > 0) {
      logging::Infof("Multipath map %s is in use; trying again in 1 s.", map);
      platform::Host().sleep(std::chrono::seconds(1));
    }
    auto [out, err] = execCommand("multipath", {"-f", map});
    if (err.ok() || platform::IsNotExist(platform::HostStat("/sys/block/" + dm).second)) return Error();
    last = err.WithMessage(platform::Sprintf("multipath map %s (%s) could not be removed: %v: %s", map, device, err,
                                             platform::TrimSpace(out)));
  }
  logging::Errorf("%v", last);
  return last;
}

Error Disconnect(const std::string& tgtIqn, const std::vector<std::string>& portals) {
  if (Error err = Logout(tgtIqn, portals)) return err;
  return DeleteDBEntry(tgtIqn);
}

}  // namespace lunbridge::tools
