// A Vesk simulator with one user, one storage volume and one policy, for
// the Vesk client and backend tests. Each test starts with no cache file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/iscsi/libs/token_cache.h"
#include "pkg/iscsi/vesk/token.h"
#include "pkg/platform/https.h"
#include "test/sim/vesk_sim.h"
#include "test/support/log_capture.h"

namespace lunbridge::vesk {

class VeskTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "csi";
  static constexpr const char* kVolume = "vol-a";
  static constexpr const char* kVolumeId = "vid-1";
  static constexpr const char* kPolicy = "gold";
  static constexpr const char* kPolicyId = "pid-9";

  explicit VeskTest(bool tls = false) : sim_(sim::VeskSim::Options{tls, 1024}) {}

  void SetUp() override {
    password_ = "Vk-" + std::to_string(::getpid()) + "-q9!";
    sim_.AddUser(kUser, password_);
    sim_.AddVolume(kVolume, kVolumeId);
    sim_.AddPolicy(kPolicy, kPolicyId);
    ASSERT_FALSE(sim_.Start());
    base_ = sim_.BaseUrl();
    if (!sim_.CaFile().empty()) platform::TrustCaFileForTest(sim_.CaFile());
    std::remove(CachePath().c_str());
  }
  void TearDown() override {
    platform::TrustCaFileForTest("");
    sim_.Stop();
  }

  static std::string CachePath() {
    const std::string p = getTmpTokenPath();
    EXPECT_FALSE(p.empty());
    return p;
  }
  static std::string ReadCache() {
    std::ifstream f(CachePath());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void WriteCache(const std::string& text) { std::ofstream(CachePath(), std::ios::trunc) << text; }
  std::string Key() const { return libs::TokenCacheKey(kUser, base_, password_); }
  std::string Login() { return getToken(ctx_, base_, kUser, password_); }

  sim::VeskSim sim_;
  platform::CallContext ctx_;  // a call without deadline
  std::string base_;
  std::string password_;
  testing::LogCapture log_;
};

}  // namespace lunbridge::vesk
