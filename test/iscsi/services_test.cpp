// The three CSI services served for real on a Unix socket, driven through
// the generated client stubs: answers, codes, the backend dispatch and the
// call log around every method.
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "csi.grpc.pb.h"
#include "pkg/iscsi/driver.h"
#include "pkg/iscsi/server.h"
#include "pkg/platform/log.h"
#include "pkg/plugin/init.h"
#include "test/support/log_capture.h"

namespace lunbridge::iscsi {
namespace {

using grpc::StatusCode;
namespace v1 = csi::v1;

// A backend that records what it was handed and answers what it is told.
// The server's threads write the record and the test reads it, so every
// access holds the lock.
struct FakeBackend : iface::StoragePlugin {
  // Each RPC may run on another server thread, and plugin instances come from a factory the tests
  // keep no handle to, so one record is shared by all instances through the static accessors
  // below.
  struct Calls {
    // Operation names in the order they arrive, under the backend's own names: a
    // ControllerExpandVolume RPC shows up here as "ExpandVolume".
    std::vector<std::string> ops;
    // Describes the latest operation that went through record(), not the whole list. GetISCSIInfo
    // appends to ops but leaves this value as it was.
    bool had_deadline = false;
    grpc::Status answer = grpc::Status::OK;
  };
  // A function-local static is initialised once even when several threads arrive together, so the
  // first caller may be a test or a server thread. Callers of calls() must already hold this
  // mutex.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static Calls& calls() {
    static Calls c;
    return c;
  }
  // Returns a copy, made before the guard releases the lock, so a test can examine it while later
  // calls go on changing the shared record.
  static Calls Recorded() {
    std::lock_guard<std::mutex> lock(mu());
    return calls();
  }
  // Clears the old record and sets the next answer under one lock, so a concurrent call sees
  // either the old state or the new one, never an empty record with the wrong answer. The answer
  // stays in force for all following calls until the next Reset.
  static void Reset(grpc::Status answer = grpc::Status::OK) {
    std::lock_guard<std::mutex> lock(mu());
    calls() = {};
    calls().answer = std::move(answer);
  }
  // Shared tail of the operations that return a grpc::Status: notes the name and whether a
  // deadline came along, then hands back a copy of the configured answer.
  grpc::Status record(const char* op, const platform::CallContext& ctx) {
    std::lock_guard<std::mutex> lock(mu());
    calls().ops.push_back(op);
    calls().had_deadline = ctx.deadline.has_value();
    return calls().answer;
  }
  // Echoes the request name as the volume id before the status is known, so the response is filled
  // in even when the configured answer is an error.
  grpc::Status CreateVolume(const platform::CallContext& ctx, const v1::CreateVolumeRequest& req,
                            v1::CreateVolumeResponse* resp) override {
    resp->mutable_volume()->set_volume_id(req.name());
    return record("CreateVolume", ctx);
  }
  grpc::Status DeleteVolume(const platform::CallContext& ctx, const v1::DeleteVolumeRequest&,
                            v1::DeleteVolumeResponse*) override {
    return record("DeleteVolume", ctx);
  }
  grpc::Status ExpandVolume(const platform::CallContext& ctx, const v1::ControllerExpandVolumeRequest&,
                            v1::ControllerExpandVolumeResponse*) override {
    return record("ExpandVolume", ctx);
  }
  // Does not go through record(): its result is a disk and an error rather than a status. It fails
  // whatever answer Reset was given.
  platform::Result<libs::IscsiDisk> GetISCSIInfo(const platform::CallContext&,
                                                 const v1::NodePublishVolumeRequest&) override {
    std::lock_guard<std::mutex> lock(mu());
    calls().ops.push_back("GetISCSIInfo");
    return {libs::IscsiDisk{}, platform::Error("not here")};
  }
  grpc::Status ValidateVolumeCapabilities(const platform::CallContext& ctx,
                                          const v1::ValidateVolumeCapabilitiesRequest&,
                                          v1::ValidateVolumeCapabilitiesResponse*) override {
    return record("ValidateVolumeCapabilities", ctx);
  }
};

// One server, one channel and one socket directory serve all tests of the suite, which makes the
// state static. What a single test changes, such as verbosity or the backend's record, is put back
// in SetUp.
class ServicesTest : public ::testing::Test {
 protected:
  // Order matters here: the fake is registered before any RPC can ask for it, the services are
  // built on the driver, and the server starts once all three services exist. A failed assertion
  // returns early and leaves channel_ null, which the delete in TearDownTestSuite accepts.
  static void SetUpTestSuite() {
    plugin::InitStoragePlugins();
    plugin::Register("fake", [] { return std::make_unique<FakeBackend>(); });
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lunbridge-services-XXXXXX";
    dir_ = new std::string(mkdtemp(tmpl));
    driver_ = new std::shared_ptr<Driver>(NewDriver("node-7", "unix://" + *dir_ + "/csi.sock", "csi.example.net"));
    // release() gives up the unique_ptr's ownership; from here the raw pointers belong to the
    // fixture and are deleted in TearDownTestSuite.
    ids_ = NewIdentityServer(driver_->get()).release();
    cs_ = NewControllerServer(driver_->get()).release();
    ns_ = NewNodeServer(driver_->get()).release();
    server_ = new nonBlockingGRPCServer();
    server_->Start((*driver_)->endpoint(), ids_, cs_, ns_);
    // Without this wait the first RPC could dial before the socket exists and fail, leaving the
    // channel in reconnect back-off for the tests that follow.
    ASSERT_TRUE(server_->WaitListening(std::chrono::seconds(30)));
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:" + *dir_ + "/csi.sock", grpc::InsecureChannelCredentials()));
  }
  static void TearDownTestSuite() {
    // Teardown runs against the order of construction. The client side goes first, then the server
    // is stopped before the services it was started with are deleted, and the driver follows the
    // services because they were created from its raw pointer.
    delete channel_;
    server_->ForceStop();
    delete server_;
    delete ns_;
    delete cs_;
    delete ids_;
    delete driver_;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    plugin::InitStoragePlugins();
  }
  // Logging settings and the backend record are process-wide, and several tests raise "v".
  // Starting each test from the same state keeps results independent of test order.
  void SetUp() override {
    logging::ResetForTest();
    logging::SetSetting("logtostderr", "true");
    FakeBackend::Reset();
  }

  // A client context with a bound, so that no call can hang a test.
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    // A ClientContext is good for one RPC and can be neither copied nor moved, hence a fresh heap
    // object for each call.
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }
  // Each call makes a new stub, which is cheap because the connection belongs to the shared
  // channel.
  static auto Identity() { return v1::Identity::NewStub(*channel_); }
  static auto Controller() { return v1::Controller::NewStub(*channel_); }
  static auto Node() { return v1::Node::NewStub(*channel_); }

  // These are pointers so that the objects' lifetimes end in TearDownTestSuite, in a chosen order,
  // rather than during static destruction at process exit.
  static inline std::string* dir_;
  static inline std::shared_ptr<Driver>* driver_;
  static inline IdentityServer* ids_;
  static inline ControllerServer* cs_;
  static inline nodeServer* ns_;
  static inline nonBlockingGRPCServer* server_;
  static inline std::shared_ptr<grpc::Channel>* channel_;
};

TEST_F(ServicesTest, EveryMethodIsRegisteredThroughTheCallLog) {
  // The streamed front() is evaluated only when the expectation fails, that is, when the list has
  // at least one entry; on success it is never called on an empty vector.
  for (const auto& s : NewCSIServices(ids_, cs_, ns_)) EXPECT_TRUE(s->Problems().empty()) << s->Problems().front();

  // A method under another's name, or one left out, shows.
  CallLogService wrong(csi::v1::Identity::service_full_name());
  // Three methods, three situations: Probe gets a handler whose message types belong to
  // GetPluginInfo, GetPluginInfo is registered correctly and stays out of the list, and
  // GetPluginCapabilities is not added at all. The comparison also fixes the order of the two
  // reports.
  wrong.Add("Probe", ids_, &IdentityServer::GetPluginInfo);
  wrong.Add("GetPluginInfo", ids_, &IdentityServer::GetPluginInfo);
  EXPECT_EQ(wrong.Problems(), (std::vector<std::string>{
                                  "/csi.v1.Identity/GetPluginCapabilities is not served",
                                  "/csi.v1.Identity/Probe is not a unary method with these message types",
                              }));
}

// Each call with an empty request: its code and message, and the call log's
// method line. Covers every method of the three services.
TEST_F(ServicesTest, EmptyRequests) {
  // The std::function hides the differing request and response types, so that methods of all three
  // services fit into one table.
  struct Case {
    std::string method;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    StatusCode code;
    std::string message;
  };
  auto id = Identity();
  auto ct = Controller();
  auto nd = Node();
// Builds a lambda that sends a default-constructed request and drops the response. CALL(id,
// Probe), for instance, declares a ProbeRequest and a ProbeResponse and returns id->Probe(c, req,
// &resp). The stub is captured by reference, so id, ct and nd must outlive the table.
#define CALL(stub, M)                                    \
  [&](grpc::ClientContext* c) {                          \
    v1::M##Request req;                                  \
    v1::M##Response resp;                                \
    return stub->M(c, req, &resp);                       \
  }
  // The quoted empty string at the start is the request's unset volume id. Unstage, publish and
  // unpublish are expected to refuse it with this same text.
  const std::string kNoVolumeId =
      "volume id \"\" cannot name a file: it must not be empty, \".\" or \"..\", or hold \"/\" or a NUL character";
  // Messages are compared exactly, including the double space in the NodeGetVolumeStats text. An
  // empty request carries no secrets, so the four controller calls that need a backend stop at the
  // missing "driver" key.
  const std::vector<Case> cases = {
      {"/csi.v1.Identity/GetPluginInfo", CALL(id, GetPluginInfo), StatusCode::OK, ""},
      {"/csi.v1.Identity/GetPluginCapabilities", CALL(id, GetPluginCapabilities), StatusCode::OK, ""},
      {"/csi.v1.Identity/Probe", CALL(id, Probe), StatusCode::OK, ""},
      {"/csi.v1.Controller/CreateVolume", CALL(ct, CreateVolume), StatusCode::INTERNAL, "secret \"driver\" is missing"},
      {"/csi.v1.Controller/DeleteVolume", CALL(ct, DeleteVolume), StatusCode::INTERNAL, "secret \"driver\" is missing"},
      {"/csi.v1.Controller/ValidateVolumeCapabilities", CALL(ct, ValidateVolumeCapabilities), StatusCode::INTERNAL,
       "secret \"driver\" is missing"},
      {"/csi.v1.Controller/ControllerExpandVolume", CALL(ct, ControllerExpandVolume), StatusCode::INTERNAL,
       "secret \"driver\" is missing"},
      {"/csi.v1.Controller/ControllerGetCapabilities", CALL(ct, ControllerGetCapabilities), StatusCode::OK, ""},
      {"/csi.v1.Controller/ControllerPublishVolume", CALL(ct, ControllerPublishVolume), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Controller/ControllerUnpublishVolume", CALL(ct, ControllerUnpublishVolume), StatusCode::UNIMPLEMENTED,
       ""},
      {"/csi.v1.Controller/ListVolumes", CALL(ct, ListVolumes), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Controller/GetCapacity", CALL(ct, GetCapacity), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Controller/CreateSnapshot", CALL(ct, CreateSnapshot), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Controller/DeleteSnapshot", CALL(ct, DeleteSnapshot), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Controller/ListSnapshots", CALL(ct, ListSnapshots), StatusCode::UNIMPLEMENTED, ""},
      {"/csi.v1.Node/NodeStageVolume", CALL(nd, NodeStageVolume), StatusCode::OK, ""},
      {"/csi.v1.Node/NodeUnstageVolume", CALL(nd, NodeUnstageVolume), StatusCode::INVALID_ARGUMENT, kNoVolumeId},
      {"/csi.v1.Node/NodePublishVolume", CALL(nd, NodePublishVolume), StatusCode::INVALID_ARGUMENT, kNoVolumeId},
      {"/csi.v1.Node/NodeUnpublishVolume", CALL(nd, NodeUnpublishVolume), StatusCode::INVALID_ARGUMENT, kNoVolumeId},
      {"/csi.v1.Node/NodeGetVolumeStats", CALL(nd, NodeGetVolumeStats), StatusCode::INVALID_ARGUMENT,
       "NodeGetVolumeStats targetpath  is empty"},
      {"/csi.v1.Node/NodeExpandVolume", CALL(nd, NodeExpandVolume), StatusCode::INVALID_ARGUMENT,
       "No volume ID provided"},
      {"/csi.v1.Node/NodeGetCapabilities", CALL(nd, NodeGetCapabilities), StatusCode::OK, ""},
      {"/csi.v1.Node/NodeGetInfo", CALL(nd, NodeGetInfo), StatusCode::OK, ""},
  };
#undef CALL
  // SetFlag returns an error value that converts to false on success. Level 3 is the lowest one
  // tried in CallLogVerbosity that writes the "GRPC call" line counted below.
  ASSERT_FALSE(logging::SetFlag("v", "3"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A capture per iteration keeps the count of one below tied to this call alone.
    testing::LogCapture log;
    auto ctx = Ctx();
    const grpc::Status st = c.call(ctx.get());
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // Requiring exactly one line catches a method that bypasses the call log as well as one that
    // is logged twice.
    EXPECT_EQ(log.Ending("GRPC call: " + c.method).size(), 1u);
    EXPECT_TRUE(FakeBackend::Recorded().ops.empty());
  }
}

TEST_F(ServicesTest, IdentityAnswers) {
  auto id = Identity();
  {
    auto ctx = Ctx();
    v1::GetPluginInfoResponse r;
    ASSERT_TRUE(id->GetPluginInfo(ctx.get(), {}, &r).ok());
    // The name is the third argument given to NewDriver in SetUpTestSuite.
    EXPECT_EQ(r.name(), "csi.example.net");
    EXPECT_EQ(r.vendor_version(), "1.0.0");
    EXPECT_TRUE(r.manifest().empty());
  }
  {
    auto ctx = Ctx();
    v1::GetPluginCapabilitiesResponse r;
    ASSERT_TRUE(id->GetPluginCapabilities(ctx.get(), {}, &r).ok());
    ASSERT_EQ(r.capabilities_size(), 1);
    EXPECT_EQ(r.capabilities(0).service().type(), v1::PluginCapability_Service_Type_CONTROLLER_SERVICE);
  }
  {
    auto ctx = Ctx();
    v1::ProbeResponse r;
    ASSERT_TRUE(id->Probe(ctx.get(), {}, &r).ok());
    // The field is a message, so its absence can be told apart from an explicit false; the service
    // is expected to leave it unset.
    EXPECT_FALSE(r.has_ready());
  }
}

TEST_F(ServicesTest, CapabilitiesAndNodeInfo) {
  {
    auto ctx = Ctx();
    v1::ControllerGetCapabilitiesResponse r;
    ASSERT_TRUE(Controller()->ControllerGetCapabilities(ctx.get(), {}, &r).ok());
    // The size is asserted fatally because the indexed reads after it would be out of range on a
    // shorter list. The order of the entries is part of the expectation.
    ASSERT_EQ(r.capabilities_size(), 2);
    EXPECT_EQ(r.capabilities(0).rpc().type(), v1::ControllerServiceCapability_RPC_Type_CREATE_DELETE_VOLUME);
    EXPECT_EQ(r.capabilities(1).rpc().type(), v1::ControllerServiceCapability_RPC_Type_EXPAND_VOLUME);
  }
  {
    auto ctx = Ctx();
    v1::NodeGetCapabilitiesResponse r;
    ASSERT_TRUE(Node()->NodeGetCapabilities(ctx.get(), {}, &r).ok());
    ASSERT_EQ(r.capabilities_size(), 3);
    EXPECT_EQ(r.capabilities(0).rpc().type(), v1::NodeServiceCapability_RPC_Type_STAGE_UNSTAGE_VOLUME);
    EXPECT_EQ(r.capabilities(1).rpc().type(), v1::NodeServiceCapability_RPC_Type_EXPAND_VOLUME);
    EXPECT_EQ(r.capabilities(2).rpc().type(), v1::NodeServiceCapability_RPC_Type_GET_VOLUME_STATS);
  }
  {
    auto ctx = Ctx();
    v1::NodeGetInfoResponse r;
    ASSERT_TRUE(Node()->NodeGetInfo(ctx.get(), {}, &r).ok());
    EXPECT_EQ(r.node_id(), "node-7");
    EXPECT_EQ(r.max_volumes_per_node(), 0);
    EXPECT_FALSE(r.has_accessible_topology());
  }
}

// The backend is chosen by the exact key; its answer passes unchanged and it
// sees the caller's deadline. Without a usable key nothing reaches it and
// the service itself logs nothing.
TEST_F(ServicesTest, ControllerDispatch) {
  // The optional separates two requests that look alike: nullopt leaves the "driver" key out of
  // the secrets, while "" sends the key with an empty value.
  struct Case {
    const char* name;
    std::optional<std::string> driver;
    bool reaches_backend;
  };
  const Case cases[] = {
      {"registered", "fake", true},
      {"other letter case", "Fake", false},
      {"empty", "", false},
      {"absent", std::nullopt, false},
  };
  auto ct = Controller();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The code differs both from OK and from the INTERNAL expected when no backend is found, so
    // seeing it at the client proves that the backend's own status came through.
    FakeBackend::Reset(grpc::Status(StatusCode::ALREADY_EXISTS, "backend says so"));
    testing::LogCapture log;
    v1::CreateVolumeRequest req;
    req.set_name("pvc-1");
    if (c.driver) (*req.mutable_secrets())["driver"] = *c.driver;
    v1::CreateVolumeResponse resp;
    auto ctx = Ctx();
    const grpc::Status st = ct->CreateVolume(ctx.get(), req, &resp);
    const FakeBackend::Calls got = FakeBackend::Recorded();
    if (c.reaches_backend) {
      EXPECT_EQ(st.error_code(), StatusCode::ALREADY_EXISTS);
      EXPECT_EQ(st.error_message(), "backend says so");
      EXPECT_EQ(got.ops, std::vector<std::string>{"CreateVolume"});
      // The client deadline set in Ctx() travels with the RPC and has to arrive in the backend's
      // CallContext.
      EXPECT_TRUE(got.had_deadline);
    } else {
      EXPECT_EQ(st.error_code(), StatusCode::INTERNAL);
      EXPECT_TRUE(got.ops.empty());
    }
    // The call log's error line, and nothing from the service itself.
    EXPECT_EQ(log.Ending("GRPC error: " + libs::StatusText(st)).size(), 1u);
    // Looks for the service's source file name in each captured line, which would give away a
    // message logged from there whatever its wording.
    for (const auto& l : log.Lines()) EXPECT_EQ(l.text.find(" controllerserver.cpp:"), std::string::npos) << l.text;
  }

  // The other three volume calls reach their backend operation.
  FakeBackend::Reset();
  // Three contexts, since none may be reused for a second RPC.
  auto ctx1 = Ctx(), ctx2 = Ctx(), ctx3 = Ctx();
  v1::DeleteVolumeRequest del;
  (*del.mutable_secrets())["driver"] = "fake";
  v1::DeleteVolumeResponse del_r;
  EXPECT_TRUE(ct->DeleteVolume(ctx1.get(), del, &del_r).ok());
  v1::ValidateVolumeCapabilitiesRequest val;
  (*val.mutable_secrets())["driver"] = "fake";
  v1::ValidateVolumeCapabilitiesResponse val_r;
  EXPECT_TRUE(ct->ValidateVolumeCapabilities(ctx2.get(), val, &val_r).ok());
  v1::ControllerExpandVolumeRequest exp;
  (*exp.mutable_secrets())["driver"] = "fake";
  v1::ControllerExpandVolumeResponse exp_r;
  EXPECT_TRUE(ct->ControllerExpandVolume(ctx3.get(), exp, &exp_r).ok());
  // The calls are synchronous, so the order is fixed, and the Reset above has removed the
  // CreateVolume entry left by the table. That Reset also restored the OK answer which the three
  // expectations rely on.
  EXPECT_EQ(FakeBackend::Recorded().ops,
            (std::vector<std::string>{"DeleteVolume", "ValidateVolumeCapabilities", "ExpandVolume"}));
}

// Which call-log lines each verbosity gives, on a call that succeeds and on
// one that fails.
TEST_F(ServicesTest, CallLogVerbosity) {
  struct Case {
    const char* v;
    bool call, request, response;
  };
  // The response line starts at a lower level than the request line: 3 gives the call, 4 adds the
  // response and 5 adds the request.
  const Case cases[] = {
      {"0", false, false, false}, {"2", false, false, false}, {"3", true, false, false},
      {"4", true, false, true},   {"5", true, true, true},
  };
  auto nd = Node();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    ASSERT_FALSE(logging::SetFlag("v", c.v));
    testing::LogCapture log;
    auto ctx = Ctx();
    v1::NodeGetInfoResponse info;
    ASSERT_TRUE(nd->NodeGetInfo(ctx.get(), {}, &info).ok());
    EXPECT_EQ(log.Contains("GRPC call: /csi.v1.Node/NodeGetInfo"), c.call);
    EXPECT_EQ(log.Contains("GRPC request: {}"), c.request);
    EXPECT_EQ(log.Contains("GRPC response: {\"node_id\":\"node-7\"}"), c.response);
    EXPECT_FALSE(log.Contains("GRPC error"));

    // Drops the lines of the successful call; at levels 4 and 5 its response line would otherwise
    // fail the check at the end of the loop.
    log.Clear();
    auto ctx2 = Ctx();
    v1::ListVolumesResponse lv;
    EXPECT_EQ(Controller()->ListVolumes(ctx2.get(), {}, &lv).error_code(), StatusCode::UNIMPLEMENTED);
    // The status has an empty message, so the line ends right after "desc = ", trailing space
    // included. It is expected at each level in the table, even 0.
    const auto errors = log.Ending("GRPC error: rpc error: code = Unimplemented desc = ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].severity, logging::Severity::kError);
    EXPECT_FALSE(log.Contains("GRPC response"));
  }
}

TEST_F(ServicesTest, RequestLogHidesSecretsAndAcl) {
  // Level 5 is needed for the request line to be written at all; below it the checks for hidden
  // values would have no request text to examine.
  ASSERT_FALSE(logging::SetFlag("v", "5"));
  testing::LogCapture log;
  v1::CreateVolumeRequest req;
  req.set_name("pvc-9");
  (*req.mutable_secrets())["driver"] = "fake";
  (*req.mutable_secrets())["restfulpassword"] = "hunter2-secret";
  (*req.mutable_parameters())["acl"] = "chapuser:chap-secret-1";
  (*req.mutable_parameters())["desc"] = "plain text";
  v1::CreateVolumeResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(Controller()->CreateVolume(ctx.get(), req, &resp).ok());
  // The secrets map is replaced as a whole, so even the driver name disappears, while in the
  // parameters just the value of "acl" is replaced and "desc" stays readable.
  EXPECT_TRUE(log.Contains(
      R"(GRPC request: {"name":"pvc-9","parameters":{"acl":"***stripped***","desc":"plain text"},"secrets":"***stripped***"})"));
  // Goes over all captured lines, not just the request line, so a secret leaking through some
  // other message at this level fails the test too.
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.text.find("hunter2-secret"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("chap-secret-1"), std::string::npos) << l.text;
  }
}

TEST_F(ServicesTest, VolumeStatsOnARealDirectory) {
  auto nd = Node();
  v1::NodeGetVolumeStatsRequest req;
  req.set_volume_path(*dir_);
  v1::NodeGetVolumeStatsResponse resp;
  auto ctx = Ctx();
  ASSERT_TRUE(nd->NodeGetVolumeStats(ctx.get(), req, &resp).ok());
  // Reads the same file system directly for comparison. Only the totals are checked, because free
  // space and free inodes can change between the two readings. The byte total is blocks times
  // block size: 1000 blocks of 4096 bytes would give 4096000.
  const auto [st, err] = platform::Statfs(*dir_);
  ASSERT_FALSE(err);
  ASSERT_EQ(resp.usage_size(), 2);
  EXPECT_EQ(resp.usage(0).unit(), v1::VolumeUsage_Unit_BYTES);
  EXPECT_EQ(resp.usage(0).total(), static_cast<int64_t>(st.Blocks * st.Bsize));
  EXPECT_EQ(resp.usage(1).unit(), v1::VolumeUsage_Unit_INODES);
  EXPECT_EQ(resp.usage(1).total(), static_cast<int64_t>(st.Files));

  // The path lies inside the fixture's directory but is never created, so the lookup fails with
  // the plain system error text, without the path in it.
  req.set_volume_path(*dir_ + "/no-such-dir");
  auto ctx2 = Ctx();
  const grpc::Status missing = nd->NodeGetVolumeStats(ctx2.get(), req, &resp);
  EXPECT_EQ(missing.error_code(), StatusCode::UNKNOWN);
  EXPECT_EQ(missing.error_message(), "no such file or directory");
}

}  // namespace
}  // namespace lunbridge::iscsi
