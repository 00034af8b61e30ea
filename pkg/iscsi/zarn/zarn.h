// ZarnPlugin: the storage backend of Zarn storage systems, registered under
// "zarn". It holds no state; every call stands alone and reaches the storage
// system through the Zarn management-API client (pkg/iscsi/libs) with the
// request secrets "restfulurl", "restfulusername", "restfulpassword" and
// "restfulvolumeid".
//
//   CreateVolume   creates a LUN in the storage volume, or adopts an
//                  "available" LUN of the requested name, and waits for the
//                  storage task
//   DeleteVolume   removes the LUN and waits for its task
//   ExpandVolume   grows the LUN to the requested size in whole GiB
//   ValidateVolumeCapabilities  checks the login, the storage volume and
//                  that every access mode is SINGLE_NODE_WRITER
//   GetISCSIInfo   the volume's iSCSI target for the node side
//
// Controller operations answer with the gRPC codes and texts the Controller
// service passes on unchanged; GetISCSIInfo returns plain errors. Every wait
// for a storage task ends at the call's deadline (the caller has given up;
// the task goes on, and a retry of CreateVolume adopts its LUN).
#pragma once

#include <memory>

#include "pkg/iscsi/iface/storage_plugin.h"

namespace lunbridge::zarn {

class ZarnPlugin : public iface::StoragePlugin {
 public:
  grpc::Status CreateVolume(const platform::CallContext& ctx, const csi::v1::CreateVolumeRequest& req,
                            csi::v1::CreateVolumeResponse* resp) override;
  grpc::Status DeleteVolume(const platform::CallContext& ctx, const csi::v1::DeleteVolumeRequest& req,
                            csi::v1::DeleteVolumeResponse* resp) override;
  grpc::Status ExpandVolume(const platform::CallContext& ctx, const csi::v1::ControllerExpandVolumeRequest& req,
                            csi::v1::ControllerExpandVolumeResponse* resp) override;
  platform::Result<libs::IscsiDisk> GetISCSIInfo(const platform::CallContext& ctx,
                                                 const csi::v1::NodePublishVolumeRequest& req) override;
  grpc::Status ValidateVolumeCapabilities(const platform::CallContext& ctx,
                                          const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                          csi::v1::ValidateVolumeCapabilitiesResponse* resp) override;
};

// The registry's constructor for "zarn": a new ZarnPlugin.
std::unique_ptr<iface::StoragePlugin> CreateZarnPlugin();

}  // namespace lunbridge::zarn
