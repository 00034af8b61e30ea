// IscsiDisk: what a backend hands the node side for one volume's iSCSI
// target. Built fresh per publish by the backend; nobody changes it
// afterwards. The node side reads Portals, Iqn, Lun, VolName,
// SessionSecret and DiscoverySecret.
//
// ParseSessionSecret / ParseDiscoverySecret turn the node-publish secrets
// ("chapusername", "chappassword") into CHAP credentials; on failure they
// return an empty Secrets with the error, never a partly filled one.
//
// The bundles: what the Node service hands the attach steps (iscsi_util.h)
// for one call. GetISCSIDiskMounter turns a publish request and the
// backend's IscsiDisk into an iscsiDiskMounter (with a new Connector to
// connect); GetISCSIDiskUnmounter and GetISCSIDiskUnmounterByNode turn an
// unpublish or unstage request into an iscsiDiskUnmounter that carries the
// volume id. Every bundle gets a mount helper of its own from
// newMountHelper, which finds out whether the host runs systemd. The
// builders do not fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "csi.pb.h"
#include "pkg/iscsi/tools/connector.h"
#include "pkg/iscsi/tools/secrets.h"
#include "pkg/platform/error.h"
#include "pkg/platform/exec.h"
#include "pkg/platform/format.h"
#include "pkg/platform/mount.h"

namespace lunbridge::libs {

struct IscsiDisk {
  std::vector<std::string> Portals;  // "host:port", in the order to try
  std::string Iqn;                   // context "iqn" + ":" + volume id
  int32_t Lun = 0;
  std::string Iface;
  bool ChapDiscovery = false;
  bool ChapSession = false;
  std::map<std::string, std::string> Secret;  // the request's secrets, as received
  tools::Secrets SessionSecret;
  tools::Secrets DiscoverySecret;
  std::string InitiatorName;
  std::string VolName;  // the volume id; names the persistence file
};

// %+v form. The request secrets and the two CHAP records hold credentials,
// so they print as references (an address), never their contents.
platform::Value ToValue(const IscsiDisk& d);

using SecretMap = std::map<std::string, std::string>;

// CHAP off (flag false or no secrets): empty Secrets, no error. Otherwise both
// keys must be present with a value.
platform::Result<tools::Secrets> ParseSessionSecret(const SecretMap& secretParams, bool chapSession);
// As above, but only the keys' presence is required; empty values pass.
platform::Result<tools::Secrets> ParseDiscoverySecret(const SecretMap& secretParams, bool chapDiscovery);

// ---- Bundles -------------------------------------------------------------

// The mount helper paired with the program runner (standard output and
// standard error together): the collaborators of formatAndMount.
struct MountRunner {
  std::shared_ptr<platform::Mounter> mount;
  platform::CommandRunner exec;
};

// The mount helper of a new bundle; by default the host's. Tests put a fake
// in its place. Set before the first request.
extern std::function<std::shared_ptr<platform::Mounter>()> newMountHelper;

struct iscsiDiskMounter {
  std::shared_ptr<libs::IscsiDisk> IscsiDisk;  // the backend's record; VolName names the file
  bool readOnly = false;
  std::string fsType;                     // of the Mount access type; "" without one
  std::vector<std::string> mountOptions;  // its mount flags
  MountRunner mounter;
  platform::CommandRunner exec;  // the runner of `mounter`
  std::string targetPath;
  std::string stargetpath;  // staging path: where the persistence file lies
  std::shared_ptr<tools::Connector> connector;
};

struct iscsiDiskUnmounter {
  std::shared_ptr<libs::IscsiDisk> IscsiDisk;  // only VolName is set
  std::shared_ptr<platform::Mounter> mounter;
  platform::CommandRunner exec;
};

// %+v forms: the disk, the mount helper, the runner and the connector print
// as references, so no CHAP credential reaches a log line.
platform::Value ToValue(const iscsiDiskMounter& m);
platform::Value ToValue(const iscsiDiskUnmounter& u);

// Connector fields: the disk's target, portals and LUN; its session CHAP
// when set, its discovery CHAP only together with session CHAP; Multipath
// when there is more than one portal; every other field empty.
std::shared_ptr<iscsiDiskMounter> GetISCSIDiskMounter(std::shared_ptr<libs::IscsiDisk> iscsiInfo,
                                                      const csi::v1::NodePublishVolumeRequest& req);
std::shared_ptr<iscsiDiskUnmounter> GetISCSIDiskUnmounter(const csi::v1::NodeUnpublishVolumeRequest& req);
std::shared_ptr<iscsiDiskUnmounter> GetISCSIDiskUnmounterByNode(const csi::v1::NodeUnstageVolumeRequest& req);

}  // namespace lunbridge::libs
