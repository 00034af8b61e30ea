// What the storage clients' test fixtures share: a simulator served for
// each test (over HTTPS with its CA trusted while the test runs), a call
// without deadline, the log lines of the test, and the backend's token cache
// file, which each test starts without. The backend's fixture adds its
// accounts to the simulator before SetUp starts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "pkg/platform/context.h"
#include "pkg/platform/https.h"
#include "test/support/log_capture.h"

namespace lunbridge::testing {

// Sim: a storage simulator (test/sim); CacheFile: the path of the backend's
// token cache file.
template <class Sim, std::string (*CacheFile)()>
class SimFixture : public ::testing::Test {
 protected:
  explicit SimFixture(typename Sim::Options options) : sim_(std::move(options)) {}

  void SetUp() override {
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
    const std::string p = CacheFile();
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

  Sim sim_;
  platform::CallContext ctx_;  // a call without deadline
  std::string base_;
  LogCapture log_;
};

}  // namespace lunbridge::testing
