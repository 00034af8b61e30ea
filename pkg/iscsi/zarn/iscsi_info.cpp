// GetISCSIInfo of ZarnPlugin: turns the volume context and the node-publish
// secrets into the IscsiDisk the node side attaches; it looks the LUN's
// number up on the storage system when the context gives none.
#include <cstdint>
#include <string>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/target.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/log.h"

namespace lunbridge::zarn {

platform::Result<libs::IscsiDisk> ZarnPlugin::GetISCSIInfo(const platform::CallContext& ctx,
                                                           const csi::v1::NodePublishVolumeRequest& req) {
  const libs::TargetRules rules{
      .lunKey = "Lun",
      .emptyFlagIsOn = false,
      .lookupTid = [&](const libs::SecretMap& secrets) -> platform::Result<int64_t> {
        auto [info, err] = libs::GetIscsiInfo(ctx, req.volume_id(), secrets);
        return {info.Data.Tid, std::move(err)};
      },
  };
  auto [target, err] = libs::DescribeTarget(req, rules);
  if (err) return {{}, err};

  // Who is connected to the LUN, for the log only: no outcome of this
  // changes the result.
  if (auto client = libs::getQuorvelClient(ctx, target.disk.Secret)) {
    auto [conns, connErr] = client->GetConnection(ctx, target.lunText);
    std::string joined;
    for (const auto& c : conns) {
      if (c.LinkStatus > 0) joined += c.AclIp + " ";
    }
    if (!joined.empty()) logging::Infof("[Record] %s connection info %s", req.volume_id(), joined);
  }
  return {std::move(target.disk), {}};
}

}  // namespace lunbridge::zarn
