// The Zarn client tests' simulator fixture, seen from the backend (request
// secrets that point at the simulator, task pauses recorded instead of
// slept), and what the tests of several operations ask the simulator.
#pragma once

#include <string>
#include <vector>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "test/libs/zarn_fixture.h"
#include "test/support/backend_fixture.h"

namespace lunbridge::zarn {

class ZarnBackendTest : public testing::BackendFixture<libs::ZarnTest, ZarnPlugin> {
 protected:
  using BackendFixture::BackendFixture;

  void FillSecrets(google::protobuf::Map<std::string, std::string>* m) const override {
    (*m)["driver"] = "zarn";
    (*m)["restfulurl"] = base_;
    (*m)["restfulusername"] = kUser;
    (*m)["restfulpassword"] = password_;
    (*m)["restfulvolumeid"] = kPool;
  }
  sim::SimLun Lun(const std::string& name, int64_t tid, double size, const std::string& status = "available") {
    return sim::SimLun::Of(kPoolId, name, tid, size, status);
  }
  size_t Pauses() const { return pauses_.Get().size(); }
  // Requests whose path starts with `prefix`.
  size_t RequestsUnder(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.path.starts_with(prefix);
    return n;
  }
  // The storage-volume lookups, without the probes of a cached token.
  std::vector<sim::RecordedRequest> VolumeLookups() {
    std::vector<sim::RecordedRequest> out;
    for (auto& r : sim_.Requests("/api/pools/kt_get_pool_and_policy_id")) {
      if (r.query != "policy_name=&pool_name=") out.push_back(std::move(r));
    }
    return out;
  }
  // The id the simulator gives its next task.
  std::string NextTaskId() { return std::to_string(sim_.StateJson()["tasks"].size() + 1); }
};

}  // namespace lunbridge::zarn
