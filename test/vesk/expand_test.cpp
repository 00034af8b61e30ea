// ExpandVolume of the Vesk backend: refused without a request to the
// storage system or a log line.
#include <gtest/gtest.h>

#include "test/vesk/vesk_backend.h"

namespace lunbridge::vesk {
namespace {

namespace v1 = csi::v1;

using ExpandTest = VeskBackendTest;

TEST_F(ExpandTest, ExpandIsRefusedWhateverItAsks) {
  v1::ControllerExpandVolumeRequest good;
  good.set_volume_id("pvc-1");
  good.mutable_capacity_range()->set_required_bytes(2 * kGiB);
  FillSecrets(good.mutable_secrets());
  for (const auto& req : {good, v1::ControllerExpandVolumeRequest()}) {
    v1::ControllerExpandVolumeResponse resp;
    const grpc::Status st = plugin_.ExpandVolume({}, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "");
  }
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace lunbridge::vesk
