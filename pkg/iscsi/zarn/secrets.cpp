#include "pkg/iscsi/zarn/secrets.h"

namespace lunbridge::zarn {

StorageSecrets::StorageSecrets(const google::protobuf::Map<std::string, std::string>& secrets) {
  auto get = [&](const char* key) {
    const auto it = secrets.find(key);
    return it == secrets.end() ? std::string() : it->second;
  };
  url = get("restfulurl");
  user = get("restfulusername");
  passwd = get("restfulpassword");
  volumeName = get("restfulvolumeid");
}

}  // namespace lunbridge::zarn
