/*
 * Copies the four values out of the request's map, so the struct stays usable without it;
 * completeness is left to Complete().
 */
#include "pkg/iscsi/zarn/secrets.h"

#include "pkg/platform/maps.h"

namespace lunbridge::zarn {

StorageSecrets::StorageSecrets(const google::protobuf::Map<std::string, std::string>& secrets) {
  url = platform::ValueOrEmpty(secrets, "restfulurl");
  user = platform::ValueOrEmpty(secrets, "restfulusername");
  passwd = platform::ValueOrEmpty(secrets, "restfulpassword");
  volumeName = platform::ValueOrEmpty(secrets, "restfulvolumeid");
}

}  // namespace lunbridge::zarn
