// A Zarn simulator with one user, one storage volume and one policy, and
// helpers shared by the Zarn client tests. The token cache directory is the
// test run's private one (main.cpp); each test starts with no cache file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/platform/https.h"
#include "test/sim/zarn_sim.h"
#include "test/support/log_capture.h"

namespace lunbridge::libs {

class ZarnTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPool = "pool-a";
  static constexpr const char* kPoolId = "pid-1";
  static constexpr const char* kPolicy = "gold";
  static constexpr const char* kPolicyId = "pol-1";

  explicit ZarnTest(bool tls = false, sim::SimCapacity capacity = {})
      : sim_(sim::ZarnSim::Options{tls, 1024, capacity}) {}

  void SetUp() override {
    password_ = "Pw-" + std::to_string(::getpid()) + "-x7Qz!";
    sim_.AddUser(kUser, password_);
    sim_.AddPool(kPool, kPoolId);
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
  static void WriteCache(const std::string& text) {
    std::ofstream f(CachePath(), std::ios::trunc);
    f << text;
  }
  Token Login() { return getToken(ctx_, base_, kUser, password_); }
  // The cache key of kUser's session on this simulator.
  std::string Key() const { return TokenCacheKey(kUser, base_, password_); }

  sim::ZarnSim sim_;
  platform::CallContext ctx_;  // a call without deadline
  std::string base_;
  std::string password_;
  testing::LogCapture log_;
};

}  // namespace lunbridge::libs
