/*
 * Answers CSI controller calls either by passing them on or on the spot. Volume calls go through
 * one template, which picks a backend from the request's secrets and invokes the matching
 * StoragePlugin member, so the methods here hold no volume logic and keep no state between calls.
 * The capability query reads the shared driver record instead, which must therefore be filled
 * before serving starts. Everything else ends in one fixed status.
 */
#include "pkg/iscsi/controllerserver.h"

#include "pkg/platform/log.h"
#include "pkg/plugin/init.h"

namespace lunbridge::iscsi {

namespace {

// Hands one call to the backend chosen by the request's secrets.
template <class Req, class Resp>
grpc::Status dispatch(const platform::CallContext& ctx, const Req& req, Resp* resp,
                      grpc::Status (iface::StoragePlugin::*op)(const platform::CallContext&, const Req&, Resp*)) {
  // A null backend means the choice failed: its status goes to the caller and `resp` is left
  // untouched.
  auto [backend, st] = plugin::NewBackendFor(req.secrets());
  if (!backend) return st;
  // Req and Resp are deduced from both the arguments and `op`, so pairing a request with the wrong
  // plugin method does not compile. The local handle keeps the backend in place until the call has
  // returned.
  return ((*backend).*op)(ctx, req, resp);
}

// The calls this driver does not offer answer with no message at all.
grpc::Status unimplemented() { return {grpc::StatusCode::UNIMPLEMENTED, ""}; }

}  // namespace

grpc::Status ControllerServer::CreateVolume(const Ctx& ctx, const csi::v1::CreateVolumeRequest& req,
                                            csi::v1::CreateVolumeResponse* resp) {
  return dispatch(ctx, req, resp, &iface::StoragePlugin::CreateVolume);
}

grpc::Status ControllerServer::DeleteVolume(const Ctx& ctx, const csi::v1::DeleteVolumeRequest& req,
                                            csi::v1::DeleteVolumeResponse* resp) {
  return dispatch(ctx, req, resp, &iface::StoragePlugin::DeleteVolume);
}

grpc::Status ControllerServer::ValidateVolumeCapabilities(const Ctx& ctx,
                                                          const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                                          csi::v1::ValidateVolumeCapabilitiesResponse* resp) {
  // This check needs the request's secrets too: without a backend to ask, it returns the selection
  // error and not a verdict on the capabilities.
  return dispatch(ctx, req, resp, &iface::StoragePlugin::ValidateVolumeCapabilities);
}

grpc::Status ControllerServer::ControllerExpandVolume(const Ctx& ctx,
                                                      const csi::v1::ControllerExpandVolumeRequest& req,
                                                      csi::v1::ControllerExpandVolumeResponse* resp) {
  // The plugin's method has a shorter name than the RPC; the message types are the same.
  return dispatch(ctx, req, resp, &iface::StoragePlugin::ExpandVolume);
}

grpc::Status ControllerServer::ControllerGetCapabilities(const Ctx&, const csi::v1::ControllerGetCapabilitiesRequest&,
                                                         csi::v1::ControllerGetCapabilitiesResponse* resp) {
  if (logging::V(5)) logging::Infof("Using default ControllerGetCapabilities");
  // Entries are copied in the record's order and appended, so `resp` is expected to arrive empty.
  // This is the one method that follows the Driver pointer, which must be non-null here.
  for (const auto& c : Driver->cscap()) *resp->add_capabilities() = c;
  return grpc::Status::OK;
}

grpc::Status ControllerServer::ControllerPublishVolume(const Ctx&, const csi::v1::ControllerPublishVolumeRequest&,
                                                       csi::v1::ControllerPublishVolumeResponse*) {
  // Matches the record built by NewDriver, which does not list PUBLISH_UNPUBLISH_VOLUME. Offering
  // the call takes both a body here and that capability there.
  return unimplemented();
}

grpc::Status ControllerServer::ControllerUnpublishVolume(const Ctx&,
                                                         const csi::v1::ControllerUnpublishVolumeRequest&,
                                                         csi::v1::ControllerUnpublishVolumeResponse*) {
  return unimplemented();
}

grpc::Status ControllerServer::ListVolumes(const Ctx&, const csi::v1::ListVolumesRequest&,
                                           csi::v1::ListVolumesResponse*) {
  return unimplemented();
}

grpc::Status ControllerServer::GetCapacity(const Ctx&, const csi::v1::GetCapacityRequest&,
                                           csi::v1::GetCapacityResponse*) {
  return unimplemented();
}

grpc::Status ControllerServer::CreateSnapshot(const Ctx&, const csi::v1::CreateSnapshotRequest&,
                                              csi::v1::CreateSnapshotResponse*) {
  return unimplemented();
}

grpc::Status ControllerServer::DeleteSnapshot(const Ctx&, const csi::v1::DeleteSnapshotRequest&,
                                              csi::v1::DeleteSnapshotResponse*) {
  return unimplemented();
}

grpc::Status ControllerServer::ListSnapshots(const Ctx&, const csi::v1::ListSnapshotsRequest&,
                                             csi::v1::ListSnapshotsResponse*) {
  return unimplemented();
}

// The server keeps the raw pointer without owning it, so `d` must outlive the returned object.
// Driver::Run meets this by passing itself and never returning.
std::unique_ptr<ControllerServer> NewControllerServer(const Driver* d) {
  return std::make_unique<ControllerServer>(d);
}

}  // namespace lunbridge::iscsi
