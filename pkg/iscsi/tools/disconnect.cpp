// Tear-down of a connection: the SCSI disks flushed and deleted, then the
// logouts and the deletion of the target's node records.
#include "pkg/iscsi/tools/iscsi.h"
#include "pkg/platform/log.h"

namespace lunbridge::tools {

namespace {

bool DiskGone(const std::string& output) {
  return output.find("No such device") != std::string::npos || output.find("No such file") != std::string::npos;
}

}  // namespace

Error RemoveSCSIDevices(const std::vector<Device>& devices) {
  logging::Infof("Removing SCSI devices %v.\n", devices);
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

Error Disconnect(const std::string& tgtIqn, const std::vector<std::string>& portals) {
  if (Error err = Logout(tgtIqn, portals)) return err;
  return DeleteDBEntry(tgtIqn);
}

}  // namespace lunbridge::tools
