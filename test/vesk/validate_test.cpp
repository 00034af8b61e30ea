// ValidateVolumeCapabilities of the Vesk backend against the in-process
// simulator: the login, the storage volume and the LUN must be there, and
// every access mode SINGLE_NODE_WRITER.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "pkg/iscsi/vesk/api.h"
#include "test/vesk/vesk_backend.h"

namespace lunbridge::vesk {
namespace {

namespace v1 = csi::v1;
using Mode = v1::VolumeCapability_AccessMode_Mode;
constexpr Mode kSNW = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER;

using ValidateTest = VeskBackendTest;

TEST_F(ValidateTest, Validate) {
  sim_.PutLun(Lun("pvc-v", 3, 2));
  // Returns the status and the response as a pair, so the first call can look into the confirmed
  // part while later ones take only .first. With withSecrets false the secrets map stays empty.
  auto validate = [&](const std::string& id, const std::vector<Mode>& modes, bool withSecrets = true) {
    v1::ValidateVolumeCapabilitiesRequest req;
    req.set_volume_id(id);
    if (withSecrets) FillSecrets(req.mutable_secrets());
    // Each mode becomes a capability of its own: two modes make two entries, and an empty list
    // sends a request with no capability.
    for (Mode m : modes) req.add_volume_capabilities()->mutable_access_mode()->set_mode(m);
    v1::ValidateVolumeCapabilitiesResponse resp;
    const grpc::Status st = plugin_.ValidateVolumeCapabilities({}, req, &resp);
    return std::make_pair(st, resp);
  };
  auto [ok, resp] = validate("pvc-v", {kSNW});
  ASSERT_TRUE(ok.ok()) << ok.error_message();
  ASSERT_EQ(resp.confirmed().volume_capabilities_size(), 1);
  EXPECT_EQ(resp.confirmed().volume_capabilities(0).access_mode().mode(), kSNW);
  EXPECT_TRUE(resp.confirmed().volume_context().empty());
  // The simulator's record covers every call it got, so these counts describe the first validate
  // alone and must stay ahead of the calls below.
  EXPECT_EQ(Lookups(kFindTargetPath), 1u);
  EXPECT_EQ(Lookups(kTargetPath), 0u) << "only the existence call names the LUN";

  // With no capability listed there is no mode to refuse, so the call succeeds.
  EXPECT_TRUE(validate("pvc-v", {}).first.ok());
  struct Case {
    std::string name, id;
    std::vector<Mode> modes;
    bool secrets;
    grpc::StatusCode code;
    std::string message;
  };
  // The first case puts the accepted mode ahead of the refused one, so a check of the first entry
  // alone would not pass it. UNKNOWN is the enum's zero value, which reads the same as a mode
  // never set.
  const Case cases[] = {
      {"a second access mode",
       "pvc-v",
       {kSNW, v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY},
       true,
       grpc::StatusCode::INTERNAL,
       "access mode not WriteReadOnce"},
      {"no access mode",
       "pvc-v",
       {v1::VolumeCapability_AccessMode_Mode_UNKNOWN},
       true,
       grpc::StatusCode::INTERNAL,
       "access mode not WriteReadOnce"},
      {"absent LUN", "pvc-none", {kSNW}, true, grpc::StatusCode::INTERNAL, "get iscsi info failed"},
      {"no secrets: the login fails",
       "pvc-v",
       {kSNW},
       false,
       grpc::StatusCode::INTERNAL,
       "get token failed for delete volume:pvc-v"},
      {"no id", "", {kSNW}, true, grpc::StatusCode::INVALID_ARGUMENT, "invalid name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status st = validate(c.id, c.modes, c.secrets).first;
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // None of the statuses above carries this text, so the log is searched once the cases have run.
  EXPECT_TRUE(log_.Contains("get target info failed or not exists:<nil>, 5"));
}

}  // namespace
}  // namespace lunbridge::vesk
