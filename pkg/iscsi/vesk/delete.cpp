// DeleteVolume of VeskPlugin: logs in, resolves the storage volume, asks
// whether the LUN exists and deletes it when it does. A LUN the storage
// system reports absent is deleted already, so a repeated delete succeeds.
#include <string>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/secrets.h"
#include "pkg/iscsi/vesk/storage_volume.h"
#include "pkg/iscsi/vesk/vesk.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {

// Empty arguments are refused with INVALID_ARGUMENT before a request goes out; failures after that
// point come back as INTERNAL.
grpc::Status VeskPlugin::DeleteVolume(const platform::CallContext& ctx, const csi::v1::DeleteVolumeRequest& req,
                                      csi::v1::DeleteVolumeResponse*) {
  const std::string& volumeId = req.volume_id();
  logging::Infof("Start to delete volume: %v", volumeId);
  if (volumeId.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid volume ID"};

  if (req.secrets().empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("secerts not found for delete volume:%s", volumeId)};
  }
  const StorageSecrets s(req.secrets());
  logging::Infof("get use secert-info success");

  StorageVolume vol;
  // OpenStorageVolume fills vol with both the token and the storage volume's ID. The two
  // references below point into vol, so it has to stay alive and unchanged until the delete
  // request is done.
  if (grpc::Status st = OpenStorageVolume(ctx, s, volumeId, &vol); !st.ok()) return st;
  const std::string& token = vol.token;
  const std::string& storageVolumeId = vol.ids.Data.VolumeID;

  auto [lun, existErr] = isExistTgt(ctx, s.url, token, volumeId, storageVolumeId);
  // Errno is read only after this check, because it says something about the LUN only when the
  // request worked and the reply's Code is 0.
  if (existErr || lun.Code != 0) {
    logging::Errorf("get target info failed:%v", existErr);
    return {grpc::StatusCode::INTERNAL, "get iscsi info failed"};
  }
  // Errno is compared as text: "5" ends here with OK, "0" goes on to the delete, and another value
  // such as "7" becomes an INTERNAL status.
  if (lun.Data.Errno == "5") {
    logging::Infof("volume not exists, not need to delete");
    return grpc::Status::OK;
  }
  if (lun.Data.Errno != "0") {
    const std::string errnoText = platform::CutText(lun.Data.Errno);
    logging::Infof("get volume info failed, errno:%v", errnoText);
    return {grpc::StatusCode::INTERNAL, errnoText};
  }

  deleteLunRes deleted;
  // Only the returned error decides the outcome; the decoded reply is not looked at.
  if (platform::Error err = httpVeskDelete(ctx, s.url + kTargetPath, token, deleteLunReq{volumeId, storageVolumeId},
                                           deleted)) {
    return {grpc::StatusCode::INTERNAL, "Exceed retry times: " + err.message()};
  }
  logging::Infof("delete volume success");
  return grpc::Status::OK;
}

}  // namespace lunbridge::vesk
