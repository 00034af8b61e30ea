// The CSI Controller service. The four volume calls are handed to the
// storage backend named by the request secret "driver" (a fresh backend
// object per call) and its answer is returned unchanged; without a usable
// "driver" the call fails with Internal. ControllerGetCapabilities answers
// the driver record's list; the other calls are Unimplemented.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "csi.pb.h"
#include "pkg/iscsi/driver.h"
#include "pkg/platform/context.h"

namespace lunbridge::iscsi {

class ControllerServer {
 public:
  explicit ControllerServer(const Driver* d) : Driver(d) {}

  using Ctx = platform::CallContext;
  grpc::Status CreateVolume(const Ctx& ctx, const csi::v1::CreateVolumeRequest& req,
                            csi::v1::CreateVolumeResponse* resp);
  grpc::Status DeleteVolume(const Ctx& ctx, const csi::v1::DeleteVolumeRequest& req,
                            csi::v1::DeleteVolumeResponse* resp);
  grpc::Status ControllerPublishVolume(const Ctx& ctx, const csi::v1::ControllerPublishVolumeRequest& req,
                                       csi::v1::ControllerPublishVolumeResponse* resp);
  grpc::Status ControllerUnpublishVolume(const Ctx& ctx, const csi::v1::ControllerUnpublishVolumeRequest& req,
                                         csi::v1::ControllerUnpublishVolumeResponse* resp);
  grpc::Status ValidateVolumeCapabilities(const Ctx& ctx, const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                          csi::v1::ValidateVolumeCapabilitiesResponse* resp);
  grpc::Status ListVolumes(const Ctx& ctx, const csi::v1::ListVolumesRequest& req,
                           csi::v1::ListVolumesResponse* resp);
  grpc::Status GetCapacity(const Ctx& ctx, const csi::v1::GetCapacityRequest& req,
                           csi::v1::GetCapacityResponse* resp);
  grpc::Status ControllerGetCapabilities(const Ctx& ctx, const csi::v1::ControllerGetCapabilitiesRequest& req,
                                         csi::v1::ControllerGetCapabilitiesResponse* resp);
  grpc::Status CreateSnapshot(const Ctx& ctx, const csi::v1::CreateSnapshotRequest& req,
                              csi::v1::CreateSnapshotResponse* resp);
  grpc::Status DeleteSnapshot(const Ctx& ctx, const csi::v1::DeleteSnapshotRequest& req,
                              csi::v1::DeleteSnapshotResponse* resp);
  grpc::Status ListSnapshots(const Ctx& ctx, const csi::v1::ListSnapshotsRequest& req,
                             csi::v1::ListSnapshotsResponse* resp);
  grpc::Status ControllerExpandVolume(const Ctx& ctx, const csi::v1::ControllerExpandVolumeRequest& req,
                                      csi::v1::ControllerExpandVolumeResponse* resp);

  const iscsi::Driver* Driver;
};

std::unique_ptr<ControllerServer> NewControllerServer(const Driver* d);

}  // namespace lunbridge::iscsi
