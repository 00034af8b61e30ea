// VeskPlugin: the storage backend of Vesk storage systems, registered under
// "vesk". It holds no state; every call stands alone and reaches the storage
// system through the Vesk REST client (api.h) with a session from the Vesk
// login (token.h), both named by the request secrets "restfulurl",
// "restfulusername" and "restfulpassword".
//
//   CreateVolume   creates a LUN of the asked size rounded up to whole GiB
//                  in the storage volume "restfulvolumeid", or adopts a LUN
//                  of the name that is not larger than that, and polls the
//                  creation task at most 5 times; it answers the LUN's size
//   DeleteVolume   removes the LUN when the storage system reports it exists
//   ExpandVolume   always Unimplemented
//   ValidateVolumeCapabilities  checks the login, the storage volume, that
//                  the LUN exists and that every access mode is
//                  SINGLE_NODE_WRITER
//   GetISCSIInfo   the volume's iSCSI target for the node side; CHAP is on
//                  unless the context sets its flag to another text than
//                  "true"
//
// Controller operations answer with the gRPC codes and texts the Controller
// service passes on unchanged; GetISCSIInfo returns plain errors. The wait
// for a creation task also ends at the call's deadline (DeadlineExceeded;
// the task goes on, and a retry of CreateVolume adopts its LUN).
#pragma once

#include <memory>

#include "pkg/iscsi/iface/storage_plugin.h"

namespace lunbridge::vesk {

class VeskPlugin : public iface::StoragePlugin {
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

// The registry's constructor for "vesk": a new VeskPlugin.
std::unique_ptr<iface::StoragePlugin> CreateVeskPlugin();

}  // namespace lunbridge::vesk
