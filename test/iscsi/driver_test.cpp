// The driver record and the service answers that need no server: start-up
// lines, the Identity failures, the default-answer lines, volume statistics
// arithmetic, and the backend registry's exact keys.
#include "pkg/iscsi/driver.h"

#include <gtest/gtest.h>

#include "pkg/iscsi/controllerserver.h"
#include "pkg/iscsi/identityserver.h"
#include "pkg/iscsi/nodeserver.h"
#include "pkg/iscsi/vesk/vesk.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/log.h"
#include "pkg/plugin/init.h"
#include "test/support/log_capture.h"

namespace lunbridge::iscsi {
namespace {

namespace v1 = csi::v1;
const platform::CallContext kCtx = platform::CallContext::Background();

// Logging settings are global to the process, and one test below changes the verbosity. Resetting
// before each test keeps that from reaching the next; the reset comes first so that it cannot undo
// the setting made after it.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetSetting("logtostderr", "true");
  }
};

TEST_F(DriverTest, NewDriverRecordAndLines) {
  // The capture has to exist before NewDriver, which writes its lines while it builds the record.
  testing::LogCapture log;
  auto d = NewDriver("node-1", "unix:///csi/csi.sock", "csi.example.net");
  EXPECT_EQ(d->name(), "csi.example.net");
  EXPECT_EQ(d->version(), "1.0.0");
  EXPECT_EQ(d->nodeID(), "node-1");
  EXPECT_EQ(d->endpoint(), "unix:///csi/csi.sock");
  ASSERT_EQ(d->cap().size(), 1u);
  EXPECT_EQ(d->cap()[0].mode(), v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
  ASSERT_EQ(d->cscap().size(), 2u);
  EXPECT_EQ(d->cscap()[0].rpc().type(), v1::ControllerServiceCapability_RPC_Type_CREATE_DELETE_VOLUME);
  EXPECT_EQ(d->cscap()[1].rpc().type(), v1::ControllerServiceCapability_RPC_Type_EXPAND_VOLUME);

  // The order matters as well: name and version first, then the access mode, then the controller
  // capabilities in the order they are stored.
  const std::vector<std::string> want = {
      "Driver: csi.example.net version: 1.0.0",
      "Enabling volume access mode: SINGLE_NODE_WRITER",
      "Enabling controller service capability: CREATE_DELETE_VOLUME",
      "Enabling controller service capability: EXPAND_VOLUME",
  };
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Only the text after the header's closing bracket is compared, since the header varies from
    // run to run.
    EXPECT_TRUE(lines[i].text.ends_with("] " + want[i])) << lines[i].text;
    EXPECT_EQ(lines[i].severity, logging::Severity::kInfo);
  }
}

// The names start-up logs are those of the proto, for every value.
TEST(DriverNames, MatchTheProto) {
  // Walking the proto's own descriptors means that a value added there is checked without a change
  // to this test.
  const auto* modes = csi::v1::VolumeCapability_AccessMode_Mode_descriptor();
  for (int i = 0; i < modes->value_count(); ++i) {
    const auto* v = modes->value(i);
    EXPECT_EQ(AccessModeName(static_cast<csi::v1::VolumeCapability_AccessMode_Mode>(v->number())), v->name());
  }
  const auto* types = csi::v1::ControllerServiceCapability_RPC_Type_descriptor();
  for (int i = 0; i < types->value_count(); ++i) {
    const auto* v = types->value(i);
    EXPECT_EQ(ControllerCapabilityName(static_cast<csi::v1::ControllerServiceCapability_RPC_Type>(v->number())),
              v->name());
  }
  // A number the proto does not know is printed in decimal instead of a name.
  EXPECT_EQ(AccessModeName(static_cast<csi::v1::VolumeCapability_AccessMode_Mode>(42)), "42");
}

TEST_F(DriverTest, AccessModesReplaceTheList) {
  Driver d("n", "1.0.0", "id", "ep");
  d.AddVolumeCapabilityAccessModes({v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER});
  // The second call drops the first list. If it appended, there would be three modes and the first
  // would still be the single-node writer.
  const auto out = d.AddVolumeCapabilityAccessModes({v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY,
                                                     v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY});
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(d.cap().size(), 2u);
  EXPECT_EQ(d.cap()[0].mode(), v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY);
}

TEST_F(DriverTest, PluginInfoNeedsNameAndVersion) {
  struct Case {
    const char* name;
    const char* version;
    grpc::StatusCode code;
    const char* message;
  };
  // The name is checked before the version: with both empty, the message speaks of the name.
  const Case cases[] = {
      {"", "1.0.0", grpc::StatusCode::UNAVAILABLE, "Driver name not configured"},
      {"", "", grpc::StatusCode::UNAVAILABLE, "Driver name not configured"},
      {"x", "", grpc::StatusCode::UNAVAILABLE, "Driver is missing version"},
      {"x", "1.0.0", grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.version);
    Driver d(c.name, c.version, "n", "e");
    IdentityServer ids(&d);
    v1::GetPluginInfoResponse resp;
    const grpc::Status st = ids.GetPluginInfo(kCtx, {}, &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

TEST_F(DriverTest, DefaultAnswerLinesAtVerbosityFive) {
  auto d = NewDriver("n", "e", "x");
  // Both servers keep working on the driver owned by d, which is declared before them and so is
  // destroyed after them.
  IdentityServer ids(d.get());
  ControllerServer cs(d.get());
  for (const char* v : {"4", "5"}) {
    SCOPED_TRACE(v);
    // A true result from SetFlag means the flag was refused.
    ASSERT_FALSE(logging::SetFlag("v", v));
    // A new capture for each verbosity, so the counts at 5 do not include lines from the pass at
    // 4.
    testing::LogCapture log;
    v1::GetPluginInfoResponse info;
    v1::GetPluginCapabilitiesResponse caps;
    v1::ProbeResponse probe;
    v1::ControllerGetCapabilitiesResponse ccaps;
    ASSERT_TRUE(ids.GetPluginInfo(kCtx, {}, &info).ok());
    ASSERT_TRUE(ids.GetPluginCapabilities(kCtx, {}, &caps).ok());
    ASSERT_TRUE(ids.Probe(kCtx, {}, &probe).ok());
    ASSERT_TRUE(cs.ControllerGetCapabilities(kCtx, {}, &ccaps).ok());
    const bool on = std::string(v) == "5";
    EXPECT_EQ(log.Ending("] Using default GetPluginInfo").size(), on ? 1u : 0u);
    EXPECT_EQ(log.Ending("] Using default capabilities").size(), on ? 1u : 0u);
    EXPECT_EQ(log.Ending("] Using default ControllerGetCapabilities").size(), on ? 1u : 0u);
    // Four calls but three lines: Probe answers without writing one. At verbosity 4 nothing is
    // logged at all.
    EXPECT_EQ(log.Lines().size(), on ? 3u : 0u);
  }
}

TEST_F(DriverTest, VolumeStatsArithmetic) {
  Driver d("n", "1.0.0", "id", "ep");
  nodeServer ns(&d);
  std::string asked;
  // Replaces the file system query, so the figures are fixed and no real mount is needed. It also
  // records the path it was asked for.
  ns.statfs = [&](const std::string& p) {
    asked = p;
    platform::FsStats st;
    st.Bsize = 4096;
    st.Blocks = 1000;
    st.Bfree = 300;
    st.Bavail = 250;  // blocks kept for the superuser are neither available nor used
    st.Files = 640;
    st.Ffree = 600;
    return platform::Result<platform::FsStats>{st, {}};
  };
  v1::NodeGetVolumeStatsRequest req;
  req.set_volume_id("ignored");
  req.set_volume_path("/var/lib/kubelet/pods/p/volumes/v/mount");
  v1::NodeGetVolumeStatsResponse resp;
  ASSERT_TRUE(ns.NodeGetVolumeStats(kCtx, req, &resp).ok());
  // The query goes by the volume path; the volume id plays no part in it.
  EXPECT_EQ(asked, req.volume_path());
  ASSERT_EQ(resp.usage_size(), 2);
  EXPECT_EQ(resp.usage(0).unit(), v1::VolumeUsage_Unit_BYTES);
  EXPECT_EQ(resp.usage(0).available(), 250 * 4096);
  EXPECT_EQ(resp.usage(0).total(), 1000 * 4096);
  // Used is total minus free, (1000 - 300) * 4096 = 2867200 bytes, while available comes from
  // Bavail, 250 * 4096 = 1024000. The two add up to 950 blocks, not 1000, because of the 50
  // reserved ones.
  EXPECT_EQ(resp.usage(0).used(), 700 * 4096);
  EXPECT_EQ(resp.usage(1).unit(), v1::VolumeUsage_Unit_INODES);
  EXPECT_EQ(resp.usage(1).available(), 600);
  EXPECT_EQ(resp.usage(1).total(), 640);
  // Inodes have no reserved share here: 640 - 600 = 40.
  EXPECT_EQ(resp.usage(1).used(), 40);

  // A failed query becomes status UNKNOWN with the error's text unchanged; the number 13 does not
  // appear in the message.
  ns.statfs = [](const std::string&) {
    return platform::Result<platform::FsStats>{{}, platform::Error("permission denied", platform::Error::Kind::kErrno, 13)};
  };
  const grpc::Status st = ns.NodeGetVolumeStats(kCtx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "permission denied");
}

// A backend that does nothing, there to be constructed and compared by address in the registry
// test. It overrides the plugin's methods so that it can be instantiated.
struct NullBackend : iface::StoragePlugin {
  grpc::Status CreateVolume(const platform::CallContext&, const v1::CreateVolumeRequest&,
                            v1::CreateVolumeResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status DeleteVolume(const platform::CallContext&, const v1::DeleteVolumeRequest&,
                            v1::DeleteVolumeResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status ExpandVolume(const platform::CallContext&, const v1::ControllerExpandVolumeRequest&,
                            v1::ControllerExpandVolumeResponse*) override {
    return grpc::Status::OK;
  }
  platform::Result<libs::IscsiDisk> GetISCSIInfo(const platform::CallContext&,
                                                 const v1::NodePublishVolumeRequest&) override {
    return {};
  }
  grpc::Status ValidateVolumeCapabilities(const platform::CallContext&, const v1::ValidateVolumeCapabilitiesRequest&,
                                          v1::ValidateVolumeCapabilitiesResponse*) override {
    return grpc::Status::OK;
  }
};

TEST(Registry, ExactKeysAndFreshBackends) {
  plugin::InitStoragePlugins();
  std::vector<std::string> keys;
  for (const auto& [key, ctor] : plugin::StoragePluginList()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"vesk", "zarn"}));
  int made = 0;
  // Registering a key that exists replaces its constructor. The lambda refers to the local
  // counter, so it must not stay registered after this test returns; the second InitStoragePlugins
  // call below replaces it.
  plugin::Register("zarn", [&] {
    ++made;
    return std::make_unique<NullBackend>();
  });
  EXPECT_NE(plugin::Lookup("zarn"), nullptr);
  // Keys are compared as they stand: a capital letter or a trailing space is enough to miss.
  EXPECT_EQ(plugin::Lookup("Zarn"), nullptr);
  EXPECT_EQ(plugin::Lookup("zarn "), nullptr);
  EXPECT_EQ(plugin::Lookup(""), nullptr);

  plugin::SecretsMap secrets;
  secrets["driver"] = "zarn";
  auto [a, st_a] = plugin::NewBackendFor(secrets);
  auto [b, st_b] = plugin::NewBackendFor(secrets);
  EXPECT_TRUE(st_a.ok());
  EXPECT_TRUE(st_b.ok());
  // Both backends are alive at this point, so different addresses prove that two objects were
  // made.
  EXPECT_NE(a.get(), b.get());
  // One construction for each NewBackendFor call; the lookups above only found the constructor and
  // did not run it.
  EXPECT_EQ(made, 2);

  secrets["driver"] = "Vesk";
  auto [none, st] = plugin::NewBackendFor(secrets);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The message quotes the name as given, which makes wrong case or stray spaces visible.
  EXPECT_EQ(st.error_message(), "no storage backend named \"Vesk\"");

  // Start-up registration puts the real backend back.
  plugin::InitStoragePlugins();
  ASSERT_NE(plugin::Lookup("zarn"), nullptr);
  // Lookup yields a pointer to the constructor, so it is dereferenced and then called. The new
  // backend lives until the end of the full expression, long enough for the cast to inspect its
  // type.
  EXPECT_NE(dynamic_cast<zarn::ZarnPlugin*>((*plugin::Lookup("zarn"))().get()), nullptr);
  ASSERT_NE(plugin::Lookup("vesk"), nullptr);
  EXPECT_NE(dynamic_cast<vesk::VeskPlugin*>((*plugin::Lookup("vesk"))().get()), nullptr);
  // Building the real backend did not move the counter, so the test's constructor is no longer
  // registered.
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace lunbridge::iscsi
