// Connect of Connector: sessions on every portal, the disks found and
// recorded, one device path returned.
#include "pkg/iscsi/tools/connector.h"
#include "pkg/iscsi/tools/sessions.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

using platform::Errorf;

namespace {

// The by-path link the kernel's udev rules make for the LUN: one exact
// path for transport "tcp", else a pattern over the PCI address. Portal and
// IQN are escaped in the pattern so that their characters (the brackets of
// an IPv6 portal) are matched as themselves.
std::string ExpectedDevicePath(const std::string& transport, const std::string& portal, const std::string& iqn,
                               const std::string& lun) {
  if (transport == "tcp") return platform::Join({"/dev/disk/by-path/ip", portal, "iscsi", iqn, "lun", lun}, "-");
  return platform::Join(
      {"/dev/disk/by-path/pci", "*", "ip", platform::EscapePattern(portal), "iscsi", platform::EscapePattern(iqn), "lun", lun},
      "-");
}

}  // namespace

Result<std::string> Connector::Connect() {
  if (RetryCount == 0) RetryCount = 10;
  if (CheckInterval == 0) CheckInterval = 1;
  if (RetryCount < 0 || CheckInterval < 0) {
    return {"", Errorf("Invalid RetryCount and CheckInterval combination, both must be positive integers. "
                       "RetryCount: %d, CheckInterval: %d",
                       RetryCount, CheckInterval)};
  }

  const std::string iFace = Interface.empty() ? "default" : Interface;
  auto [ifaceOutput, ifaceErr] = ShowInterface(iFace);
  if (ifaceErr) return {"", ifaceErr};
  const std::string transport = extractTransportName(ifaceOutput);
  const std::string lun = std::to_string(Lun);

  std::vector<std::string> devicePaths;
  for (const auto& listed : TargetPortals) {
    logging::Infof("process portal: %s\n", listed);
    const std::string portal = Port.empty() ? listed : listed + ":" + Port;
    std::string devicePath = ExpectedDevicePath(transport, portal, TargetIqn, lun);

    // A session that already exists only has its disk checked once; its
    // error (a listing that failed) counts as no session.
    if (sessionExists(portal, TargetIqn).first) {
      auto [found, err] = waitForPathToExist(&devicePath, 1, 1, transport);
      if (!found) return {"", err};
      logging::Infof("Appending device path: %s", devicePath);
      devicePaths.push_back(devicePath);
      continue;
    }

    // Only logged, never run: the record itself is made by CreateDBEntry.
    const std::vector<std::string> record = {"-m", "node", "-T", TargetIqn, "-p", listed, "-I", iFace, "-o", "new"};
    logging::Infof("create the new record: %s\n", record);
    platform::IgnoreError(CreateDBEntry(TargetIqn, portal, iFace, DiscoverySecrets, SessionSecrets));  // reports none
    if (Error err = Login(TargetIqn, portal)) return {"", err};

    auto [found, err] = waitForPathToExist(&devicePath, RetryCount / CheckInterval, CheckInterval, transport);
    if (found) {
      devicePaths.push_back(devicePath);
      continue;
    }
    if (err) return {"", err};
    if (devicePaths.empty()) return {"", Errorf("failed to find device path: %s", devicePath)};
  }

  for (const auto& path : devicePaths) {
    auto [name, nameErr] = GetDeviceByPath(path);
    if (nameErr) return {"", Errorf("failed to find device from: %s", path)};
    auto [wwn, wwnErr] = getSYSfsWwn(name);
    if (wwnErr) return {"", Errorf("failed to find wwn from: %s", name)};
    Devices.push_back(Device{name, wwn});
  }
  if (Devices.empty()) return {"", Errorf("failed to find device path: %s", devicePaths)};
  logging::Infof("new device: %s", Devices);

  for (auto& path : devicePaths) {
    if (auto mpath = getMultipathDisk(path).first; !mpath.empty()) path = mpath;
  }
  logging::Infof("After connect we're returning devicePaths: %s", devicePaths);
  return {devicePaths.empty() ? "" : devicePaths.front(), Error()};
}

}  // namespace lunbridge::tools
