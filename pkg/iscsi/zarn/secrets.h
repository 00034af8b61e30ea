// The storage secrets of a Zarn request; a missing one reads as empty.
#pragma once

#include <google/protobuf/map.h>

#include <string>

namespace lunbridge::zarn {

struct StorageSecrets {
  explicit StorageSecrets(const google::protobuf::Map<std::string, std::string>& secrets);
  std::string url;         // "restfulurl": base URL of the management API
  std::string user;        // "restfulusername"
  std::string passwd;      // "restfulpassword"
  std::string volumeName;  // "restfulvolumeid": the storage volume's name
  bool Complete() const { return !url.empty() && !user.empty() && !passwd.empty() && !volumeName.empty(); }
};

}  // namespace lunbridge::zarn
