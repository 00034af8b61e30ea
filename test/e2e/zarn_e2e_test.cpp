// The Zarn controller road through the real binary: a gRPC client sends
// the Controller calls with secrets {"driver": "zarn", ...} that point at a
// Zarn simulator in this process, which the binary reaches over loopback
// HTTP. The simulator's record shows what each call sent. Task polls keep
// the binary's own 2 s rhythm, so tasks here finish within two polls.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test/e2e/harness.h"
#include "test/sim/zarn_sim.h"

namespace lunbridge::e2e {
namespace {

namespace v1 = csi::v1;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Mode = v1::VolumeCapability_AccessMode_Mode;

// Upper bound for waiting until the binary serves and until a line shows up in its log. It is
// longer than the deadlines of the short calls below, so the binary has time to finish its side
// after the client has given up.
constexpr milliseconds kTimeout(30000);
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr const char* kUser = "csi-admin";
constexpr const char* kPool = "pool a&b";  // sent percent-encoded
constexpr const char* kPoolId = "pid-7";
// The request carries the policy name in Base64, and the binary decodes it before the pool and
// policy lookup. SetUp registers the decoded name with the simulator, so the two must change
// together.
constexpr const char* kPolicyB64 = "Z29sZCB0aWVy";  // "gold tier"
constexpr const char* kPolicyId = "pol-3";
constexpr const char* kCreatePath = "/api/luns/kt_create_lun_for_csi";
constexpr const char* kLunPath = "/api/luns/kt_get_lun_info";
constexpr Mode kSNW = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER;

// Gives each test its own simulator, binary and socket directory, so LUNs, task numbers and
// recorded requests start afresh. Members are destroyed in reverse order of declaration: the
// client goes first, then the binary, then the directory with the socket, and the simulator last,
// so the binary never outlives the server it talks to.
class ZarnE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    password_ = "Zarn-Pw-" + std::to_string(::getpid());
    sim_.AddUser(kUser, password_);
    sim_.AddPool(kPool, kPoolId);
    sim_.AddPolicy("gold tier", kPolicyId);
    // A true result means the simulator did not start. The fatal assertion then leaves SetUp with
    // server_ still null.
    ASSERT_FALSE(sim_.Start());
    socket_ = dir_.path() / "csi.sock";
    server_ = std::make_unique<Lunbridge>(Options{
        .args = {"--nodeid=n1", "--endpoint=unix://" + socket_.string(), "--drivername=zarn.e2e.csi", "--v=5"}});
    // The client is built only after the binary serves on the socket. If this fails, gtest skips
    // the test body but still runs TearDown.
    ASSERT_TRUE(server_->WaitServing(socket_, kTimeout)) << server_->Stderr();
    client_ = std::make_unique<Client>(socket_);
  }
  void TearDown() override {
    // SetUp may have stopped before the binary was started, and then there is no output to search.
    if (!server_) return;
    // Nothing the simulator handed out or was given may reach the log.
    const std::string out = server_->Stderr() + server_->Stdout();
    for (const auto& secret : sim::SecretsSeen()) {
      EXPECT_EQ(out.find(secret), std::string::npos) << "a secret in the binary's output";
    }
  }

  // Works for any request type with a secrets map. The request is taken by value and returned with
  // the five keys set, overwriting earlier values, so a test that wants a different secret has to
  // change it after this call, as the "pool-x" case in Failures does.
  template <class Req>
  Req WithSecrets(Req req) {
    auto& s = *req.mutable_secrets();
    s["driver"] = "zarn";
    s["restfulurl"] = sim_.BaseUrl();
    s["restfulusername"] = kUser;
    s["restfulpassword"] = password_;
    s["restfulvolumeid"] = kPool;
    return req;
  }
  // Builds a valid request that tests then bend. The default of 1 GiB is the smallest size the
  // binary accepts: 1073741823 bytes, one less, is refused in Failures.
  v1::CreateVolumeRequest Create(const std::string& name, int64_t bytes = kGiB) {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(bytes);
    (*req.mutable_parameters())["policyId"] = kPolicyB64;
    req.add_volume_capabilities()->mutable_access_mode()->set_mode(kSNW);
    return WithSecrets(req);
  }
  // The status is the one the client sees. Once the deadline passes it is DEADLINE_EXCEEDED
  // whatever the binary answers, so tests of the binary's own answer after that point read its log
  // instead.
  grpc::Status CreateVolume(const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp,
                            seconds deadline = seconds(30)) {
    return client_->controller->CreateVolume(Context(deadline).get(), req, resp);
  }
  // The size is in GiB and may be a fraction: 0.5 is later reported as 536870912 bytes.
  void PutLun(const std::string& name, int64_t tid, double size, const std::string& status) {
    sim_.PutLun(sim::SimLun::Of(kPoolId, name, tid, size, status));
  }
  // Copies into an ordered map so that whole maps can be compared and printed; protobuf maps have
  // no defined iteration order.
  static std::map<std::string, std::string> Map(const google::protobuf::Map<std::string, std::string>& m) {
    return {m.begin(), m.end()};
  }
  // Counts by prefix, not by whole path: "/api/kt_tasks/" covers all tasks, while
  // "/api/kt_tasks/1" would also count a task 10. The test that uses the latter creates one task.
  size_t RequestsUnder(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.path.starts_with(prefix);
    return n;
  }

  sim::ZarnSim sim_;
  std::string password_;
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Lunbridge> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(ZarnE2E, NewLunWaitsForItsTask) {
  // The task ends on its second poll, which is why the expected paths below list the task request
  // twice.
  sim_.SetTaskPlan({2, "success"});  // one 2 s pause
  auto req = Create("pvc-new", 1610612736);  // 1.5 GiB
  auto& p = *req.mutable_parameters();
  p["desc"] = "orders db";
  // The empty entry between the two commas is kept and sent as an empty string in acl_ip.
  p["acl"] = "iqn.node-a,,iqn.node-b";
  // Parameters are strings, but the body below carries this one as the number 3 under "type".
  p["serverType"] = "3";
  // A multi-writer mode next to the single-writer one does not make CreateVolume refuse the
  // request, unlike a second mode in ValidateVolumeCapabilities.
  req.add_volume_capabilities()->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_MULTI_WRITER);
  v1::CreateVolumeResponse resp;
  const grpc::Status st = CreateVolume(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << server_->Stderr();

  EXPECT_EQ(resp.volume().volume_id(), "pvc-new");
  // Sizes are rounded up to whole GiB, and the answer reports what was made, not what was asked:
  // 1.5 GiB becomes 2 GiB.
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  // The volume context is the request's parameters with the Base64 policy name replaced by the
  // policy's id. Comparing whole maps also shows that a new LUN adds no further key, such as the
  // "lun" of an adopted one.
  auto want = Map(req.parameters());
  want["policyId"] = kPolicyId;
  EXPECT_EQ(Map(resp.volume().volume_context()), want);

  // What went over the wire, in order.
  std::vector<std::string> paths;
  for (const auto& r : sim_.Requests()) paths.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  const std::vector<std::string> wantPaths = {
      "GET /login",
      "POST /token",
      "GET /api/pools/kt_get_pool_and_policy_id?policy_name=gold%20tier&pool_name=pool%20a%26b",
      "GET /api/luns/kt_get_lun_info?lun_name=pvc-new&pool_id=pid-7",
      "POST /api/luns/kt_create_lun_for_csi",
      "GET /api/kt_tasks/1",
      "GET /api/kt_tasks/1",
  };
  EXPECT_EQ(paths, wantPaths);
  // Compared as text, so the order of the keys counts too. The description gets the prefix
  // "csi_auto_", and vol_name holds the pool's id, not its name.
  EXPECT_EQ(sim_.Requests(kCreatePath).at(0).body,
            R"({"name":"pvc-new","desc":"csi_auto_orders db","size":2,"type":3,"preallocate":0,)"
            R"("acl_ip":["iqn.node-a","","iqn.node-b"],"policy_id":"pol-3","vol_name":"pid-7","cluster":1})");
  const auto lun = sim_.GetLun(kPoolId, "pvc-new");
  ASSERT_TRUE(lun);
  EXPECT_EQ(lun->status, "available");
  EXPECT_EQ(lun->size, 2);
  // The session went into the token cache inside the private root only.
  if (server_->in_private_root()) EXPECT_TRUE(std::filesystem::exists(server_->TokenCaches() / "zarn/qv-sdk.json"));
}

TEST_F(ZarnE2E, ExistingLuns) {
  PutLun("pvc-adopt", 12, 0.5, "available");
  PutLun("pvc-failed", 13, 1, "create_fail");
  PutLun("pvc-busy", 14, 1, "deleting");

  v1::CreateVolumeResponse resp;
  // Adopted whatever the request's size, also with a snapshot source.
  auto adopt = Create("pvc-adopt", 10 * kGiB);
  adopt.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("snap-1");
  ASSERT_TRUE(CreateVolume(adopt, &resp).ok());
  EXPECT_EQ(resp.volume().volume_id(), "pvc-adopt");
  // This is the LUN's own size, 0.5 * 1073741824, not the 10 GiB of the request.
  EXPECT_EQ(resp.volume().capacity_bytes(), 536870912);
  // An adopted LUN's context also holds its number on the storage system. The LUN made again below
  // has no such key, which tells the two paths apart.
  EXPECT_EQ(resp.volume().volume_context().at("lun"), "12");
  EXPECT_EQ(resp.volume().volume_context().at("policyId"), kPolicyId);
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 0u);

  // "create_fail": made again under the same name.
  resp.Clear();
  ASSERT_TRUE(CreateVolume(Create("pvc-failed"), &resp).ok());
  EXPECT_EQ(resp.volume().capacity_bytes(), kGiB);
  EXPECT_EQ(resp.volume().volume_context().count("lun"), 0u);
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 1u);
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-failed")->status, "available");

  // Any other status fails and creates nothing.
  const grpc::Status st = CreateVolume(Create("pvc-busy"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "create volume failed");
  // The count covers the whole test, so it is still the one create sent for pvc-failed.
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 1u);
}

// Runs one table of requests through CreateVolume and checks status, message and how far each got
// on the storage side. Three rows of the table, despite the test's name, expect or border on
// success, to pin down where a limit or a tolerated error lies.
TEST_F(ZarnE2E, Failures) {
  struct Case {
    std::string name;
    // Runs after the request is complete and the simulator is reset, so it can overwrite a
    // parameter or secret or plant a fault for its own case.
    std::function<void(v1::CreateVolumeRequest&, sim::ZarnSim&)> arrange;
    grpc::StatusCode code;
    std::string message;
    // False means the request is refused before the storage system is contacted at all, not even
    // for a login.
    bool anyRequest;
    bool createSent;
  };
  // One over the limit. The check applies to the parameter as given, without the "csi_auto_"
  // prefix added later: the message speaks of 211, not 220.
  const std::string desc211(211, 'd');
  std::string desc210;
  // Three bytes per character. If bytes were counted, 630 would exceed 210 and this description
  // would be refused; the case below expects it to pass.
  for (int i = 0; i < 210; ++i) desc210 += "\xE6\xB0\xB4";  // 630 bytes, 210 code points
  // Pool and policy are resolved by one lookup, so an unknown policy is reported with the pool's
  // name. A failed LUN lookup does not stop the create. The "policyId not Base64" value has six
  // characters and no padding, which is enough to be refused.
  const Case cases[] = {
      {"task failure", [](auto&, auto& s) { s.SetTaskPlan({1, "failure"}); }, grpc::StatusCode::INTERNAL, "failure",
       true, true},
      {"storage volume lookup fails", [](auto& r, auto&) { (*r.mutable_secrets())["restfulvolumeid"] = "pool-x"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: pool-x", true, false},
      {"LUN lookup fails: created all the same",
       [](auto&, auto& s) { s.SetFault("GET", kLunPath, sim::Fault{500, "down"}); }, grpc::StatusCode::OK, "", true,
       true},
      {"policyId not Base64", [](auto& r, auto&) { (*r.mutable_parameters())["policyId"] = "Z29sZA"; },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid paraemeters policyId", true, false},
      {"unknown policy", [](auto& r, auto&) { (*r.mutable_parameters())["policyId"] = "c2lsdmVy"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: pool a&b", true, false},
      {"211 code points of desc", [&](auto& r, auto&) { (*r.mutable_parameters())["desc"] = desc211; },
       grpc::StatusCode::INVALID_ARGUMENT, "the size 211 of desc " + desc211 + " exceeds 210", false, false},
      {"210 code points in 630 bytes", [&](auto& r, auto&) { (*r.mutable_parameters())["desc"] = desc210; },
       grpc::StatusCode::OK, "", true, true},
      {"content source of no known kind", [](auto& r, auto&) { r.mutable_volume_content_source(); },
       grpc::StatusCode::INVALID_ARGUMENT, "volume content source names neither a snapshot nor a volume", true,
       false},
      {"volume source", [](auto& r, auto&) { r.mutable_volume_content_source()->mutable_volume()->set_volume_id("v"); },
       grpc::StatusCode::UNIMPLEMENTED, "", true, false},
      {"just under 1 GiB", [](auto& r, auto&) { r.mutable_capacity_range()->set_required_bytes(1073741823); },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid requiredSizeBytes", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulator is shared by all cases. A fault or a task plan left from one would change the
    // next, and old requests would spoil the counts below.
    sim_.ClearFaults();
    sim_.ClearRequests();
    sim_.SetTaskPlan({1, "success"});
    // A new name for each case, pvc-f0, pvc-f1 and so on, so that a LUN made by an earlier case is
    // not found and adopted.
    auto req = Create("pvc-f" + std::to_string(n++));
    c.arrange(req, sim_);
    v1::CreateVolumeResponse resp;
    const grpc::Status st = CreateVolume(req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(!sim_.Requests().empty(), c.anyRequest);
    EXPECT_EQ(sim_.Requests(kCreatePath).size(), c.createSent ? 1u : 0u);
    if (c.code == grpc::StatusCode::OK) EXPECT_EQ(resp.volume().volume_id(), req.name());
  }
}

// The provisioning sidecar gives up after its deadline and retries with the
// same name: the task keeps running on the storage system, the retry does
// not create a second LUN, and once the task is done the retry adopts it.
TEST_F(ZarnE2E, RetryAfterTheDeadlineAdoptsTheOneLun) {
  // At one poll every 2 s, a thousand polls take over half an hour, so within this test the task
  // ends only through FinishTask.
  sim_.SetTaskPlan({1000, "success"});
  const auto req = Create("pvc-slow", 3 * kGiB);
  v1::CreateVolumeResponse resp;
  grpc::Status st = CreateVolume(req, &resp, seconds(10));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The binary's side of the call has ended too.
  ASSERT_TRUE(Eventually(
      [&] {
        return !LinesWith(server_->Stderr(), "desc = task 1 of volume pvc-slow still running when the call ended").empty();
      },
      kTimeout))
      << server_->Stderr();
  // Taken only after the log shows that the binary's wait has ended. Counted earlier, the number
  // could still grow and the comparison at the end would fail.
  const size_t polls = RequestsUnder("/api/kt_tasks/1");
  EXPECT_GE(polls, 2u);

  // The retry finds the LUN in status "creating". That is neither "available" nor "create_fail",
  // so it fails without sending another create.
  st = CreateVolume(req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "create volume failed");

  // The storage system finishes the task on its own.
  const auto made = sim_.GetLun(kPoolId, "pvc-slow");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, "creating");
  sim_.FinishTask("1");

  ASSERT_TRUE(CreateVolume(req, &resp).ok());
  EXPECT_EQ(resp.volume().volume_id(), "pvc-slow");
  EXPECT_EQ(resp.volume().capacity_bytes(), 3 * kGiB);
  // The adopted LUN is the one the first call made: the number matches the one read while it was
  // still being created.
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(made->tid));
  // Three calls with the same request, one create.
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 1u);
  EXPECT_EQ(sim_.Luns().size(), 1u);
  EXPECT_EQ(RequestsUnder("/api/kt_tasks/1"), polls) << "nobody polls the old task again";
}

// A storage system that holds its answer past the caller's deadline: the
// binary's own call ends then too, and sends nothing more. Before, every
// request ran to its own 60 s limit and the create POST came minutes after
// the caller had given up.
TEST_F(ZarnE2E, HeldRequestEndsWithTheCall) {
  // The answer is held for five minutes, longer than the 3 s deadline and the 30 s wait for the
  // log line, so that line can only come from the end of the call.
  sim_.SetFault("POST", "/token", sim::Fault{0, std::nullopt, std::chrono::minutes(5)});
  v1::CreateVolumeResponse resp;
  const grpc::Status st = CreateVolume(Create("pvc-held"), &resp, seconds(3));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ASSERT_TRUE(Eventually([&] { return !LinesWith(server_->Stderr(), "desc = get token failed").empty(); }, kTimeout))
      << server_->Stderr();
  EXPECT_FALSE(LinesWith(server_->Stderr(), "context deadline exceeded").empty()) << server_->Stderr();
  std::vector<std::string> paths;
  for (const auto& r : sim_.Requests()) paths.push_back(r.method + " " + r.path);
  // The list stops at the token request: no pool lookup and no create follow once the call has
  // ended.
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /login", "POST /token"}));
}

// A storage error body of 1 MiB reaches the caller's status and the log cut
// to a few KB; whole, the status could not be delivered at all.
TEST_F(ZarnE2E, LongErrorBodyIsCut) {
  PutLun("pvc-long", 9, 1, "available");
  // The JSON around the text adds 26 bytes to the 1048576, so the message below reports 1048602
  // bytes in all.
  const std::string body = R"({"success":0,"message":")" + std::string(1 << 20, 'z') + R"("})";
  sim_.SetFault("POST", "/api/luns/kt_delete_lun_for_csi", sim::Fault{0, body});
  v1::DeleteVolumeRequest req;
  req.set_volume_id("pvc-long");
  v1::DeleteVolumeResponse resp;
  const grpc::Status st = client_->controller->DeleteVolume(Context(seconds(30)).get(), WithSecrets(req), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  // The first 4096 bytes are kept, that is 24 bytes of JSON and 4072 of the text, followed by a
  // note with the full length.
  EXPECT_EQ(st.error_message(), "Exceed retry times: post response " + body.substr(0, 4096) + "...[cut, " +
                                    std::to_string(body.size()) + " bytes in all] has error, errno:0");
  // The bound leaves room for the kept 4096 bytes and the text around them, but not for the whole
  // body.
  for (const std::string& line : LinesWith(server_->Stderr(), "zzzz")) EXPECT_LT(line.size(), 10000u);
  EXPECT_FALSE(LinesWith(server_->Stderr(), "DeleteVolume: delete lun failed:post response").empty());
}

TEST_F(ZarnE2E, Expand) {
  PutLun("pvc-grow", 5, 1, "available");
  // A limit of 0 means no upper limit, as the first call shows.
  auto expand = [&](int64_t required, int64_t limit, v1::ControllerExpandVolumeResponse* resp,
                    seconds deadline = seconds(30)) {
    v1::ControllerExpandVolumeRequest req;
    req.set_volume_id("pvc-grow");
    req.mutable_capacity_range()->set_required_bytes(required);
    req.mutable_capacity_range()->set_limit_bytes(limit);
    return client_->controller->ControllerExpandVolume(Context(deadline).get(), WithSecrets(req), resp);
  };
  v1::ControllerExpandVolumeResponse resp;
  ASSERT_TRUE(expand(1610612736, 0, &resp).ok());
  EXPECT_EQ(resp.capacity_bytes(), 2 * kGiB);
  EXPECT_TRUE(resp.node_expansion_required());
  // expand_size is the new total size in whole GiB, not the growth: the LUN goes from 1 to 2, and
  // 1.5 GiB is rounded up.
  EXPECT_EQ(sim_.Requests("/api/luns/kt_expand_lun_for_csi").at(0).body, R"({"lun_name":"pvc-grow","expand_size":2})");
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-grow")->size, 2);

  // A limit of 1 GiB below the required 2 GiB is refused before an expand is sent, so it uses up
  // no task number.
  grpc::Status st = expand(2147483648, 1073741824, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "Invalid requiredBytes 2147483648 or small maxSize 1073741824");

  sim_.SetTaskPlan({1, "failure"});
  st = expand(4 * kGiB, 0, &resp);
  // A failed task is answered with InvalidArgument, and the inner Internal error survives only in
  // the message. "Progress 2" names the second task of this test.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(),
            "Expand pvc-grow to 4294967296 failed, err rpc error: code = Internal desc = Progress 2 progress failure");
  // The first and the third call; the refused one in between sent nothing.
  EXPECT_EQ(sim_.Requests("/api/luns/kt_expand_lun_for_csi").size(), 2u);

  // A task that outlasts the call: the wait's end is answered InvalidArgument
  // too (the caller, past its deadline, has given up with its own code).
  sim_.SetTaskPlan({1000, "success"});
  st = expand(6 * kGiB, 0, &resp, seconds(3));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  const std::string answer =
      "GRPC error: rpc error: code = InvalidArgument desc = Expand pvc-grow to 6442450944 failed, err rpc error: "
      "code = DeadlineExceeded desc = task 3 still running when the call ended";
  // The client has only its own deadline code, so the binary's answer is read from its log. It
  // names task 3, the third expand that was sent.
  EXPECT_TRUE(Eventually([&] { return !LinesWith(server_->Stderr(), answer).empty(); }, kTimeout))
      << server_->Stderr();
}

TEST_F(ZarnE2E, Validate) {
  auto validate = [&](std::vector<Mode> modes, v1::ValidateVolumeCapabilitiesResponse* resp) {
    v1::ValidateVolumeCapabilitiesRequest req;
    req.set_volume_id("pvc-v");
    for (Mode m : modes) req.add_volume_capabilities()->mutable_access_mode()->set_mode(m);
    return client_->controller->ValidateVolumeCapabilities(Context().get(), WithSecrets(req), resp);
  };
  v1::ValidateVolumeCapabilitiesResponse resp;
  // One mode other than single-node writer is enough to refuse the whole list, even after a valid
  // one.
  grpc::Status st = validate({kSNW, v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "access mode not WriteReadOnce");

  ASSERT_TRUE(validate({kSNW}, &resp).ok());
  ASSERT_EQ(resp.confirmed().volume_capabilities_size(), 1);
  EXPECT_EQ(resp.confirmed().volume_capabilities(0).access_mode().mode(), kSNW);
  // The answer depends on the modes alone: pvc-v does not exist in the simulator and is confirmed
  // without a lookup.
  EXPECT_EQ(RequestsUnder(kLunPath), 0u);
}

TEST_F(ZarnE2E, Delete) {
  PutLun("pvc-del", 8, 1, "available");
  sim_.SetTaskPlan({2, "success"});
  // Sends a fresh request each time, so the second delete of the same id repeats the first
  // exactly.
  auto del = [&](const std::string& id) {
    v1::DeleteVolumeRequest req;
    req.set_volume_id(id);
    v1::DeleteVolumeResponse resp;
    return client_->controller->DeleteVolume(Context(seconds(30)).get(), WithSecrets(req), &resp);
  };
  ASSERT_TRUE(del("pvc-del").ok());
  // The call returns only after the task has succeeded, so the LUN is already gone here.
  EXPECT_FALSE(sim_.GetLun(kPoolId, "pvc-del"));
  EXPECT_EQ(sim_.Requests("/api/luns/kt_delete_lun_for_csi").at(0).body, R"({"lun_name":"pvc-del","pool_id":"pid-7"})");
  EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 2u);

  // Gone already: the storage system answers an empty task id, and nothing
  // is polled.
  sim_.ClearRequests();
  ASSERT_TRUE(del("pvc-del").ok());
  // The delete is still sent for a missing LUN; it is the storage system's answer that turns the
  // call into a success.
  EXPECT_EQ(sim_.Requests("/api/luns/kt_delete_lun_for_csi").size(), 1u);
  EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 0u);
  EXPECT_FALSE(LinesWith(server_->Stderr(), "volume is not exist, delete volume success").empty());
}

}  // namespace
}  // namespace lunbridge::e2e
