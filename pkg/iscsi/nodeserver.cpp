#include "pkg/iscsi/nodeserver.h"

#include "pkg/iscsi/libs/iscsi_util.h"
#include "pkg/platform/file.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/mount.h"
#include "pkg/plugin/init.h"

namespace lunbridge::iscsi {

namespace {

using platform::Sprintf;

// Where the kubelet keeps its staging paths; this driver mounts nothing
// there, so an expansion of such a path has nothing to grow.
constexpr std::string_view kStagingPathsDir = "/var/lib/kubelet/plugins/kubernetes.io/csi/pv/";

grpc::Status invalid(std::string message) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)}; }
grpc::Status internal(std::string message) { return {grpc::StatusCode::INTERNAL, std::move(message)}; }

bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// A request string that reaches a system call or a path would be cut short
// at a NUL and then name another file than the one asked for.
grpc::Status checkNoNul(const char* field, const std::string& value) {
  if (hasNul(value)) return invalid(Sprintf("%s %q holds a NUL character", field, value));
  return grpc::Status::OK;
}

// The volume id names files and directories (the persistence file, the
// older layout's staging directory): it must stay one plain name.
grpc::Status checkVolumeId(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || hasNul(id)) {
    return invalid(Sprintf("volume id %q cannot name a file: it must not be empty, \".\" or \"..\", or hold \"/\" "
                           "or a NUL character",
                           id));
  }
  return grpc::Status::OK;
}

// What a publish asks of the host before anything is done there.
grpc::Status checkPublish(const csi::v1::NodePublishVolumeRequest& req) {
  if (auto st = checkVolumeId(req.volume_id()); !st.ok()) return st;
  if (req.target_path().empty()) return invalid("target path is empty");
  if (req.staging_target_path().empty()) return invalid("staging target path is empty");
  if (auto st = checkNoNul("target path", req.target_path()); !st.ok()) return st;
  if (auto st = checkNoNul("staging target path", req.staging_target_path()); !st.ok()) return st;
  const auto& cap = req.volume_capability();
  if (cap.has_block()) return invalid("volume capability asks for block access: volumes are filesystems only");
  if (cap.has_mount()) {
    // The type names the filesystem maker that is run ("mkfs." + type).
    const std::string& type = cap.mount().fs_type();
    if (type.find('/') != std::string::npos || hasNul(type)) {
      return invalid(Sprintf("filesystem type %q is not a plain name", type));
    }
    for (const auto& flag : cap.mount().mount_flags()) {
      if (auto st = checkNoNul("mount flag", flag); !st.ok()) return st;
    }
  }
  return grpc::Status::OK;
}

// The target description is made of the volume context and the secrets:
// its names reach iscsiadm's arguments and the by-path link waited for, its
// CHAP credentials iscsiadm's arguments, where a NUL would cut them short.
// The credentials are never shown.
grpc::Status checkTarget(const libs::IscsiDisk& d) {
  if (auto st = checkNoNul("target IQN", d.Iqn); !st.ok()) return st;
  for (const auto& p : d.Portals) {
    if (auto st = checkNoNul("target portal", p); !st.ok()) return st;
  }
  for (const auto* s : {&d.SessionSecret, &d.DiscoverySecret}) {
    for (const auto* v : {&s->UserName, &s->Password, &s->UserNameIn, &s->PasswordIn}) {
      if (hasNul(*v)) return invalid("a CHAP credential holds a NUL character");
    }
  }
  return grpc::Status::OK;
}

// NotFound unless `path` is itself a mount point.
grpc::Status checkMountPoint(const std::string& path) {
  auto [mounted, err] = platform::IsMountPoint(path);
  if (platform::IsNotExist(err)) return {grpc::StatusCode::NOT_FOUND, Sprintf("volume path %s does not exist", path)};
  if (err) return internal(err.message());
  if (!mounted) return {grpc::StatusCode::NOT_FOUND, Sprintf("volume path %s is not a mount point", path)};
  return grpc::Status::OK;
}

// Counts from statfs are unsigned; the reply holds signed 64-bit values.
// Products wrap rather than overflow, as the reply's integer type would.
int64_t times(uint64_t a, uint64_t b) { return static_cast<int64_t>(a * b); }

}  // namespace

grpc::Status nodeServer::NodeStageVolume(const Ctx&, const csi::v1::NodeStageVolumeRequest&,
                                         csi::v1::NodeStageVolumeResponse*) {
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodePublishVolume(const Ctx& ctx, const csi::v1::NodePublishVolumeRequest& req,
                                           csi::v1::NodePublishVolumeResponse*) {
  logging::Infof("NodePublishVolume: start to publish volume");
  logging::Infof("%s %s", req.staging_target_path(), req.target_path());
  if (auto st = checkPublish(req); !st.ok()) return st;

  auto [backend, st] = plugin::NewBackendFor(req.secrets());
  if (!backend) return st;
  auto [disk, err] = backend->GetISCSIInfo(ctx, req);
  if (err) return internal(err.message());
  if (auto bad = checkTarget(disk); !bad.ok()) return bad;
  logging::Infof("NodePublishVolume: get iscsi info success");

  auto mounter = libs::GetISCSIDiskMounter(std::make_shared<libs::IscsiDisk>(std::move(disk)), req);
  logging::Infof("NodePublishVolume: get diskMounter info success: %+v", *mounter);
  libs::ISCSIUtil util;
  if (auto [devicePath, attachErr] = util.AttachDisk(*mounter); attachErr) {
    logging::Errorf("NodePublishVolume: attach disk failed: %v", attachErr);
    return internal(attachErr.message());
  }
  logging::Infof("NodePublishVolume: publish volume success");
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeUnpublishVolume(const Ctx&, const csi::v1::NodeUnpublishVolumeRequest& req,
                                             csi::v1::NodeUnpublishVolumeResponse*) {
  logging::Infof("start to unpublish volume");
  logging::Infof("%s", req.target_path());
  if (auto st = checkVolumeId(req.volume_id()); !st.ok()) return st;
  if (auto st = checkNoNul("target path", req.target_path()); !st.ok()) return st;

  auto unmounter = libs::GetISCSIDiskUnmounter(req);
  logging::Infof("get diskMounter info success: %+v", *unmounter);
  if (req.target_path().empty()) {
    logging::Errorf("get target path failed");
    return internal("get target path failed");
  }
  logging::Infof("need handle path: %s", req.target_path());
  libs::ISCSIUtil util;
  if (auto err = util.Unmount(*unmounter, req.target_path())) {
    logging::Errorf("detach disk failed: %v", err);
    return internal(err.message());
  }
  logging::Infof("unpublish volume success");
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeUnstageVolume(const Ctx&, const csi::v1::NodeUnstageVolumeRequest& req,
                                           csi::v1::NodeUnstageVolumeResponse*) {
  logging::Infof("start to NodeUnstageVolume volume");
  logging::Infof("%s", req.staging_target_path());
  if (auto st = checkVolumeId(req.volume_id()); !st.ok()) return st;
  if (auto st = checkNoNul("staging target path", req.staging_target_path()); !st.ok()) return st;

  auto unmounter = libs::GetISCSIDiskUnmounterByNode(req);
  logging::Infof("get diskMounter info success: %+v", *unmounter);
  if (req.staging_target_path().empty()) {
    logging::Errorf("get target path failed");
    return internal("get target path failed");
  }
  logging::Infof("need handle path: %s", req.staging_target_path());
  libs::ISCSIUtil util;
  if (auto err = util.DetachDisk(*unmounter, req.staging_target_path())) {
    logging::Errorf("detach disk failed: %v", err);
    return internal(err.message());
  }
  logging::Infof("unpublish volume success");
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeExpandVolume(const Ctx&, const csi::v1::NodeExpandVolumeRequest& req,
                                          csi::v1::NodeExpandVolumeResponse*) {
  // This request type carries no secret field, so its text form is safe to log.
  logging::Infof("Start to node expand volume %s", req.ShortDebugString());
  if (req.volume_id().empty()) return invalid("No volume ID provided");
  const std::string& volumePath = req.volume_path();
  if (volumePath.starts_with(kStagingPathsDir)) return grpc::Status::OK;
  if (volumePath.empty()) return invalid("No volume path provided");
  if (auto st = checkNoNul("volume path", volumePath); !st.ok()) return st;
  // findmnt climbs from a path to the filesystem that holds it: from a path
  // that is no mount point the call would grow whatever that filesystem
  // lives on (the node's own disk) and report a volume grown that it never
  // touched.
  if (auto st = checkMountPoint(volumePath); !st.ok()) {
    logging::Errorf("Node expand volume %s error: %s", volumePath, st.error_message());
    return st;
  }

  auto [devicePath, deviceErr] = libs::GetDevicePath(volumePath);
  if (deviceErr) {
    logging::Errorf("Failed to get device %s size, err is %v", volumePath, deviceErr);
    return internal(deviceErr.message());
  }
  // A multipath map has no SCSI address: its paths are rescanned instead.
  if (const std::string dm = libs::MultipathMapOf(devicePath); !dm.empty()) {
    if (auto err = libs::RescanMultipathMap(dm)) {
      logging::Errorf("Node expand volume %s error: %v", volumePath, err);
      return internal(err.message());
    }
  } else {
    auto [hctl, hctlErr] = libs::GetDeviceHCTL(devicePath);
    if (hctlErr) {
      logging::Errorf("Failed to get device %s HCTL, err is %v", devicePath, hctlErr);
      return internal(hctlErr.message());
    }
    if (auto err = libs::RescanISCSI(hctl)) {
      logging::Errorf("Node expand volume %s error: %v", volumePath, err);
      return internal(err.message());
    }
  }
  // blkid ends with status 2 when the device has no signature: no type,
  // nothing to grow. Any other failure (no blkid, an unreadable device) says
  // nothing of the type, and answering success for it would leave the
  // filesystem at its old size for good. The type comes without line feeds.
  auto [fsType, typeErr] = libs::GetFsType(devicePath);
  if (typeErr && !(typeErr.kind() == platform::Error::Kind::kExitStatus && typeErr.code() == 2)) {
    logging::Errorf("Node expand volume %s error: %v", volumePath, typeErr);
    return internal(typeErr.message());
  }
  if (fsType.empty()) {
    logging::Infof("No need extend filesystem for volume %s device %s", volumePath, devicePath);
    return grpc::Status::OK;
  }
  if (platform::Error growErr = libs::GrowFilesystem(fsType, devicePath)) {
    logging::Errorf("Node expand volume %s error: %v, device %s fstype %s", volumePath, growErr, devicePath, fsType);
    return internal(growErr.message());
  }
  logging::Infof("Finish node expand volume %s", req.volume_id());
  return grpc::Status::OK;
}

grpc::Status nodeServer::NodeGetVolumeStats(const Ctx&, const csi::v1::NodeGetVolumeStatsRequest& req,
                                            csi::v1::NodeGetVolumeStatsResponse* resp) {
  const std::string& path = req.volume_path();
  if (path.empty()) {
    return {grpc::StatusCode::INVALID_ARGUMENT, platform::Sprintf("NodeGetVolumeStats targetpath %v is empty", path)};
  }
  if (auto st = checkNoNul("volume path", path); !st.ok()) return st;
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
