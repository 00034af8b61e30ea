/*
 * Turns publish secrets and a LUN name into the LUN's record through a chain of dependent
 * requests. The login yields a token, the token opens the storage volume lookup, and the volume ID
 * found there scopes the LUN lookup. The first step that fails ends the chain: the cause goes to
 * the log, and the caller gets an empty record with a fixed error text.
 */
#include "pkg/iscsi/vesk/lun_lookup.h"

#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/vesk/secrets.h"
#include "pkg/iscsi/vesk/token.h"
#include "pkg/platform/log.h"

namespace lunbridge::vesk {

platform::Result<getLunRes> getIscsiInfo(const platform::CallContext& ctx, const std::string& iscsiName,
                                         const std::map<std::string, std::string>& secertInfo) {
  const StorageSecrets s(secertInfo);
  if (!s.StorageComplete()) {
    logging::Errorf("secert info has error");
    return {getLunRes{}, platform::Error("Invaild secert info")};
  }
  const std::string token = getToken(ctx, s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("get token failed in getISCSIInfo");
    return {getLunRes{}, platform::Error("get token failed")};
  }
  auto [vol, volErr] = getVolumeIdPolicyId(ctx, s.url, token, s.volumeName, "");
  // Code 0 with an empty VolumeID also counts as a failure, since the LUN lookup needs that ID.
  if (volErr || vol.Code != 0 || vol.Data.VolumeID.empty()) {
    logging::Errorf("get volumeid and policyid failed:%v", volErr);
    return {getLunRes{}, platform::Error("get volumeid failed")};
  }
  auto [lun, lunErr] = getTargetInfo(ctx, s.url, token, iscsiName, vol.Data.VolumeID);
  // A negative size is neither 0 nor above the bound, so it passes.
  if (!lunErr && lun.Code == 0 && lun.Data.Size != 0 && lun.Data.Size <= libs::kCapacityLimitGiB) {
    logging::Infof("get volume %s info success", iscsiName);
    return {std::move(lun), {}};
  }
  logging::Errorf("get volume %s lunid failed, error: %+v", iscsiName, lunErr);
  return {getLunRes{}, platform::Error("get lun-id failed")};
}

}  // namespace lunbridge::vesk
