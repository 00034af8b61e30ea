// The three CSI services of one running lunbridge, called over its Unix
// socket the way the sidecars and the kubelet call them.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "test/e2e/harness.h"

namespace lunbridge::e2e {
namespace {

using std::chrono::milliseconds;
namespace v1 = csi::v1;

// One server process and one client serve every test in the suite, so the tests share the server's
// state and its stderr. Checks therefore have to hold in whatever order the tests run, and
// whichever calls were logged before.
class ServicesE2E : public ::testing::Test {
 protected:
  // The result of the wait is stored rather than asserted here. SetUp then turns a failed start
  // into a failure of each test, with the server's stderr as the message.
  static void SetUpTestSuite() {
    // The directory comes first because the socket path handed to the server lies inside it.
    dir_ = new TempDir();
    socket_ = dir_->path() / "csi.sock";
    server_ = new Lunbridge(
        {.args = {"--nodeid=e2e-node-1", "--endpoint=unix://" + socket_.string(), "--drivername=e2e.lunbridge.csi"}});
    serving_ = server_->WaitServing(socket_, milliseconds(30000));
    // The client is made even when the wait failed; SetUp keeps the test bodies from using it
    // then.
    client_ = new Client(socket_);
  }
  static void TearDownTestSuite() {
    // Teardown reverses the setup: the client goes before the server it talks to, and the
    // directory that holds the socket goes last.
    delete client_;
    delete server_;
    delete dir_;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test calls a server that never
  // came up.
  void SetUp() override { ASSERT_TRUE(serving_) << server_->Stderr(); }

  // Plain pointers, null until the suite starts, tie the lifetimes to the two suite hooks instead
  // of to static destruction at program exit.
  static inline TempDir* dir_;
  static inline std::filesystem::path socket_;
  static inline Lunbridge* server_;
  static inline Client* client_;
  static inline bool serving_ = false;
};

TEST_F(ServicesE2E, Identity) {
  v1::GetPluginInfoResponse info;
  // The temporary from Context() lives until the end of the full expression, which covers the
  // whole blocking call. The {} is an empty request.
  ASSERT_TRUE(client_->identity->GetPluginInfo(Context().get(), {}, &info).ok());
  EXPECT_EQ(info.name(), "e2e.lunbridge.csi");
  EXPECT_EQ(info.vendor_version(), "1.0.0");
  EXPECT_TRUE(info.manifest().empty());

  v1::GetPluginCapabilitiesResponse caps;
  ASSERT_TRUE(client_->identity->GetPluginCapabilities(Context().get(), {}, &caps).ok());
  // The size is asserted fatally because the next line indexes the list.
  ASSERT_EQ(caps.capabilities_size(), 1);
  EXPECT_EQ(caps.capabilities(0).service().type(), v1::PluginCapability::Service::CONTROLLER_SERVICE);

  v1::ProbeResponse probe;
  ASSERT_TRUE(client_->identity->Probe(Context().get(), {}, &probe).ok());
  // The ready field is a wrapper message, so "not set" can be told apart from false; the test
  // wants it left unset.
  EXPECT_FALSE(probe.has_ready());
}

TEST_F(ServicesE2E, Capabilities) {
  v1::ControllerGetCapabilitiesResponse cc;
  ASSERT_TRUE(client_->controller->ControllerGetCapabilities(Context().get(), {}, &cc).ok());
  // Checking by index fixes the order of the capabilities as well as their set, so a reordered
  // reply fails too.
  ASSERT_EQ(cc.capabilities_size(), 2);
  EXPECT_EQ(cc.capabilities(0).rpc().type(), v1::ControllerServiceCapability::RPC::CREATE_DELETE_VOLUME);
  EXPECT_EQ(cc.capabilities(1).rpc().type(), v1::ControllerServiceCapability::RPC::EXPAND_VOLUME);

  v1::NodeGetCapabilitiesResponse nc;
  ASSERT_TRUE(client_->node->NodeGetCapabilities(Context().get(), {}, &nc).ok());
  ASSERT_EQ(nc.capabilities_size(), 3);
  EXPECT_EQ(nc.capabilities(0).rpc().type(), v1::NodeServiceCapability::RPC::STAGE_UNSTAGE_VOLUME);
  EXPECT_EQ(nc.capabilities(1).rpc().type(), v1::NodeServiceCapability::RPC::EXPAND_VOLUME);
  EXPECT_EQ(nc.capabilities(2).rpc().type(), v1::NodeServiceCapability::RPC::GET_VOLUME_STATS);
}

TEST_F(ServicesE2E, NodeInfoAndStage) {
  v1::NodeGetInfoResponse info;
  ASSERT_TRUE(client_->node->NodeGetInfo(Context().get(), {}, &info).ok());
  EXPECT_EQ(info.node_id(), "e2e-node-1");
  // Zero is also the protobuf default, so this holds whether the server sets the field or leaves
  // it out.
  EXPECT_EQ(info.max_volumes_per_node(), 0);
  EXPECT_FALSE(info.has_accessible_topology());

  v1::NodeStageVolumeResponse staged;
  // An empty request, with no volume id, staging path or capability, must still succeed.
  EXPECT_TRUE(client_->node->NodeStageVolume(Context().get(), {}, &staged).ok());
}

TEST_F(ServicesE2E, NodeGetVolumeStats) {
  v1::NodeGetVolumeStatsRequest req;
  // No volume of this id is created here; the numbers are compared with those of the path alone.
  req.set_volume_id("any");
  req.set_volume_path(dir_->path().string());
  v1::NodeGetVolumeStatsResponse resp;
  ASSERT_TRUE(client_->node->NodeGetVolumeStats(Context().get(), req, &resp).ok());
  struct statvfs want {};
  // The reference is taken from the same path in this process, so both sides describe one
  // filesystem.
  ASSERT_EQ(::statvfs(dir_->path().c_str(), &want), 0);
  ASSERT_EQ(resp.usage_size(), 2);
  const auto& bytes = resp.usage(0);
  const auto& inodes = resp.usage(1);
  EXPECT_EQ(bytes.unit(), v1::VolumeUsage::BYTES);
  EXPECT_EQ(inodes.unit(), v1::VolumeUsage::INODES);
  // Totals are fixed for the filesystem; free space moves with the machine.
  EXPECT_EQ(bytes.total(), static_cast<int64_t>(want.f_blocks * want.f_frsize));
  EXPECT_EQ(inodes.total(), static_cast<int64_t>(want.f_files));
  EXPECT_GT(bytes.available(), 0);
  EXPECT_GT(bytes.used(), 0);
  // The sum may fall short of the total, since blocks a filesystem reserves for root can count as
  // neither available nor used.
  EXPECT_LE(bytes.available() + bytes.used(), bytes.total());
  // The temporary directory has to be on a filesystem that reports inode counts; the directory
  // itself already takes one inode.
  EXPECT_GT(inodes.used(), 0);
  EXPECT_LE(inodes.available() + inodes.used(), inodes.total());

  // This child of the temporary directory is never created, so the lookup fails on a missing path.
  req.set_volume_path((dir_->path() / "absent").string());
  grpc::Status st = client_->node->NodeGetVolumeStats(Context().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(st.error_message().find("no such file or directory"), std::string::npos) << st.error_message();

  req.set_volume_path("");
  st = client_->node->NodeGetVolumeStats(Context().get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The match is exact, including the two spaces before "is".
  EXPECT_EQ(st.error_message(), "NodeGetVolumeStats targetpath  is empty");
}

TEST_F(ServicesE2E, ControllerCallsWithoutAUsableDriverAreInternal) {
  // The element type is spelled out because string literals and nullptr would not deduce to one
  // type. "Zarn" differs only in case from the name "zarn", so the driver lookup has to be
  // case-sensitive.
  for (const char* driver : std::initializer_list<const char*>{"", "Zarn", "no-such-backend", nullptr}) {
    SCOPED_TRACE(driver ? driver : "(absent)");
    v1::CreateVolumeRequest create;
    create.set_name("pvc-1");
    v1::DeleteVolumeRequest del;
    del.set_volume_id("pvc-1");
    v1::ValidateVolumeCapabilitiesRequest validate;
    validate.set_volume_id("pvc-1");
    v1::ControllerExpandVolumeRequest expand;
    expand.set_volume_id("pvc-1");
    // For nullptr the secrets map stays empty, which tests a missing key apart from the empty
    // value; building a std::string from null would be undefined.
    if (driver) {
      (*create.mutable_secrets())["driver"] = driver;
      (*del.mutable_secrets())["driver"] = driver;
      (*validate.mutable_secrets())["driver"] = driver;
      (*expand.mutable_secrets())["driver"] = driver;
    }
    v1::CreateVolumeResponse r1;
    v1::DeleteVolumeResponse r2;
    v1::ValidateVolumeCapabilitiesResponse r3;
    v1::ControllerExpandVolumeResponse r4;
    EXPECT_EQ(client_->controller->CreateVolume(Context().get(), create, &r1).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(client_->controller->DeleteVolume(Context().get(), del, &r2).error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(client_->controller->ValidateVolumeCapabilities(Context().get(), validate, &r3).error_code(),
              grpc::StatusCode::INTERNAL);
    EXPECT_EQ(client_->controller->ControllerExpandVolume(Context().get(), expand, &r4).error_code(),
              grpc::StatusCode::INTERNAL);
  }
}

TEST_F(ServicesE2E, CallsTheDriverDoesNotOfferAreUnimplementedWithAnEmptyMessage) {
  auto& c = *client_->controller;
  // Each call has its own response type, so a lambda hides it and leaves a common signature that
  // one loop can check.
  const std::vector<std::pair<const char*, std::function<grpc::Status()>>> calls = {
      {"ControllerPublishVolume",
       [&] { v1::ControllerPublishVolumeResponse r; return c.ControllerPublishVolume(Context().get(), {}, &r); }},
      {"ControllerUnpublishVolume",
       [&] { v1::ControllerUnpublishVolumeResponse r; return c.ControllerUnpublishVolume(Context().get(), {}, &r); }},
      {"ListVolumes", [&] { v1::ListVolumesResponse r; return c.ListVolumes(Context().get(), {}, &r); }},
      {"GetCapacity", [&] { v1::GetCapacityResponse r; return c.GetCapacity(Context().get(), {}, &r); }},
      {"CreateSnapshot", [&] { v1::CreateSnapshotResponse r; return c.CreateSnapshot(Context().get(), {}, &r); }},
      {"DeleteSnapshot", [&] { v1::DeleteSnapshotResponse r; return c.DeleteSnapshot(Context().get(), {}, &r); }},
      {"ListSnapshots", [&] { v1::ListSnapshotsResponse r; return c.ListSnapshots(Context().get(), {}, &r); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const grpc::Status st = call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "");
  }
}

// At the default verbosity the call log shows only failures.
TEST_F(ServicesE2E, DefaultVerbosityLogsOnlyFailedCalls) {
  // One failing and one successful call are made first, so the log has had a chance to show both
  // kinds.
  v1::ListVolumesResponse r;
  ASSERT_EQ(client_->controller->ListVolumes(Context().get(), {}, &r).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  v1::GetPluginInfoResponse info;
  ASSERT_TRUE(client_->identity->GetPluginInfo(Context().get(), {}, &info).ok());
  // This is the stderr of the whole suite, so the checks below also cover calls made by earlier
  // tests. That is why the failure line is only required to be present, not counted.
  const std::string err = server_->Stderr();
  EXPECT_FALSE(LinesWith(err, "GRPC error: rpc error: code = Unimplemented desc = ").empty()) << err;
  EXPECT_TRUE(LinesWith(err, "GRPC call: ").empty()) << err;
  EXPECT_TRUE(LinesWith(err, "GRPC request: ").empty()) << err;
  EXPECT_TRUE(LinesWith(err, "GRPC response: ").empty()) << err;
}

}  // namespace
}  // namespace lunbridge::e2e
