// OpenStorageVolume: the login and the storage volume lookup that
// DeleteVolume and ValidateVolumeCapabilities begin with. A failed login
// answers Internal "get token failed for delete volume:<volume id>"; a
// lookup that fails or finds no storage volume answers Internal "get volume
// by id error: <the id it found>". Both are logged; so is each success.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/secrets.h"
#include "pkg/platform/context.h"

namespace lunbridge::vesk {

struct StorageVolume {
  std::string token;  // the session; empty when the login failed
  getPolicyRes ids;   // the lookup of "restfulvolumeid", made after a login
};

grpc::Status OpenStorageVolume(const platform::CallContext& ctx, const StorageSecrets& s, const std::string& volumeId,
                               StorageVolume* out);

}  // namespace lunbridge::vesk
