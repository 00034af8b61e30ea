// StoragePlugin: the contract between the driver's services and one storage
// backend. A backend object lives for one call and keeps no state between
// calls. The controller operations return a gRPC status (OK or the code and
// message the caller is to see) and fill the reply; GetISCSIInfo returns the
// volume's iSCSI description or a plain error.
#pragma once

#include <grpcpp/support/status.h>

#include "csi.pb.h"
#include "pkg/iscsi/libs/iscsi.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace lunbridge::iface {

class StoragePlugin {
 public:
  virtual ~StoragePlugin() = default;

  virtual grpc::Status CreateVolume(const platform::CallContext& ctx, const csi::v1::CreateVolumeRequest& req,
                                    csi::v1::CreateVolumeResponse* resp) = 0;
  virtual grpc::Status DeleteVolume(const platform::CallContext& ctx, const csi::v1::DeleteVolumeRequest& req,
                                    csi::v1::DeleteVolumeResponse* resp) = 0;
  virtual grpc::Status ExpandVolume(const platform::CallContext& ctx,
                                    const csi::v1::ControllerExpandVolumeRequest& req,
                                    csi::v1::ControllerExpandVolumeResponse* resp) = 0;
  // ctx is the publish call's: storage requests made here end with it.
  virtual platform::Result<libs::IscsiDisk> GetISCSIInfo(const platform::CallContext& ctx,
                                                         const csi::v1::NodePublishVolumeRequest& req) = 0;
  virtual grpc::Status ValidateVolumeCapabilities(const platform::CallContext& ctx,
                                                  const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                                  csi::v1::ValidateVolumeCapabilitiesResponse* resp) = 0;
};

}  // namespace lunbridge::iface
