// DeleteVolume of ZarnPlugin: logs in, resolves the storage volume, asks
// the storage system to delete the LUN and waits for the task. A LUN the
// storage system no longer holds comes back without a task: done.
#include <map>
#include <string>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/iscsi/zarn/secrets.h"
#include "pkg/iscsi/zarn/task.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"

namespace lunbridge::zarn {

// The local checks come first, so an empty id or incomplete secrets is answered with
// InvalidArgument before any request goes out. After that, failures are Internal, or
// DeadlineExceeded when the wait for the task ends first.
grpc::Status ZarnPlugin::DeleteVolume(const platform::CallContext& ctx, const csi::v1::DeleteVolumeRequest& req,
                                      csi::v1::DeleteVolumeResponse*) {
  const std::string& volumeId = req.volume_id();
  logging::Infof("DeleteVolume: Start to delete volume: %v", volumeId);
  if (volumeId.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid volume ID"};

  if (req.secrets().empty()) {
    logging::Errorf("DeleteVolume: secerts is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("secerts not found for delete volume:%s", volumeId)};
  }
  // An absent key and an empty value both read as empty, so Complete() catches either one.
  const StorageSecrets s(req.secrets());
  if (!s.Complete()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"};

  const libs::Token token = libs::getToken(ctx, s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("DeleteVolume: token is NULL");
    return {grpc::StatusCode::INTERNAL, "get token failed"};
  }
  // The request names only the LUN. The storage volume comes by name from the secrets, and the
  // delete call below needs its id, so the name has to be resolved first.
  auto [ids, lookupErr] = libs::getVolumeIdPolicyId(ctx, s.url, s.volumeName, "", token);
  // A reply can arrive without an error and still be a refusal, so Code must be 1 and the id
  // non-empty before it goes into the delete body.
  if (lookupErr || ids.Code != 1 || ids.Data.VolumeID.empty()) {
    logging::Errorf("DeleteVolume: get volumeid and policyid failed:%v", lookupErr);
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get volume by id error: %s", ids.Data.VolumeID)};
  }

  const libs::DeleteLunReq body{volumeId, ids.Data.VolumeID};
  libs::DeleteLunRes deleted;
  if (platform::Error err = libs::httpPost(ctx, s.url + "/api/luns/kt_delete_lun_for_csi", token, body, deleted)) {
    logging::Errorf("DeleteVolume: delete lun failed:%v", err);
    return {grpc::StatusCode::INTERNAL, "Exceed retry times: " + err.message()};
  }
  // With no task there is nothing to poll. Answering OK makes a repeated delete of the same volume
  // succeed, as CSI expects of this call.
  if (deleted.TaskID.empty()) {
    logging::Infof("volume is not exist, delete volume success");
    return grpc::Status::OK;
  }

  const TaskTexts texts{
      .op = "DeleteVolume",
      .pollFailedLog = "DeleteVolume: Failed to get create volume progress, volume name: %s, error: %v",
      .pollFailed = "Failed to get Delete volume %s progress",
      .failedLog = "DeleteVolume: Check volume name %s to Delete failed, error: %s",
  };
  // The status goes back unchanged. After DeadlineExceeded the deletion may still finish by
  // itself; nothing is remembered here, so a retry starts again from the login.
  if (grpc::Status st = WaitTask(ctx, s.url, token, deleted.TaskID, volumeId, texts); !st.ok()) return st;
  logging::Infof("DeleteVolume: Delete volume %s is success", volumeId);
  logging::Infof("DeleteVolume: delete volume success");
  return grpc::Status::OK;
}

}  // namespace lunbridge::zarn
