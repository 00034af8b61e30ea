// The CSI Identity service: the driver's name and version, its one plugin
// capability (CONTROLLER_SERVICE) and Probe. Answers from the driver record.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>

#include "csi.pb.h"
#include "pkg/iscsi/driver.h"
#include "pkg/platform/context.h"

namespace lunbridge::iscsi {

class IdentityServer {
 public:
  explicit IdentityServer(const Driver* d) : Driver(d) {}

  grpc::Status GetPluginInfo(const platform::CallContext& ctx, const csi::v1::GetPluginInfoRequest& req,
                             csi::v1::GetPluginInfoResponse* resp);
  grpc::Status GetPluginCapabilities(const platform::CallContext& ctx,
                                     const csi::v1::GetPluginCapabilitiesRequest& req,
                                     csi::v1::GetPluginCapabilitiesResponse* resp);
  grpc::Status Probe(const platform::CallContext& ctx, const csi::v1::ProbeRequest& req,
                     csi::v1::ProbeResponse* resp);

  const iscsi::Driver* Driver;
};

std::unique_ptr<IdentityServer> NewIdentityServer(const Driver* d);

}  // namespace lunbridge::iscsi
