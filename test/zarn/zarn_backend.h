// The Zarn client tests' simulator fixture, seen from the backend: request
// secrets that point at the simulator, and task pauses recorded instead of
// slept.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "test/libs/zarn_fixture.h"

namespace lunbridge::zarn {

class ZarnBackendTest : public libs::ZarnTest {
 protected:
  void SetUp() override {
    ZarnTest::SetUp();
    libs::SetTaskWaitForTest({libs::kTaskPollInterval, libs::kTaskWaitCap,
                              [this](const platform::CallContext&, std::chrono::milliseconds d) {
                                std::lock_guard<std::mutex> lock(mu_);
                                pauses_.push_back(d);
                              }});
  }
  void TearDown() override {
    libs::SetTaskWaitForTest({});
    ZarnTest::TearDown();
  }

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
  size_t Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_.size();
  }

  ZarnPlugin plugin_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace lunbridge::zarn
