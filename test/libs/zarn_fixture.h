// A Zarn simulator with one user, one storage volume and one policy, and
// helpers shared by the Zarn client tests. The token cache directory is the
// test run's private one (main.cpp); each test starts with no cache file.
#pragma once

#include <unistd.h>

#include <string>

#include "pkg/iscsi/libs/zarn_token.h"
#include "test/sim/zarn_sim.h"
#include "test/support/sim_fixture.h"

namespace lunbridge::libs {

class ZarnTest : public testing::SimFixture<sim::ZarnSim, &getTmpTokenPath> {
 protected:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPool = "pool-a";
  static constexpr const char* kPoolId = "pid-1";
  static constexpr const char* kPolicy = "gold";
  static constexpr const char* kPolicyId = "pol-1";

  explicit ZarnTest(bool tls = false, sim::SimCapacity capacity = {})
      : SimFixture(sim::ZarnSim::Options{tls, 1024, capacity}) {}

  void SetUp() override {
    password_ = "Pw-" + std::to_string(::getpid()) + "-x7Qz!";
    sim_.AddUser(kUser, password_);
    sim_.AddPool(kPool, kPoolId);
    sim_.AddPolicy(kPolicy, kPolicyId);
    SimFixture::SetUp();
  }

  Token Login() { return getToken(ctx_, base_, kUser, password_); }
  // The cache key of kUser's session on this simulator.
  std::string Key() const { return TokenCacheKey(kUser, base_, password_); }

  std::string password_;
};

}  // namespace lunbridge::libs
