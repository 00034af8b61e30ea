// The CSI Node service, called by the kubelet. NodeGetInfo and
// NodeGetCapabilities answer from the driver record, NodeGetVolumeStats reads
// the filesystem statistics of the given path, NodeStageVolume does nothing:
// all attach work happens on publish and all detach work on unstage.
//
//   NodePublishVolume    the backend named by the "driver" secret describes
//                        the target (GetISCSIInfo); AttachDisk connects,
//                        records, checks, formats when blank, mounts, grows
//   NodeUnpublishVolume  Unmount of the target path
//   NodeUnstageVolume    DetachDisk of the staging path
//   NodeExpandVolume     the device under the path is rescanned and its
//                        filesystem grown (nothing for a staging path); a
//                        path that is not itself a mount point is NotFound
//
// Request strings that reach a path or a system call are refused with
// InvalidArgument before any host work when a NUL would cut them short, and
// so is a volume id that could lead a path out of its directory. Volumes are
// filesystems only: a publish with the block access type is InvalidArgument.
// Failures of the attach layer answer Internal with their text.
#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

#include "csi.pb.h"
#include "pkg/iscsi/driver.h"
#include "pkg/platform/context.h"
#include "pkg/platform/statfs.h"

namespace lunbridge::iscsi {

class nodeServer {
 public:
  explicit nodeServer(const Driver* d) : Driver(d) {}

  using Ctx = platform::CallContext;
  grpc::Status NodeStageVolume(const Ctx& ctx, const csi::v1::NodeStageVolumeRequest& req,
                               csi::v1::NodeStageVolumeResponse* resp);
  grpc::Status NodeUnstageVolume(const Ctx& ctx, const csi::v1::NodeUnstageVolumeRequest& req,
                                 csi::v1::NodeUnstageVolumeResponse* resp);
  grpc::Status NodePublishVolume(const Ctx& ctx, const csi::v1::NodePublishVolumeRequest& req,
                                 csi::v1::NodePublishVolumeResponse* resp);
  grpc::Status NodeUnpublishVolume(const Ctx& ctx, const csi::v1::NodeUnpublishVolumeRequest& req,
                                   csi::v1::NodeUnpublishVolumeResponse* resp);
  grpc::Status NodeGetVolumeStats(const Ctx& ctx, const csi::v1::NodeGetVolumeStatsRequest& req,
                                  csi::v1::NodeGetVolumeStatsResponse* resp);
  grpc::Status NodeExpandVolume(const Ctx& ctx, const csi::v1::NodeExpandVolumeRequest& req,
                                csi::v1::NodeExpandVolumeResponse* resp);
  grpc::Status NodeGetCapabilities(const Ctx& ctx, const csi::v1::NodeGetCapabilitiesRequest& req,
                                   csi::v1::NodeGetCapabilitiesResponse* resp);
  grpc::Status NodeGetInfo(const Ctx& ctx, const csi::v1::NodeGetInfoRequest& req,
                           csi::v1::NodeGetInfoResponse* resp);

  const iscsi::Driver* Driver;
  // Host seam: the filesystem statistics of a path.
  std::function<platform::Result<platform::FsStats>(const std::string&)> statfs = platform::Statfs;
};

std::unique_ptr<nodeServer> NewNodeServer(const Driver* d);

}  // namespace lunbridge::iscsi
