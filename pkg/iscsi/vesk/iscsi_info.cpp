// GetISCSIInfo of VeskPlugin: the volume's iSCSI target for the node side.
// The storage system is asked only when the context's "lun" is absent,
// empty or "0", so the node role touches the token cache only then.
#include "pkg/iscsi/libs/target.h"
#include "pkg/iscsi/vesk/lun_lookup.h"
#include "pkg/iscsi/vesk/vesk.h"

namespace lunbridge::vesk {

platform::Result<libs::IscsiDisk> VeskPlugin::GetISCSIInfo(const platform::CallContext& ctx,
                                                           const csi::v1::NodePublishVolumeRequest& req) {
  const libs::TargetRules rules{
      .lunKey = "lun",
      .emptyFlagIsOn = true,
      .lookupTid = [&](const libs::SecretMap& secrets) -> platform::Result<int64_t> {
        auto [lun, err] = getIscsiInfo(ctx, req.volume_id(), secrets);
        return {lun.Data.Tid, std::move(err)};
      },
  };
  auto [target, err] = libs::DescribeTarget(req, rules);
  if (err) return {{}, err};
  return {std::move(target.disk), {}};
}

}  // namespace lunbridge::vesk
