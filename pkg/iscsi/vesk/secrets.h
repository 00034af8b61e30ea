// The storage secrets of a Vesk request; a missing one reads as empty.
#pragma once

#include <string>

namespace lunbridge::vesk {

struct StorageSecrets {
  template <class Map>
  explicit StorageSecrets(const Map& secrets)
      : url(Get(secrets, "restfulurl")),
        user(Get(secrets, "restfulusername")),
        passwd(Get(secrets, "restfulpassword")),
        volumeName(Get(secrets, "restfulvolumeid")),
        chapUser(Get(secrets, "chapusername")),
        chapPassword(Get(secrets, "chappassword")) {}

  std::string url;         // "restfulurl": base URL of the REST API
  std::string user;        // "restfulusername"
  std::string passwd;      // "restfulpassword"
  std::string volumeName;  // "restfulvolumeid": the storage volume's name
  std::string chapUser;      // "chapusername"
  std::string chapPassword;  // "chappassword"

  // The four the storage requests need.
  bool StorageComplete() const { return !url.empty() && !user.empty() && !passwd.empty() && !volumeName.empty(); }

 private:
  template <class Map>
  static std::string Get(const Map& m, const char* key) {
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
  }
};

}  // namespace lunbridge::vesk
