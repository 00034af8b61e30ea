/*
 * Turns CSI requests and a backend's IscsiDisk into the objects the attach and detach steps work
 * on. The two secret parsers produce CHAP credentials for the IscsiDisk, and buildISCSIConnector
 * later copies those into a Connector. On publish the bundle carries the whole target description;
 * on unpublish and unstage it carries little more than the volume id, since the rest is read back
 * from the persistence file. The ToValue functions give the log form of these types.
 */
#include "pkg/iscsi/libs/iscsi.h"

namespace lunbridge::libs {

platform::Value ToValue(const IscsiDisk& d) {
  return platform::RecordValue("libs.IscsiDisk")
      .Field("Portals", d.Portals)
      .Field("Iqn", d.Iqn)
      .Field("Lun", d.Lun)
      .Field("Iface", d.Iface)
      .Field("ChapDiscovery", d.ChapDiscovery)
      .Field("ChapSession", d.ChapSession)
      .Field("Secret", platform::RefValue(&d.Secret, "*map[string]string"))
      .Field("SessionSecret", d.SessionSecret)
      .Field("DiscoverySecret", d.DiscoverySecret)
      .Field("InitiatorName", d.InitiatorName)
      .Field("VolName", d.VolName);
}

namespace {

// The value under `key`, or null when the key is missing.
const std::string* Find(const SecretMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// UserNameIn and PasswordIn stay empty, so the credentials cover one direction: the target checks
// the initiator.
tools::Secrets Chap(const std::string& user, const std::string& password) {
  tools::Secrets s;
  // With the type filled in, IsSet counts the record as set even when user and password are blank,
  // which ParseDiscoverySecret permits.
  s.SecretsType = "chap";
  s.UserName = user;
  s.Password = password;
  return s;
}

}  // namespace

platform::Result<tools::Secrets> ParseSessionSecret(const SecretMap& secretParams, bool chapSession) {
  if (secretParams.empty() || !chapSession) return {};
  const std::string* user = Find(secretParams, "chapusername");
  // A missing key and a blank value give the same error. Its text names the open-iscsi setting,
  // while the key to look for in the secret is "chapusername".
  if (user == nullptr || user->empty()) {
    return {tools::Secrets{}, platform::Error("node.session.auth.username not found in Secret")};
  }
  const std::string* password = Find(secretParams, "chappassword");
  if (password == nullptr || password->empty()) {
    return {tools::Secrets{}, platform::Error("node.session.auth.password not found in Secret")};
  }
  return {Chap(*user, *password), {}};
}

platform::Result<tools::Secrets> ParseDiscoverySecret(const SecretMap& secretParams, bool chapDiscovery) {
  if (secretParams.empty() || !chapDiscovery) return {};
  // Unlike the session parser, this tests for the key alone: "chapusername" set to "" passes and
  // yields an empty UserName.
  const std::string* user = Find(secretParams, "chapusername");
  if (user == nullptr) {
    return {tools::Secrets{}, platform::Error("node.sendtargets.auth.username not found in Secret")};
  }
  const std::string* password = Find(secretParams, "chappassword");
  if (password == nullptr) {
    return {tools::Secrets{}, platform::Error("node.sendtargets.auth.password not found in Secret")};
  }
  return {Chap(*user, *password), {}};
}

// ---- Bundles -------------------------------------------------------------

std::function<std::shared_ptr<platform::Mounter>()> newMountHelper = platform::NewHostMounter;

platform::Value ToValue(const iscsiDiskMounter& m) {
  return platform::RecordValue("libs.iscsiDiskMounter")
      .Field("IscsiDisk", platform::RefValue(m.IscsiDisk.get(), "*libs.IscsiDisk"))
      .Field("readOnly", m.readOnly)
      .Field("fsType", m.fsType)
      .Field("mountOptions", m.mountOptions)
      .Field("mounter", platform::RefValue(&m.mounter, "*libs.MountRunner"))
      .Field("exec", platform::RefValue(&m.exec, "platform.CommandRunner"))
      .Field("targetPath", m.targetPath)
      .Field("stargetpath", m.stargetpath)
      .Field("connector", platform::RefValue(m.connector.get(), "*tools.Connector"));
}

platform::Value ToValue(const iscsiDiskUnmounter& u) {
  return platform::RecordValue("libs.iscsiDiskUnmounter")
      .Field("IscsiDisk", platform::RefValue(u.IscsiDisk.get(), "*libs.IscsiDisk"))
      .Field("mounter", platform::RefValue(u.mounter.get(), "platform.Mounter"))
      .Field("exec", platform::RefValue(&u.exec, "platform.CommandRunner"));
}

namespace {

// One non-empty field is enough, so a record that is partly filled in still counts as set.
bool IsSet(const tools::Secrets& s) {
  return !s.SecretsType.empty() || !s.UserName.empty() || !s.Password.empty() || !s.UserNameIn.empty() ||
         !s.PasswordIn.empty();
}

// Standard error is merged into the output so that what fsck prints there also reaches the error
// text built in formatAndMount.
platform::Result<std::string> Combined(const std::string& program, const std::vector<std::string>& args) {
  return platform::CombinedOutput(program, args);
}

// Copies what it needs from the disk, so the connector does not depend on the IscsiDisk
// afterwards.
std::shared_ptr<tools::Connector> buildISCSIConnector(const IscsiDisk& disk) {
  auto c = std::make_shared<tools::Connector>();
  c->VolumeName = disk.VolName;
  c->TargetIqn = disk.Iqn;
  c->TargetPortals = disk.Portals;
  c->Lun = disk.Lun;
  // Discovery credentials count only together with session ones.
  if (IsSet(disk.SessionSecret)) {
    c->SessionSecrets = disk.SessionSecret;
    if (IsSet(disk.DiscoverySecret)) c->DiscoverySecrets = disk.DiscoverySecret;
  }
  // One portal gives false, two or more give true.
  c->Multipath = disk.Portals.size() > 1;
  return c;
}

// An unpublish or unstage request does not name the iSCSI target. The volume id is enough here
// because it names the persistence file, from which DetachDisk reads the target and its portals.
std::shared_ptr<iscsiDiskUnmounter> Unmounter(const std::string& volumeId) {
  auto u = std::make_shared<iscsiDiskUnmounter>();
  u->IscsiDisk = std::make_shared<IscsiDisk>();
  u->IscsiDisk->VolName = volumeId;
  u->mounter = newMountHelper();
  u->exec = Combined;
  return u;
}

}  // namespace

// iscsiInfo must not be null: it is dereferenced without a check.
std::shared_ptr<iscsiDiskMounter> GetISCSIDiskMounter(std::shared_ptr<IscsiDisk> iscsiInfo,
                                                      const csi::v1::NodePublishVolumeRequest& req) {
  auto m = std::make_shared<iscsiDiskMounter>();
  m->readOnly = req.readonly();
  if (req.volume_capability().has_mount()) {
    // fs_type may be empty even here; formatAndMount then picks ext4 if it has to format.
    const auto& mount = req.volume_capability().mount();
    m->fsType = mount.fs_type();
    m->mountOptions.assign(mount.mount_flags().begin(), mount.mount_flags().end());
  }
  m->exec = Combined;
  // The runner is copied into the pair, so m->exec must be assigned before this line.
  m->mounter = MountRunner{newMountHelper(), m->exec};
  m->targetPath = req.target_path();
  m->stargetpath = req.staging_target_path();
  // The connector has to be built before the next line moves iscsiInfo away and leaves it null.
  m->connector = buildISCSIConnector(*iscsiInfo);
  m->IscsiDisk = std::move(iscsiInfo);
  return m;
}

std::shared_ptr<iscsiDiskUnmounter> GetISCSIDiskUnmounter(const csi::v1::NodeUnpublishVolumeRequest& req) {
  return Unmounter(req.volume_id());
}

// The staging path is not kept in the bundle; DetachDisk takes it as a separate argument.
std::shared_ptr<iscsiDiskUnmounter> GetISCSIDiskUnmounterByNode(const csi::v1::NodeUnstageVolumeRequest& req) {
  return Unmounter(req.volume_id());
}

}  // namespace lunbridge::libs
