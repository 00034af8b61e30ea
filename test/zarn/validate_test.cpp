// ValidateVolumeCapabilities of the Zarn backend against the in-process
// simulator: the login and the storage volume are checked, the LUN is not,
// and every access mode must be SINGLE_NODE_WRITER.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>

#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
using Mode = v1::VolumeCapability_AccessMode_Mode;

using ValidateTest = ZarnBackendTest;

TEST_F(ValidateTest, Validate) {
  // Builds a request that would be accepted and applies `change` last, so a row can take back what
  // was set here.
  auto validate = [&](std::vector<Mode> modes, v1::ValidateVolumeCapabilitiesResponse* resp,
                      const std::function<void(v1::ValidateVolumeCapabilitiesRequest&)>& change = {}) {
    v1::ValidateVolumeCapabilitiesRequest req;
    req.set_volume_id("pvc-1");
    FillSecrets(req.mutable_secrets());
    for (Mode m : modes) req.add_volume_capabilities()->mutable_access_mode()->set_mode(m);
    if (change) change(req);
    return plugin_.ValidateVolumeCapabilities({}, req, resp);
  };
  const Mode snw = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER;
  const Mode snro = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY;
  // An empty list of capabilities is confirmed too, as there is no mode in it to refuse.
  for (const auto& modes : {std::vector<Mode>{snw}, std::vector<Mode>{snw, snw}, std::vector<Mode>{}}) {
    v1::ValidateVolumeCapabilitiesResponse resp;
    ASSERT_TRUE(validate(modes, &resp).ok());
    ASSERT_TRUE(resp.has_confirmed());
    // The reply repeats as many capabilities as were asked about, but leaves the context and the
    // parameters empty.
    EXPECT_EQ(resp.confirmed().volume_capabilities_size(), static_cast<int>(modes.size()));
    EXPECT_TRUE(resp.confirmed().volume_context().empty());
    EXPECT_TRUE(resp.confirmed().parameters().empty());
  }
  EXPECT_TRUE(sim_.Requests("/api/luns/kt_get_lun_info").empty()) << "the LUN is not looked up";

  struct Case {
    std::string name;
    std::vector<Mode> modes;
    std::function<void(v1::ValidateVolumeCapabilitiesRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  // The first two rows put an unfit capability behind a good one, so checking only the first would
  // let them pass. A capability without an access mode reads as the default mode, which is not
  // SINGLE_NODE_WRITER. Unfit modes give INTERNAL, while a missing id or unusable secrets give
  // INVALID_ARGUMENT.
  const Case cases[] = {
      {"second mode", {snw, snro}, {}, grpc::StatusCode::INTERNAL, "access mode not WriteReadOnce"},
      {"no access mode", {snw}, [](auto& r) { r.add_volume_capabilities(); }, grpc::StatusCode::INTERNAL,
       "access mode not WriteReadOnce"},
      {"no id", {snw}, [](auto& r) { r.clear_volume_id(); }, grpc::StatusCode::INVALID_ARGUMENT, "invalid name"},
      {"no secrets", {snw}, [](auto& r) { r.clear_secrets(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "secerts not found for ValidateVolumeCapabilities volume:pvc-1"},
      {"empty user", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulusername"] = ""; },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"wrong password", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; },
       grpc::StatusCode::INTERNAL, "get token failed for delete volume:pvc-1"},
      {"unknown storage volume", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = "nope"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login is kept in this file between calls. Were it left in place, the row with the wrong
    // password could go on with the session of an earlier row and not fail at the login.
    std::remove(CachePath().c_str());
    v1::ValidateVolumeCapabilitiesResponse resp;
    const grpc::Status st = validate(c.modes, &resp, c.change);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // A refusal comes as an error status, and the reply must not carry a confirmation beside it.
    EXPECT_FALSE(resp.has_confirmed());
  }
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: Start to validate volume capabilities: pvc-1"));
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: get token failed"));
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: get volume id answered success -2"));
}

}  // namespace
}  // namespace lunbridge::zarn
