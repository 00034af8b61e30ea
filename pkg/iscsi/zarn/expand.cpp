// ExpandVolume of ZarnPlugin: grows the LUN to the requested size in whole
// GiB (rounded up) and waits for the storage task. Every failure past the
// argument checks, the storage system's included, is InvalidArgument.
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"

namespace lunbridge::zarn {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
// The largest size whose whole-GiB round-up still fits the reply's bytes.
constexpr int64_t kMaxExpandBytes = std::numeric_limits<int64_t>::max() / kGiB * kGiB;

}  // namespace

grpc::Status ZarnPlugin::ExpandVolume(const platform::CallContext& ctx,
                                      const csi::v1::ControllerExpandVolumeRequest& req,
                                      csi::v1::ControllerExpandVolumeResponse* resp) {
  const std::string& volumeId = req.volume_id();
  if (volumeId.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "No volume ID provided"};
  logging::Infof("Start to controller expand volume %s", volumeId);
  if (!req.has_capacity_range()) return {grpc::StatusCode::INVALID_ARGUMENT, "No capacity range provided"};
  const int64_t requiredBytes = req.capacity_range().required_bytes();
  const int64_t limitBytes = req.capacity_range().limit_bytes();
  // A size whose round-up would overflow is refused like a negative one.
  if (requiredBytes < 0 || requiredBytes > kMaxExpandBytes || (limitBytes > 0 && limitBytes < requiredBytes)) {
    return {grpc::StatusCode::INVALID_ARGUMENT,
            platform::Sprintf("Invalid requiredBytes %d or small maxSize %d", requiredBytes, limitBytes)};
  }

  const std::map<std::string, std::string> secrets(req.secrets().begin(), req.secrets().end());
  if (secrets.empty()) {
    logging::Errorf("ControllerExpandVolume: secerts is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("Secrets not found for volume:%s", volumeId)};
  }
  auto client = libs::getQuorvelClient(ctx, secrets);
  if (!client) {
    logging::Errorf("ControllerExpandVolume: getQuorvelClient is NUll");
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("Secrets not found for volume:%s", volumeId)};
  }

  const int64_t sizeGiB = requiredBytes / kGiB + (requiredBytes % kGiB != 0 ? 1 : 0);
  if (grpc::Status st = client->ExpandVolume(ctx, volumeId, static_cast<double>(sizeGiB)); !st.ok()) {
    const std::string cause = libs::StatusText(st);
    logging::Errorf("expand %s to %d failed, err %s", volumeId, requiredBytes, cause);
    return {grpc::StatusCode::INVALID_ARGUMENT,
            platform::Sprintf("Expand %s to %d failed, err %s", volumeId, requiredBytes, cause)};
  }
  resp->set_capacity_bytes(sizeGiB * kGiB);
  resp->set_node_expansion_required(true);
  return grpc::Status::OK;
}

}  // namespace lunbridge::zarn
