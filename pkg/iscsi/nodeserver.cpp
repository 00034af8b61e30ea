#include "pkg/iscsi/nodeserver.h"

#include "pkg/platform/format.h"

namespace lunbridge::iscsi {

namespace {
grpc::Status unimplemented() { return {grpc::StatusCode::UNIMPLEMENTED, ""}; }

// Counts from statfs are unsigned; the reply holds signed 64-bit values.
// Products wrap rather than overflow, as the reply's integer type would.
int64_t times(uint64_t a, uint64_t b) { return static_cast<int64_t>(a * b); }
}  // namespace

grpc::Status nodeServer::NodeStageVolume(const Ctx&, const csi::v1::NodeStageVolumeRequest&,
                                         csi::v1::NodeStageVolumeResponse*) {
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeUnstageVolume(const Ctx&, const csi::v1::NodeUnstageVolumeRequest&,
                                           csi::v1::NodeUnstageVolumeResponse*) {
  return unimplemented();
}

grpc::Status nodeServer::NodePublishVolume(const Ctx&, const csi::v1::NodePublishVolumeRequest&,
                                           csi::v1::NodePublishVolumeResponse*) {
  return unimplemented();
}

grpc::Status nodeServer::NodeUnpublishVolume(const Ctx&, const csi::v1::NodeUnpublishVolumeRequest&,
                                             csi::v1::NodeUnpublishVolumeResponse*) {
  return unimplemented();
}

grpc::Status nodeServer::NodeExpandVolume(const Ctx&, const csi::v1::NodeExpandVolumeRequest&,
                                          csi::v1::NodeExpandVolumeResponse*) {
  return unimplemented();
}

grpc::Status nodeServer::NodeGetVolumeStats(const Ctx&, const csi::v1::NodeGetVolumeStatsRequest& req,
                                            csi::v1::NodeGetVolumeStatsResponse* resp) {
  const std::string& path = req.volume_path();
  if (path.empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("NodeGetVolumeStats targetpath %v is empty", path)};
  }
  auto [st, err] = statfs(path);
  // The system's own error, which callers see as Unknown with its text.
  if (err) return {grpc::StatusCode::UNKNOWN, err.message()};

  auto* bytes = resp->add_usage();
  bytes->set_unit(csi::v1::VolumeUsage_Unit_BYTES);
  bytes->set_available(times(st.Bavail, st.Bsize));
  bytes->set_total(times(st.Blocks, st.Bsize));
  bytes->set_used(times(st.Blocks - st.Bfree, st.Bsize));

  auto* inodes = resp->add_usage();
  inodes->set_unit(csi::v1::VolumeUsage_Unit_INODES);
  inodes->set_available(static_cast<int64_t>(st.Ffree));
  inodes->set_total(static_cast<int64_t>(st.Files));
  inodes->set_used(static_cast<int64_t>(st.Files - st.Ffree));
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeGetCapabilities(const Ctx&, const csi::v1::NodeGetCapabilitiesRequest&,
                                             csi::v1::NodeGetCapabilitiesResponse* resp) {
  for (const auto type : {csi::v1::NodeServiceCapability_RPC_Type_STAGE_UNSTAGE_VOLUME,
                          csi::v1::NodeServiceCapability_RPC_Type_EXPAND_VOLUME,
                          csi::v1::NodeServiceCapability_RPC_Type_GET_VOLUME_STATS}) {
    resp->add_capabilities()->mutable_rpc()->set_type(type);
  }
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeGetInfo(const Ctx&, const csi::v1::NodeGetInfoRequest&,
                                     csi::v1::NodeGetInfoResponse* resp) {
  resp->set_node_id(Driver->nodeID());
  return grpc::Status::OK;
}

std::unique_ptr<nodeServer> NewNodeServer(const Driver* d) { return std::make_unique<nodeServer>(d); }

}  // namespace lunbridge::iscsi
