// IscsiDisk: what a backend hands the node side for one volume's iSCSI
// target. Built fresh per publish by the backend; nobody changes it
// afterwards. The node side reads Portals, Iqn, Lun, VolName,
// SessionSecret and DiscoverySecret.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/iscsi/tools/secrets.h"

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

}  // namespace lunbridge::libs
