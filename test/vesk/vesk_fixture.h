// A Vesk simulator with one user, one storage volume and one policy, for
// the Vesk client and backend tests. Each test starts with no cache file.
#pragma once

#include <unistd.h>

#include <string>

#include "pkg/iscsi/libs/token_cache.h"
#include "pkg/iscsi/vesk/token.h"
#include "test/sim/vesk_sim.h"
#include "test/support/sim_fixture.h"

namespace lunbridge::vesk {

class VeskTest : public testing::SimFixture<sim::VeskSim, &getTmpTokenPath> {
 protected:
  static constexpr const char* kUser = "csi";
  static constexpr const char* kVolume = "vol-a";
  static constexpr const char* kVolumeId = "vid-1";
  static constexpr const char* kPolicy = "gold";
  static constexpr const char* kPolicyId = "pid-9";

  explicit VeskTest(bool tls = false) : SimFixture(sim::VeskSim::Options{tls, 1024}) {}

  void SetUp() override {
    password_ = "Vk-" + std::to_string(::getpid()) + "-q9!";
    sim_.AddUser(kUser, password_);
    sim_.AddVolume(kVolume, kVolumeId);
    sim_.AddPolicy(kPolicy, kPolicyId);
    SimFixture::SetUp();
  }

  std::string Key() const { return libs::TokenCacheKey(kUser, base_, password_); }
  std::string Login() { return getToken(ctx_, base_, kUser, password_); }

  std::string password_;
};

}  // namespace lunbridge::vesk
