#include "pkg/iscsi/libs/target.h"

#include <vector>

#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/platform/json.h"
#include "pkg/platform/log.h"
#include "pkg/platform/maps.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {
namespace {

using platform::ValueOrEmpty;

std::string WithPort(std::string portal) {
  if (portal.find(':') == std::string::npos) portal += ":3260";
  return portal;
}

bool FlagOn(const std::string& v, bool emptyFlagIsOn) { return v == "true" || (emptyFlagIsOn && v.empty()); }

}  // namespace

int32_t LunNumber(int64_t v) {
  const auto low = static_cast<uint8_t>(static_cast<uint64_t>(v));
  return low == 0 ? 1 : low;
}

platform::Result<TargetDescription> DescribeTarget(const csi::v1::NodePublishVolumeRequest& req,
                                                   const TargetRules& rules) {
  logging::Infof("start get iscsi info");
  const std::string& volumeId = req.volume_id();
  if (volumeId.empty()) return {{}, platform::Error("get volume name failed")};
  logging::Infof("get volume name sucess: %v", volumeId);

  const auto& context = req.volume_context();
  const std::string targetPortal = ValueOrEmpty(context, "targetPortal");
  const std::string iqn = ValueOrEmpty(context, "iqn");
  if (targetPortal.empty() || iqn.empty()) {
    logging::Errorf("iSCSI target information is missing");
    return {{}, platform::Error("iSCSI target information is missing")};
  }
  std::string lunText = ValueOrEmpty(context, rules.lunKey);
  if (lunText.empty()) lunText = "0";
  const bool chapSession = FlagOn(ValueOrEmpty(context, "sessionCHAPAuth"), rules.emptyFlagIsOn);
  const bool chapDiscovery = FlagOn(ValueOrEmpty(context, "discoveryCHAPAuth"), rules.emptyFlagIsOn);

  std::vector<std::string> portals{WithPort(targetPortal)};
  std::string portalsText = ValueOrEmpty(context, "portals");
  if (portalsText.empty()) portalsText = "[]";
  std::vector<std::string> more;
  auto [json, parseErr] = platform::ParseJson(portalsText);
  if (!parseErr) codec::Read(json, more, "", parseErr);
  if (parseErr) {
    logging::Errorf("handle portals info failed:%v", parseErr);
    return {{}, parseErr};
  }
  for (auto& p : more) portals.push_back(WithPort(std::move(p)));

  const SecretMap secrets(req.secrets().begin(), req.secrets().end());
  if (secrets.empty()) {
    logging::Errorf("secrets is NULL");
    return {{}, platform::Error("secrets is NULL")};
  }
  auto [sessionSecret, sessionErr] = ParseSessionSecret(secrets, chapSession);
  if (sessionErr) {
    logging::Errorf("handle session secert info failed:%v", sessionErr);
    return {{}, sessionErr};
  }
  auto [discoverySecret, discoveryErr] = ParseDiscoverySecret(secrets, chapDiscovery);
  if (discoveryErr) {
    logging::Errorf("handle discovery secert info failed:%v", discoveryErr);
    return {{}, discoveryErr};
  }

  int32_t lun = 0;
  if (lunText == "0") {
    auto [tid, err] = rules.lookupTid(secrets);
    if (err) return {{}, err};
    lunText = std::to_string(tid);
    lun = LunNumber(tid);
    logging::Infof("get volume %s lunid %d is success", volumeId, lun);
  } else {
    auto [v, err] = platform::ParseInt(lunText);
    if (err) return {{}, err};
    lun = LunNumber(v);
  }

  TargetDescription out;
  IscsiDisk& disk = out.disk;
  disk.Portals = std::move(portals);
  disk.Iqn = iqn + ":" + volumeId;
  disk.Lun = lun;
  disk.Iface = ValueOrEmpty(context, "iscsiInterface");
  disk.ChapDiscovery = chapDiscovery;
  disk.ChapSession = chapSession;
  disk.Secret = secrets;
  disk.SessionSecret = std::move(sessionSecret);
  disk.DiscoverySecret = std::move(discoverySecret);
  disk.InitiatorName = ValueOrEmpty(context, "initiatorName");
  disk.VolName = volumeId;
  out.lunText = std::move(lunText);
  return {std::move(out), {}};
}

}  // namespace lunbridge::libs
