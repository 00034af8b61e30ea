// The Vesk client tests' simulator fixture, seen from the backend (request
// secrets that point at the simulator, their CHAP password registered with
// the secret scan; task pauses recorded instead of slept), and what the
// tests of several operations ask the simulator.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/vesk.h"
#include "test/support/backend_fixture.h"
#include "test/vesk/vesk_fixture.h"

namespace lunbridge::vesk {

class VeskBackendTest : public testing::BackendFixture<VeskTest, VeskPlugin> {
 protected:
  static constexpr const char* kChapUser = "chap-user";
  static constexpr int64_t kGiB = int64_t{1} << 30;

  void SetUp() override {
    BackendFixture::SetUp();
    chapPassword_ = "chap-" + std::to_string(::getpid()) + "-Zq";
    // CHAP credentials: no log line of the run may carry them.
    sim::AddSecret(kChapUser);
    sim::AddSecret(chapPassword_);
  }

  void FillSecrets(google::protobuf::Map<std::string, std::string>* m) const override {
    (*m)["driver"] = "vesk";
    (*m)["restfulurl"] = base_;
    (*m)["restfulusername"] = kUser;
    (*m)["restfulpassword"] = password_;
    (*m)["restfulvolumeid"] = kVolume;
    (*m)["chapusername"] = kChapUser;
    (*m)["chappassword"] = chapPassword_;
  }
  sim::VeskLun Lun(const std::string& name, int64_t tid, int64_t sizeGiB) const {
    sim::VeskLun l = sim::VeskLun::Of(kVolumeId, name, tid, sizeGiB);
    l.targetName = "iqn.2020-01.com.vesk.sim:" + name;
    return l;
  }
  std::vector<std::chrono::milliseconds> Pauses() const { return pauses_.Get(); }
  // Every call the simulator got, as "METHOD path?query".
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : sim_.Requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }

  // The GET requests to `path`.
  size_t Lookups(const std::string& path) {
    size_t n = 0;
    for (const auto& r : sim_.Requests(path)) n += r.method == "GET";
    return n;
  }
  // The polls of creation tasks.
  size_t TaskPolls() {
    size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.path.starts_with(kLogsPath);
    return n;
  }

  std::string chapPassword_;
};

}  // namespace lunbridge::vesk
