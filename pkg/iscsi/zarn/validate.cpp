// ValidateVolumeCapabilities and GetISCSIInfo of ZarnPlugin.
//
// Validation proves only that the storage system accepts the login and knows
// the storage volume, and that every access mode is SINGLE_NODE_WRITER; the
// LUN itself is not looked up. GetISCSIInfo turns the volume context and the
// node-publish secrets into the IscsiDisk the node side attaches; it looks
// the LUN's number up on the storage system when the context gives none.
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/iscsi/libs/iscsi.h"
#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/iscsi/zarn/task.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/platform/log.h"

namespace lunbridge::zarn {
namespace {

using Context = std::map<std::string, std::string>;

std::string Get(const Context& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

std::string WithPort(std::string portal) {
  if (portal.find(':') == std::string::npos) portal += ":3260";
  return portal;
}

// A decimal integer with an optional sign, nothing around it.
platform::Result<int64_t> ParseInt(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec == std::errc::result_out_of_range) return {0, platform::Errorf("parsing %q: value out of range", text)};
  // from_chars would take "+-5" and "-+5"; a second sign is no number.
  if (ec != std::errc() || end != last || first == last || (first != text.data() && *first == '-')) {
    return {0, platform::Errorf("parsing %q: invalid syntax", text)};
  }
  return {v, {}};
}

// The LUN number the initiator uses: the low 8 bits, 0 taken as 1.
int32_t LunNumber(int64_t v) {
  const auto low = static_cast<uint8_t>(static_cast<uint64_t>(v));
  return low == 0 ? 1 : low;
}

}  // namespace

grpc::Status ZarnPlugin::ValidateVolumeCapabilities(const platform::CallContext&,
                                                    const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                                    csi::v1::ValidateVolumeCapabilitiesResponse* resp) {
  const std::string& volumeId = req.volume_id();
  logging::Infof("ValidateVolumeCapabilities: Start to validate volume capabilities: %v", volumeId);
  if (volumeId.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: volumeName is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT, "invalid name"};
  }
  if (req.secrets().empty()) {
    logging::Errorf("ValidateVolumeCapabilities: secerts is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT,
            platform::Sprintf("secerts not found for ValidateVolumeCapabilities volume:%s", volumeId)};
  }
  const StorageSecrets s(req.secrets());
  if (!s.Complete()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"};

  const libs::Token token = libs::getToken(s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: get token failed");
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get token failed for delete volume:%s", volumeId)};
  }
  auto [ids, lookupErr] = libs::getVolumeIdPolicyId(s.url, s.volumeName, "", token);
  if (lookupErr || ids.Code != 1 || ids.Data.VolumeID.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: get volume id failed:%v", lookupErr);
    logging::Errorf("ValidateVolumeCapabilities: get volume id answered success %v", ids.Code);
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get volume by id error: %s", ids.Data.VolumeID)};
  }

  for (const auto& cap : req.volume_capabilities()) {
    // A capability without an access mode reads as UNKNOWN.
    if (cap.access_mode().mode() != csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER) {
      return {grpc::StatusCode::INTERNAL, "access mode not WriteReadOnce"};
    }
  }
  *resp->mutable_confirmed()->mutable_volume_capabilities() = req.volume_capabilities();
  return grpc::Status::OK;
}

platform::Result<libs::IscsiDisk> ZarnPlugin::GetISCSIInfo(const platform::CallContext& ctx,
                                                           const csi::v1::NodePublishVolumeRequest& req) {
  logging::Infof("start get iscsi info");
  const std::string& volumeId = req.volume_id();
  if (volumeId.empty()) return {{}, platform::Error("get volume name failed")};
  logging::Infof("get volume name sucess: %v", volumeId);

  const Context context(req.volume_context().begin(), req.volume_context().end());
  const std::string targetPortal = Get(context, "targetPortal"), iqn = Get(context, "iqn");
  if (targetPortal.empty() || iqn.empty()) {
    logging::Errorf("iSCSI target information is missing");
    return {{}, platform::Error("iSCSI target information is missing")};
  }
  std::string lunText = Get(context, "Lun");
  if (lunText.empty()) lunText = "0";
  const bool chapSession = Get(context, "sessionCHAPAuth") == "true";
  const bool chapDiscovery = Get(context, "discoveryCHAPAuth") == "true";

  std::vector<std::string> portals{WithPort(targetPortal)};
  std::string portalsText = Get(context, "portals");
  if (portalsText.empty()) portalsText = "[]";
  std::vector<std::string> more;
  auto [json, parseErr] = platform::ParseJson(portalsText);
  if (!parseErr) libs::codec::Read(json, more, "", parseErr);
  if (parseErr) {
    logging::Errorf("handle portals info failed:%v", parseErr);
    return {{}, parseErr};
  }
  for (auto& p : more) portals.push_back(WithPort(std::move(p)));

  const libs::SecretMap secrets(req.secrets().begin(), req.secrets().end());
  if (secrets.empty()) {
    logging::Errorf("secrets is NULL");
    return {{}, platform::Error("secrets is NULL")};
  }
  auto [sessionSecret, sessionErr] = libs::ParseSessionSecret(secrets, chapSession);
  if (sessionErr) {
    logging::Errorf("handle session secert info failed:%v", sessionErr);
    return {{}, sessionErr};
  }
  auto [discoverySecret, discoveryErr] = libs::ParseDiscoverySecret(secrets, chapDiscovery);
  if (discoveryErr) {
    logging::Errorf("handle discovery secert info failed:%v", discoveryErr);
    return {{}, discoveryErr};
  }

  int32_t lun = 0;
  if (lunText == "0") {
    auto [info, err] = libs::GetIscsiInfo(volumeId, secrets);
    if (err) return {{}, err};
    lunText = std::to_string(info.Data.Tid);
    lun = LunNumber(info.Data.Tid);
    logging::Infof("get volume %s lunid %d is success", volumeId, lun);
  } else {
    auto [v, err] = ParseInt(lunText);
    if (err) return {{}, err};
    lun = LunNumber(v);
  }

  // Who is connected to the LUN, for the log only: no outcome of this
  // changes the result.
  if (auto client = libs::getQuorvelClient(secrets)) {
    auto [conns, connErr] = client->GetConnection(lunText);
    std::string joined;
    for (const auto& c : conns) {
      if (c.LinkStatus > 0) joined += c.AclIp + " ";
    }
    if (!joined.empty()) logging::Infof("[Record] %s connection info %s", volumeId, joined);
  }

  libs::IscsiDisk disk;
  disk.Portals = std::move(portals);
  disk.Iqn = iqn + ":" + volumeId;
  disk.Lun = lun;
  disk.Iface = Get(context, "iscsiInterface");
  disk.ChapDiscovery = chapDiscovery;
  disk.ChapSession = chapSession;
  disk.Secret = secrets;
  disk.SessionSecret = std::move(sessionSecret);
  disk.DiscoverySecret = std::move(discoverySecret);
  disk.InitiatorName = Get(context, "initiatorName");
  disk.VolName = volumeId;
  return {std::move(disk), {}};
}

}  // namespace lunbridge::zarn
