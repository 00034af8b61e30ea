// What the backend fixtures share over their storage client's fixture: the
// plugin under test, the storage-task pauses recorded instead of slept, and
// CSI requests that carry the secrets pointing at the simulator.
#pragma once

#include <google/protobuf/map.h>

#include <functional>
#include <string>

#include "csi.pb.h"
#include "test/support/task_pauses.h"

namespace lunbridge::testing {

// ClientFixture: the storage client's fixture (its simulator and login);
// Plugin: the backend under test.
template <class ClientFixture, class Plugin>
class BackendFixture : public ClientFixture {
 protected:
  using ClientFixture::ClientFixture;

  // The request secrets that point at the simulator.
  virtual void FillSecrets(google::protobuf::Map<std::string, std::string>* m) const = 0;

  // DeleteVolume of `id` with those secrets, the request changed by `change` first.
  grpc::Status Delete(const std::string& id, const std::function<void(csi::v1::DeleteVolumeRequest&)>& change = {}) {
    csi::v1::DeleteVolumeRequest req;
    req.set_volume_id(id);
    FillSecrets(req.mutable_secrets());
    if (change) change(req);
    csi::v1::DeleteVolumeResponse resp;
    return plugin_.DeleteVolume({}, req, &resp);
  }

  Plugin plugin_;
  RecordedPauses pauses_;
};

}  // namespace lunbridge::testing
