// The Zarn client tests' simulator fixture, seen from the backend: request
// secrets that point at the simulator, and task pauses recorded instead of
// slept.
#pragma once

#include <string>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "test/libs/zarn_fixture.h"
#include "test/support/task_pauses.h"

namespace lunbridge::zarn {

class ZarnBackendTest : public libs::ZarnTest {
 protected:
  using ZarnTest::ZarnTest;

  template <class Map>
  void FillSecrets(Map* m) const {
    (*m)["driver"] = "zarn";
    (*m)["restfulurl"] = base_;
    (*m)["restfulusername"] = kUser;
    (*m)["restfulpassword"] = password_;
    (*m)["restfulvolumeid"] = kPool;
  }
  sim::SimLun Lun(const std::string& name, int64_t tid, double size, const std::string& status = "available") {
    sim::SimLun l;
    l.poolId = kPoolId;
    l.name = name;
    l.tid = tid;
    l.size = size;
    l.status = status;
    return l;
  }
  size_t Pauses() const { return pauses_.Get().size(); }

  ZarnPlugin plugin_;
  testing::RecordedPauses pauses_;
};

}  // namespace lunbridge::zarn
