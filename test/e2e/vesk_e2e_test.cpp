// The Vesk road through the real binary: a gRPC client sends the Controller
// calls, and NodePublishVolume, with secrets {"driver": "vesk", ...} that
// point at a Vesk simulator in this process, which the binary reaches over
// HTTPS. The binary checks the simulator's certificate against the host's
// trusted authorities: in its private root, /etc holds a CA bundle that
// also trusts the simulator's CA. The simulator's record shows what each
// call sent; task polls keep the binary's own 2 s rhythm.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "test/e2e/harness.h"
#include "test/sim/vesk_sim.h"
#include "test/sim/zarn_sim.h"
#include "test/support/fake_host.h"

namespace lunbridge::e2e {
namespace {

namespace v1 = csi::v1;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Mode = v1::VolumeCapability_AccessMode_Mode;
using testing::Argv;

constexpr milliseconds kTimeout(30000);
constexpr int64_t kGiB = int64_t{1} << 30;
constexpr const char* kUser = "vesk-csi";
constexpr const char* kVolume = "vol a&b";  // sent percent-encoded
constexpr const char* kVolumeId = "vid-7";
constexpr const char* kPolicyB64 = "Z29sZCB0aWVy";  // "gold tier"
constexpr const char* kPolicyId = "pid-3";
constexpr const char* kTarget = "/open/api/v1/storage/kt/iscsi/target";
constexpr const char* kFindTarget = "/open/api/v1/storage/kt/iscsi/findtarget";
constexpr Mode kSNW = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER;

// The simulator, its user and the secrets that point at it; the CHAP
// password and the access-list text join the run's secret scan.
struct VeskStorage {
  VeskStorage() : sim(sim::VeskSim::Options{true, 2048}) {
    password = "Vesk-Pw-" + std::to_string(::getpid());
    chapPassword = "Vesk-Chap-" + std::to_string(::getpid());
    sim::AddSecret(chapPassword);
    sim.AddUser(kUser, password);
    sim.AddVolume(kVolume, kVolumeId);
    sim.AddPolicy("gold tier", kPolicyId);
  }
  template <class Map>
  void Fill(Map* s) const {
    (*s)["driver"] = "vesk";
    (*s)["restfulurl"] = sim.BaseUrl();
    (*s)["restfulusername"] = kUser;
    (*s)["restfulpassword"] = password;
    (*s)["restfulvolumeid"] = kVolume;
    (*s)["chapusername"] = "chap-user";
    (*s)["chappassword"] = chapPassword;
  }
  void PutLun(const std::string& name, int64_t tid, int64_t sizeGiB) {
    sim.PutLun(sim::VeskLun::Of(kVolumeId, name, tid, sizeGiB));
  }
  size_t Calls(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const auto& r : sim.Requests(path)) n += r.method == method;
    return n;
  }
  size_t Polls() const {
    size_t n = 0;
    for (const auto& r : sim.Requests()) n += r.path.starts_with("/open/api/v1/logs/");
    return n;
  }

  sim::VeskSim sim;
  std::string password, chapPassword;
};

// Nothing a simulator handed out or was given may reach the binary's output.
void ExpectNoSecrets(const Lunbridge& server) {
  const std::string out = server.Stderr() + server.Stdout();
  for (const auto& secret : sim::SecretsSeen()) {
    EXPECT_EQ(out.find(secret), std::string::npos) << "a secret in the binary's output";
  }
}

class VeskE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUNBRIDGE_NEED_PRIVATE_ROOT("the CA bundle needs the private root");
    ASSERT_FALSE(vesk_.sim.Start());
    socket_ = dir_.path() / "csi.sock";
    server_ = std::make_unique<Lunbridge>(
        Options{.args = {"--nodeid=n1", "--endpoint=unix://" + socket_.string(), "--drivername=vesk.e2e.csi", "--v=5"},
                .etc = TrustingCa(vesk_.sim.CaFile())});
    ASSERT_TRUE(server_->WaitServing(socket_, kTimeout)) << server_->Stderr();
    client_ = std::make_unique<Client>(socket_);
  }
  void TearDown() override {
    if (server_) ExpectNoSecrets(*server_);
  }

  v1::CreateVolumeRequest Create(const std::string& name, int64_t bytes = kGiB) {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(bytes);
    auto& p = *req.mutable_parameters();
    p["policyId"] = kPolicyB64;
    p["acl"] = json::array({{{"acl_ip", "10.1.0.1"},
                             {"acl_iqn", "iqn.node-a"},
                             {"chap_user", "chap-user"},
                             {"password", vesk_.chapPassword}}})
                   .dump();
    p["aclType"] = "1";
    p["prealloc"] = "0";
    p["cluster"] = "1";
    req.add_volume_capabilities()->mutable_access_mode()->set_mode(kSNW);
    vesk_.Fill(req.mutable_secrets());
    return req;
  }
  grpc::Status CreateVolume(const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp,
                            seconds deadline = seconds(30)) {
    return client_->controller->CreateVolume(Context(deadline).get(), req, resp);
  }
  grpc::Status DeleteVolume(const std::string& id) {
    v1::DeleteVolumeRequest req;
    req.set_volume_id(id);
    vesk_.Fill(req.mutable_secrets());
    v1::DeleteVolumeResponse resp;
    return client_->controller->DeleteVolume(Context(seconds(30)).get(), req, &resp);
  }
  grpc::Status Validate(const std::string& id, const std::vector<Mode>& modes,
                        v1::ValidateVolumeCapabilitiesResponse* resp) {
    v1::ValidateVolumeCapabilitiesRequest req;
    req.set_volume_id(id);
    for (Mode m : modes) req.add_volume_capabilities()->mutable_access_mode()->set_mode(m);
    vesk_.Fill(req.mutable_secrets());
    return client_->controller->ValidateVolumeCapabilities(Context().get(), req, resp);
  }

  VeskStorage vesk_;
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Lunbridge> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(VeskE2E, CreateNewAdoptedAndTooLarge) {
  sim::VeskTaskPlan plan;
  plan.pollsBeforeDone = 2;  // one 2 s pause
  vesk_.sim.SetTaskPlan(plan);
  v1::CreateVolumeResponse resp;
  const auto req = Create("pvc-new", 1610612736);  // 1.5 GiB
  const grpc::Status st = CreateVolume(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << server_->Stderr();
  EXPECT_EQ(resp.volume().volume_id(), "pvc-new");
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB) << "the LUN's own size";
  EXPECT_EQ(resp.volume().volume_context().at("policyId"), kPolicyId);
  EXPECT_EQ(resp.volume().volume_context().count("lun"), 0u);

  std::vector<std::string> calls;
  for (const auto& r : vesk_.sim.Requests())
    calls.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "GET /open/api/v1/auth/publickey",
                       "GET /open/api/v1/auth/rand",
                       "POST /open/api/v1/auth/login",
                       "GET /open/api/v1/storage/kt/policy/volumepolicy?policyName=gold%20tier&volumeName=vol%20a%26b",
                       "GET /open/api/v1/storage/kt/iscsi/target?name=pvc-new&volumeID=vid-7",
                       "POST /open/api/v1/storage/kt/iscsi/target",
                       "GET /open/api/v1/logs/1",
                       "GET /open/api/v1/logs/1",
                   }));
  EXPECT_EQ(vesk_.sim.LoginPasswords(), std::vector<std::string>{vesk_.password});
  const auto lun = vesk_.sim.GetLun(kVolumeId, "pvc-new");
  ASSERT_TRUE(lun);
  EXPECT_EQ(lun->size, 2) << "whole GiB, rounded up";
  EXPECT_EQ(lun->acl, "acl_ip=10.1.0.1,acl_iqn=iqn.node-a,chap_user=chap-user,password=" + vesk_.chapPassword);
  EXPECT_EQ(lun->isClientsAccess, 1);
  // The session went into the token cache inside the private root only,
  // under a key that is not the bare user name.
  const auto cache = json::parse(ReadFile(server_->TokenCaches() / "vesk/qv-sdk.json"));
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.begin().key().rfind(std::string(kUser) + "#", 0), 0u);
  EXPECT_EQ(cache.begin().value(), vesk_.sim.Tokens().at(0));

  // A retry of the same request adopts the LUN its first try made.
  resp.Clear();
  ASSERT_TRUE(CreateVolume(req, &resp).ok());
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(lun->tid));

  // A LUN of the name that is not larger than asked is adopted with its own size.
  vesk_.PutLun("pvc-old", 21, 10);
  resp.Clear();
  ASSERT_TRUE(CreateVolume(Create("pvc-old", 12 * kGiB), &resp).ok());
  EXPECT_EQ(resp.volume().volume_id(), "pvc-old");
  EXPECT_EQ(resp.volume().capacity_bytes(), 10 * kGiB);
  EXPECT_EQ(resp.volume().volume_context().at("lun"), "21");
  // A larger one is refused.
  const grpc::Status large = CreateVolume(Create("pvc-old", 9 * kGiB), &resp);
  EXPECT_EQ(large.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(large.error_message(), "required size has error");
  EXPECT_EQ(vesk_.Calls("POST", kTarget), 1u);
  EXPECT_EQ(vesk_.sim.Logins(), 1) << "the cached session served the later calls";
}

TEST_F(VeskE2E, TaskFailsOrOutlastsThePolls) {
  sim::VeskTaskPlan failing;
  failing.pollsBeforeDone = 1;
  failing.result = -1;
  failing.message = "no space left in the storage volume";
  vesk_.sim.SetTaskPlan(failing);
  v1::CreateVolumeResponse resp;
  grpc::Status st = CreateVolume(Create("pvc-fail"), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "no space left in the storage volume");

  // Still running after the fifth poll: five polls and five 2 s pauses.
  sim::VeskTaskPlan slow;
  slow.pollsBeforeDone = 1000;
  vesk_.sim.SetTaskPlan(slow);
  vesk_.sim.ClearRequests();
  const auto req = Create("pvc-slow", 3 * kGiB);
  const auto start = std::chrono::steady_clock::now();
  st = CreateVolume(req, &resp, seconds(60));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "create volume pvc-slow timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(10));
  EXPECT_EQ(vesk_.Polls(), 5u);
  EXPECT_EQ(LinesWith(server_->Stderr(), "] Create volume timeout, volume name: pvc-slow").size(), 1u);

  // The task goes on; once the storage system has made the LUN, the
  // sidecar's retry adopts it and nothing is created twice.
  vesk_.sim.FinishTask("2");
  resp.Clear();
  ASSERT_TRUE(CreateVolume(req, &resp).ok());
  EXPECT_EQ(resp.volume().capacity_bytes(), 3 * kGiB);
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(vesk_.sim.GetLun(kVolumeId, "pvc-slow")->tid));
  EXPECT_EQ(vesk_.Calls("POST", kTarget), 1u);
}

TEST_F(VeskE2E, DeleteByErrno) {
  vesk_.PutLun("pvc-del", 8, 1);
  ASSERT_TRUE(DeleteVolume("pvc-del").ok());
  EXPECT_FALSE(vesk_.sim.GetLun(kVolumeId, "pvc-del"));
  const auto sent = vesk_.sim.Requests(kTarget);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].body, R"({"name":"pvc-del","volumeID":"vid-7"})");

  // Gone ("errno" 5): success, and no DELETE.
  ASSERT_TRUE(DeleteVolume("pvc-del").ok());
  EXPECT_EQ(vesk_.Calls("DELETE", kTarget), 1u);
  EXPECT_EQ(LinesWith(server_->Stderr(), "] volume not exists, not need to delete").size(), 1u);

  // Any other "errno": Internal with that text, and no DELETE.
  vesk_.sim.SetFault("GET", kFindTarget, {200, R"({"code":0,"data":{"errno":"9"}})"});
  const grpc::Status st = DeleteVolume("pvc-del");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "9");
  EXPECT_EQ(vesk_.Calls("DELETE", kTarget), 1u);
}

TEST_F(VeskE2E, ValidateAndExpand) {
  vesk_.PutLun("pvc-v", 4, 2);
  v1::ValidateVolumeCapabilitiesResponse resp;
  ASSERT_TRUE(Validate("pvc-v", {kSNW}, &resp).ok());
  ASSERT_EQ(resp.confirmed().volume_capabilities_size(), 1);
  grpc::Status st = Validate("pvc-v", {kSNW, v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "access mode not WriteReadOnce");
  st = Validate("pvc-absent", {kSNW}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "get iscsi info failed");

  v1::ControllerExpandVolumeRequest req;
  req.set_volume_id("pvc-v");
  req.mutable_capacity_range()->set_required_bytes(4 * kGiB);
  vesk_.Fill(req.mutable_secrets());
  v1::ControllerExpandVolumeResponse expanded;
  vesk_.sim.ClearRequests();
  st = client_->controller->ControllerExpandVolume(Context().get(), req, &expanded);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "");
  EXPECT_TRUE(vesk_.sim.Requests().empty());
}

// One running driver serves both kinds of storage system, chosen per call.
TEST_F(VeskE2E, ZarnAndVeskVolumesThroughOneDriver) {
  sim::ZarnSim zarn;
  const std::string zarnPassword = "Zarn-Pw-" + std::to_string(::getpid());
  zarn.AddUser("zarn-csi", zarnPassword);
  zarn.AddPool("pool-z", "pz-1");
  zarn.AddPolicy("gold tier", "pol-z");
  ASSERT_FALSE(zarn.Start());

  v1::CreateVolumeRequest onZarn;
  onZarn.set_name("pvc-z");
  onZarn.mutable_capacity_range()->set_required_bytes(kGiB);
  (*onZarn.mutable_parameters())["policyId"] = kPolicyB64;
  onZarn.add_volume_capabilities()->mutable_access_mode()->set_mode(kSNW);
  auto& s = *onZarn.mutable_secrets();
  s["driver"] = "zarn";
  s["restfulurl"] = zarn.BaseUrl();
  s["restfulusername"] = "zarn-csi";
  s["restfulpassword"] = zarnPassword;
  s["restfulvolumeid"] = "pool-z";

  v1::CreateVolumeResponse z, v;
  const grpc::Status zs = CreateVolume(onZarn, &z);
  ASSERT_TRUE(zs.ok()) << zs.error_message();
  const grpc::Status vs = CreateVolume(Create("pvc-v"), &v);
  ASSERT_TRUE(vs.ok()) << vs.error_message();
  EXPECT_EQ(z.volume().volume_context().at("policyId"), "pol-z");
  EXPECT_EQ(v.volume().volume_context().at("policyId"), kPolicyId);
  EXPECT_TRUE(zarn.GetLun("pz-1", "pvc-z"));
  EXPECT_TRUE(vesk_.sim.GetLun(kVolumeId, "pvc-v"));
  EXPECT_TRUE(zarn.GetLun("pz-1", "pvc-v") == std::nullopt && !vesk_.sim.GetLun(kVolumeId, "pvc-z"));
  // Each backend kept its own token cache file.
  EXPECT_TRUE(std::filesystem::exists(server_->TokenCaches() / "zarn/qv-sdk.json"));
  EXPECT_TRUE(std::filesystem::exists(server_->TokenCaches() / "vesk/qv-sdk.json"));
  zarn.Stop();
}

// NodePublishVolume of a Vesk volume on a fake node host: the target the
// backend describes shows in the iscsiadm command lines the binary runs.
class VeskNodeE2E : public testing::FakeHost {
 protected:
  static constexpr const char* kIqnBase = "iqn.2020-01.com.vesk:t";

  void SetUp() override {
    FakeHost::SetUp();
    LUNBRIDGE_NEED_PRIVATE_ROOT("the fake node host needs the private root");
    ASSERT_FALSE(vesk_.sim.Start());
    iqn_ = std::string(kIqnBase) + ":vol1";
    // The machine's own iscsiadm is never run, not even by a publish before
    // a test has said what its logins make (LoginsMake).
    FakeIscsiadm(iqn_, "tcp", "");
    Disk("sdb", "naa.6001405bb");
    Disk("sdc", "naa.6001405bb");
    Link("/dev/disk/by-id/scsi-36001405bb", "../../sdb");
    Dir("/dev/disk/by-path");
    Program("mount", {{"*", "", 0, "", "for a; do t=$a; done; /usr/bin/mount -t tmpfs lb-e2e-disk \"$t\""}});
    for (const char* p : {"blockdev", "fsck", "mkfs.ext4", "resize2fs"}) Program(p, {});
    Program("blkid", {{"-p -s TYPE -o value *", "ext4\n"}});
    socket_ = Real("/csi.sock");
    server_ = std::make_unique<Lunbridge>(
        Options{.args = {"--nodeid=n1", "--endpoint=unix://" + socket_, "--drivername=vesk.e2e.csi", "--v=5"},
                .host = root_,
                .env = {"PATH=" + Real("/.bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"},
                .etc = TrustingCa(vesk_.sim.CaFile())});
    ASSERT_TRUE(server_->WaitServing(socket_, kTimeout)) << server_->Stderr();
    client_ = std::make_unique<Client>(socket_);
  }
  void TearDown() override {
    if (server_) {
      ExpectNoSecrets(*server_);
      server_.reset();  // its mounts end with its namespace
    }
    FakeHost::TearDown();
  }

  // Logins to both portals make the LUN's disk appear under each.
  void LoginsMake(int lun) {
    auto byPath = [&](const std::string& portal) {
      return "/dev/disk/by-path/ip-" + portal + "-iscsi-" + iqn_ + "-lun-" + std::to_string(lun);
    };
    FakeIscsiadm(iqn_, "tcp", "",
                 {LoginMakes(iqn_, "127.0.0.1:3260", byPath("127.0.0.1:3260"), "sdb"),
                  LoginMakes(iqn_, "127.0.0.2:3261", byPath("127.0.0.2:3261"), "sdc")});
  }
  v1::NodePublishVolumeRequest Publish(const std::map<std::string, std::string>& context) {
    v1::NodePublishVolumeRequest req;
    req.set_volume_id("vol1");
    req.set_staging_target_path(Real("/var/lib/kubelet/plugins/kubernetes.io/csi/pv/vol1/globalmount"));
    req.set_target_path(Real("/var/lib/kubelet/pods/uid-1/volumes/kubernetes.io~csi/vol1/mount"));
    req.mutable_volume_capability()->mutable_mount()->set_fs_type("ext4");
    req.mutable_volume_capability()->mutable_access_mode()->set_mode(kSNW);
    auto& ctx = *req.mutable_volume_context();
    ctx["targetPortal"] = "127.0.0.1";
    ctx["portals"] = R"(["127.0.0.2:3261"])";
    ctx["iqn"] = kIqnBase;
    ctx.insert(context.begin(), context.end());
    vesk_.Fill(req.mutable_secrets());
    return req;
  }
  grpc::Status Call(const v1::NodePublishVolumeRequest& r) {
    v1::NodePublishVolumeResponse resp;
    return client_->node->NodePublishVolume(Context(seconds(60)).get(), r, &resp);
  }
  // The CHAP settings iscsiadm was given for (portal, scope).
  size_t ChapRuns(const std::string& portal, const std::string& scope) const {
    const Argv want = {"-m", "node",
                       "-T", iqn_,
                       "-p", portal,
                       "-o", "update",
                       "-n", scope + "authmethod",
                       "-v", "CHAP",
                       "-n", scope + "username",
                       "-v", "chap-user",
                       "-n", scope + "password",
                       "-v", vesk_.chapPassword};
    size_t n = 0;
    for (const auto& r : RunsOf("iscsiadm")) n += r == want;
    return n;
  }
  size_t Logins(const std::string& portal) const {
    size_t n = 0;
    for (const auto& r : RunsOf("iscsiadm")) n += r == Argv{"-m", "node", "-T", iqn_, "-p", portal, "-l"};
    return n;
  }

  VeskStorage vesk_;
  std::string iqn_, socket_;
  std::unique_ptr<Lunbridge> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(VeskNodeE2E, LunLookedUpAndChapOnByDefault) {
  // No "lun" in the context: the LUN is looked up; its tid 300 is LUN 44.
  vesk_.PutLun("vol1", 300, 5);
  LoginsMake(44);
  const grpc::Status st = Call(Publish({}));
  ASSERT_TRUE(st.ok()) << st.error_message() << server_->Stderr();
  EXPECT_EQ(vesk_.Calls("GET", kTarget), 1u);
  EXPECT_EQ(Logins("127.0.0.1:3260"), 1u) << "the port is added to a portal without one";
  EXPECT_EQ(Logins("127.0.0.2:3261"), 1u);
  for (const char* portal : {"127.0.0.1:3260", "127.0.0.2:3261"}) {
    EXPECT_EQ(ChapRuns(portal, "node.session.auth."), 1u) << portal;
    EXPECT_EQ(ChapRuns(portal, "node.discovery.auth."), 1u) << portal;
  }
  EXPECT_EQ(RunsOf("fsck"),
            (std::vector<Argv>{{"-a", "/dev/disk/by-path/ip-127.0.0.1:3260-iscsi-" + iqn_ + "-lun-44"}}));
}

TEST_F(VeskNodeE2E, LunFromTheContextAndChapOff) {
  // "lun" 257 is LUN 1, with no storage request at all; both CHAP flags off.
  LoginsMake(1);
  const grpc::Status st = Call(Publish({{"lun", "257"}, {"sessionCHAPAuth", "false"}, {"discoveryCHAPAuth", "no"}}));
  ASSERT_TRUE(st.ok()) << st.error_message() << server_->Stderr();
  EXPECT_TRUE(vesk_.sim.Requests().empty());
  EXPECT_EQ(Logins("127.0.0.1:3260"), 1u);
  EXPECT_EQ(ChapRuns("127.0.0.1:3260", "node.session.auth."), 0u);
  EXPECT_EQ(ChapRuns("127.0.0.1:3260", "node.discovery.auth."), 0u);

  // A "lun" that is no number fails the publish with the parser's text.
  const grpc::Status bad = Call(Publish({{"lun", "x1"}}));
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(), R"(parsing "x1": invalid syntax)");
}

}  // namespace
}  // namespace lunbridge::e2e
