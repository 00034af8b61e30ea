// IscsiDisk: what a backend hands the node side for one volume's iSCSI
// target. Built fresh per publish by the backend; nobody changes it
// afterwards. The node side reads Portals, Iqn, Lun, VolName,
// SessionSecret and DiscoverySecret.
//
// ParseSessionSecret / ParseDiscoverySecret turn the node-publish secrets
// ("chapusername", "chappassword") into CHAP credentials; on failure they
// return an empty Secrets with the error, never a partly filled one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/iscsi/tools/secrets.h"
#include "pkg/platform/error.h"
#include "pkg/platform/format.h"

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

}  // namespace lunbridge::libs
