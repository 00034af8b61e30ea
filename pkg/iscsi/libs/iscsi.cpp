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

tools::Secrets Chap(const std::string& user, const std::string& password) {
  tools::Secrets s;
  s.SecretsType = "chap";
  s.UserName = user;
  s.Password = password;
  return s;
}

}  // namespace

platform::Result<tools::Secrets> ParseSessionSecret(const SecretMap& secretParams, bool chapSession) {
  if (secretParams.empty() || !chapSession) return {};
  const std::string* user = Find(secretParams, "chapusername");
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

}  // namespace lunbridge::libs
