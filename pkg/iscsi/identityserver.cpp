/*
 * Answers the identity calls from a borrowed driver record and keeps no state between them;
 * GetPluginInfo reads that record, while the capability and probe replies are fixed.
 */
#include "pkg/iscsi/identityserver.h"

#include "pkg/platform/log.h"

namespace lunbridge::iscsi {

grpc::Status IdentityServer::GetPluginInfo(const platform::CallContext&, const csi::v1::GetPluginInfoRequest&,
                                           csi::v1::GetPluginInfoResponse* resp) {
  if (logging::V(5)) logging::Infof("Using default GetPluginInfo");
  // Both fields are checked before the reply is touched, so a refused call leaves resp as it came
  // in. A driver with a name but an empty version is refused by the second check.
  if (Driver->name().empty()) return {grpc::StatusCode::UNAVAILABLE, "Driver name not configured"};
  if (Driver->version().empty()) return {grpc::StatusCode::UNAVAILABLE, "Driver is missing version"};
  resp->set_name(Driver->name());
  resp->set_vendor_version(Driver->version());
  return grpc::Status::OK;
}

grpc::Status IdentityServer::GetPluginCapabilities(const platform::CallContext&,
                                                   const csi::v1::GetPluginCapabilitiesRequest&,
                                                   csi::v1::GetPluginCapabilitiesResponse* resp) {
  if (logging::V(5)) logging::Infof("Using default capabilities");
  resp->add_capabilities()->mutable_service()->set_type(csi::v1::PluginCapability_Service_Type_CONTROLLER_SERVICE);
  return grpc::Status::OK;
}

// An unset `ready` reads as ready to the sidecars.
grpc::Status IdentityServer::Probe(const platform::CallContext&, const csi::v1::ProbeRequest&,
                                   csi::v1::ProbeResponse*) {
  return grpc::Status::OK;
}

// The server stores the bare pointer without owning it, so d must be non-null and outlive the
// server.
std::unique_ptr<IdentityServer> NewIdentityServer(const Driver* d) { return std::make_unique<IdentityServer>(d); }

}  // namespace lunbridge::iscsi
