// The storage secrets of a Vesk request; a missing one reads as empty.
#pragma once

#include <string>

#include "pkg/platform/maps.h"

namespace lunbridge::vesk {

struct StorageSecrets {
  template <class Map>
  explicit StorageSecrets(const Map& secrets)
      : url(platform::ValueOrEmpty(secrets, "restfulurl")),
        user(platform::ValueOrEmpty(secrets, "restfulusername")),
        passwd(platform::ValueOrEmpty(secrets, "restfulpassword")),
        volumeName(platform::ValueOrEmpty(secrets, "restfulvolumeid")),
        chapUser(platform::ValueOrEmpty(secrets, "chapusername")),
        chapPassword(platform::ValueOrEmpty(secrets, "chappassword")) {}

  std::string url;         // "restfulurl": base URL of the REST API
  std::string user;        // "restfulusername"
  std::string passwd;      // "restfulpassword"
  std::string volumeName;  // "restfulvolumeid": the storage volume's name
  std::string chapUser;      // "chapusername"
  std::string chapPassword;  // "chappassword"

  // The four the storage requests need.
  bool StorageComplete() const { return !url.empty() && !user.empty() && !passwd.empty() && !volumeName.empty(); }
};

}  // namespace lunbridge::vesk
