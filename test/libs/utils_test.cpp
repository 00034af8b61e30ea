/*
 * Checks by table or direct call how a CSI endpoint is split, how a gRPC status is put into words,
 * which capacities are accepted and how volume capabilities map to an access type of 0 or 1. No
 * simulator or fixture takes part. Only the capacity test also reads the log, through a new
 * capture for each row, so that the line count starts from zero each time.
 */
#include "pkg/iscsi/libs/utils.h"

#include <gtest/gtest.h>

#include "pkg/platform/log.h"
#include "test/support/log_capture.h"

namespace lunbridge::libs {
namespace {

TEST(ParseEndpoint, Forms) {
  struct Case {
    std::string ep, scheme, address;
    bool ok;
  };
  const Case cases[] = {
      {"unix:///csi/csi.sock", "unix", "/csi/csi.sock", true},
      {"unix://csi.sock", "unix", "csi.sock", true},
      {"tcp://0.0.0.0:10000", "tcp", "0.0.0.0:10000", true},
      // Any letter case is recognised; the scheme is returned as written.
      {"Unix:///tmp/x.sock", "Unix", "/tmp/x.sock", true},
      {"TCP://1.2.3.4:5", "TCP", "1.2.3.4:5", true},
      // Split at the first "://" only.
      {"unix:///a://b", "unix", "/a://b", true},
      {"unix://", "", "", false},
      {"tcp://", "", "", false},
      {"http://host:80", "", "", false},
      {"/csi/csi.sock", "", "", false},
      {"unix:/csi.sock", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ep);
    const auto [ep, err] = ParseEndpoint(c.ep);
    // Checked for rejected endpoints too: those rows hold "" for both parts, so a failed parse
    // must not hand back a half-filled result.
    EXPECT_EQ(ep.scheme, c.scheme);
    EXPECT_EQ(ep.address, c.address);
    if (c.ok) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err.message(), "Invalid endpoint: " + c.ep);
    }
  }
}

TEST(StatusText, ReadsAsARemoteError) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad")),
            "rpc error: code = InvalidArgument desc = bad");
  // An empty message still leaves "desc = " with its trailing blank.
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")), "rpc error: code = Unimplemented desc = ");
  EXPECT_EQ(CodeName(grpc::StatusCode::CANCELLED), "Canceled");
  EXPECT_EQ(CodeName(grpc::StatusCode::UNAUTHENTICATED), "Unauthenticated");
}

TEST(CapacityLimit, Bounds) {
  struct Case {
    int64_t bytes;
    bool ok;
  };
  // The lower bound is included, the upper one is not: 1 GiB is 1073741824 bytes and passes, while
  // 49152 * 1073741824 = 52776558133248 is refused and one byte less passes.
  const Case cases[] = {
      {1073741823, false},     {1073741824, true},  {52776558133247, true}, {52776558133248, false},
      {0, false},              {-1, false},         {-1073741824, false},   {INT64_MIN, false},
      {INT64_MAX, false},      {10737418240, true},
  };
  logging::ResetForTest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    testing::LogCapture log;
    EXPECT_EQ(CapacityLimit(c.bytes), c.ok);
    const auto lines = log.Ending("The requested capacity is greater than the limit(49152 GB) or Less than 1GB");
    // Has to be an ASSERT, because lines[0] below must not be read from an empty list.
    ASSERT_EQ(lines.size(), c.ok ? 0u : 1u);
    if (!c.ok) EXPECT_EQ(lines[0].severity, logging::Severity::kError);
  }
}

TEST(GetAccessModeType, MultiNodeModes) {
  using M = csi::v1::VolumeCapability_AccessMode_Mode;
  struct Case {
    const char* name;
    std::vector<std::optional<M>> modes;  // nullopt: a capability without access mode
    uint8_t want;
  };
  // One multi-node capability is enough for 1, wherever it stands in the list.
  const Case cases[] = {
      {"empty", {}, 0},
      {"single writer", {csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER}, 0},
      {"single reader", {csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY}, 0},
      {"no access mode", {std::nullopt}, 0},
      {"unknown", {csi::v1::VolumeCapability_AccessMode_Mode_UNKNOWN}, 0},
      {"then multi reader",
       {csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER,
        csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY},
       1},
      {"multi single writer", {csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_SINGLE_WRITER}, 1},
      {"multi multi writer", {std::nullopt, csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_MULTI_WRITER}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability> caps;
    for (const auto& m : c.modes) {
      auto* cap = caps.Add();
      cap->mutable_mount();
      // A nullopt row leaves the field unset, which is a different message from one that sets
      // UNKNOWN; both must give 0.
      if (m) cap->mutable_access_mode()->set_mode(*m);
    }
    EXPECT_EQ(GetAccessModeType(caps), c.want);
  }
}

}  // namespace
}  // namespace lunbridge::libs
