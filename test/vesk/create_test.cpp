// CreateVolume of the Vesk backend against the in-process simulator: the
// checks in their order, the body it sends, adoption of an existing LUN, and
// the bounded task polling. The end-to-end suite drives it through the
// binary.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/platform/strings.h"
#include "test/vesk/vesk_backend.h"

namespace lunbridge::vesk {
namespace {

namespace v1 = csi::v1;
using json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Create builds a request that passes all checks, and a test then changes the part it is about.
// Run sends it through the plugin, and the helpers of the base class read back what the simulator
// saw.
class CreateTest : public VeskBackendTest {
 protected:
  // A request that creates "pvc-1" of 1 GiB with one access entry.
  v1::CreateVolumeRequest Create(const std::string& name = "pvc-1") {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(kGiB);
    FillSecrets(req.mutable_secrets());
    auto& p = *req.mutable_parameters();
    p["policyId"] = "Z29sZA==";  // "gold"
    p["acl"] = json::array({{{"acl_ip", "10.0.0.1"},
                             {"acl_iqn", "iqn.node-a"},
                             {"chap_user", kChapUser},
                             {"password", chapPassword_}}})
                   .dump();
    // These parameters travel as text and are parsed as integers by the plugin. A missing or
    // malformed one ends the call with INVALID_ARGUMENT, so the valid request has to carry all
    // three.
    p["aclType"] = "1";
    p["prealloc"] = "0";
    p["cluster"] = "0";
    return req;
  }
  grpc::Status Run(const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp = nullptr,
                   const platform::CallContext& ctx = {}) {
    // Takes the answer when the caller passes no response of its own, so the plugin always gets a
    // valid pointer.
    v1::CreateVolumeResponse ignored;
    return plugin_.CreateVolume(ctx, req, resp ? resp : &ignored);
  }
  // Lookup and create share one path. Taking the lookups away from all requests there leaves the
  // creates, which holds as long as no third kind of request goes to that path in these tests.
  size_t Posts() { return sim_.Requests(kTargetPath).size() - Lookups(kTargetPath); }
};

TEST_F(CreateTest, CreateSendsTheBodyAndPollsTheTask) {
  // The plan reads: the poll at which the task ends, the progress it then reports, the progress
  // shown until then, and its text. Here two polls show 40 and the third shows 100.
  sim_.SetTaskPlan({3, 100, 40, "done"});
  auto req = Create();
  req.mutable_capacity_range()->set_required_bytes(1610612736);  // 1.5 GiB
  auto& p = *req.mutable_parameters();
  p["desc"] = "orders <db> & co";
  p["acl"] =
      json::array(
          {{{"acl_ip", "10.0.0.1 "}, {"acl_iqn", "iqn.node-a"}, {"chap_user", "u 1"}, {"password", chapPassword_}},
           {{"acl_ip", "10.0.0.2"},
            {"acl_iqn", "iqn.node-b"},
            {"chap_user", "u2"},
            {"password", chapPassword_},
            {"note", 5}}})
          .dump();
  p["aclType"] = "1";
  // The signs are deliberate: "-1" must reach the body as -1, and "+1" must be accepted and sent
  // as 1.
  p["prealloc"] = "-1";
  p["cluster"] = "+1";
  v1::CreateVolumeResponse resp;
  const grpc::Status st = Run(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // The order is part of the contract: three calls to log in, then the policy lookup, which
  // supplies the volume id for the LUN lookup, then the create, and last one call per poll of the
  // task.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "GET /open/api/v1/auth/publickey",
                         "GET /open/api/v1/auth/rand",
                         "POST /open/api/v1/auth/login",
                         "GET /open/api/v1/storage/kt/policy/volumepolicy?policyName=gold&volumeName=vol-a",
                         "GET /open/api/v1/storage/kt/iscsi/target?name=pvc-1&volumeID=vid-1",
                         "POST /open/api/v1/storage/kt/iscsi/target",
                         "GET /open/api/v1/logs/1",
                         "GET /open/api/v1/logs/1",
                         "GET /open/api/v1/logs/1",
                     }));
  // The blank inside "u 1" and the one after the first address are gone, and the extra "note"
  // member is ignored although it is a number.
  const std::string acl = "acl_ip=10.0.0.1,acl_iqn=iqn.node-a,chap_user=u1,password=" + chapPassword_ +
                          " acl_ip=10.0.0.2,acl_iqn=iqn.node-b,chap_user=u2,password=" + chapPassword_;
  // Entry 0 on this path is the lookup, so the create is entry 1.
  const auto post = sim_.Requests(kTargetPath).at(1);
  EXPECT_EQ(post.body, R"({"name":"pvc-1","description":"orders \u003cdb\u003e \u0026 co","size":2,"isAssign":1,)"
                       R"("isClientsAccess":1,"preallocate":-1,"acl":")" +
                           acl + R"(","policyID":"pid-9","volumeID":"vid-1"})");
  EXPECT_EQ(post.Header("Token"), sim_.Tokens().at(0));
  // Three polls make two pauses of two seconds. The first poll comes straight after the create,
  // and nothing is waited for once the task is done.
  EXPECT_EQ(Pauses(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(2000)}));

  // The LUN's own size, the whole GiB sent; the context is the parameters
  // with the resolved policy.
  EXPECT_EQ(resp.volume().volume_id(), "pvc-1");
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  // Copied into an ordered map because the protobuf map has no fixed order to compare. Apart from
  // policyId the parameters come back exactly as sent, so "+1" keeps its sign and acl its original
  // JSON.
  std::map<std::string, std::string> want(req.parameters().begin(), req.parameters().end());
  want["policyId"] = kPolicyId;
  const auto& context = resp.volume().volume_context();
  EXPECT_EQ((std::map<std::string, std::string>(context.begin(), context.end())), want);
  // The 1.5 GiB asked for are held as 2 GiB by the simulator too, so the body, the answer and the
  // stored LUN agree.
  EXPECT_EQ(sim_.GetLun(kVolumeId, "pvc-1")->size, 2);
  // The body is logged without its access list.
  EXPECT_FALSE(log_.Ending("processing related configuration parameters success:{pvc-1 orders <db> & co 2 1 1 -1 "
                           "pid-9 vid-1}")
                   .empty());
  EXPECT_FALSE(log_.Ending("Create volume pvc-1 is success").empty());
}

// The LUN holds at least the requested bytes, and the answer is its size.
TEST_F(CreateTest, SizeIsRoundedUpToWholeGiB) {
  struct Case {
    std::string name;
    int64_t requested;
    int64_t wantGiB;
  };
  // A single byte over a whole GiB costs a full one more: 1 GiB + 1 gives 2, while 3 GiB - 1 gives
  // 3. Whole sizes stay as they are and must not gain an extra GiB.
  const Case cases[] = {
      {"1 GiB", kGiB, 1},
      {"10 GiB", 10 * kGiB, 10},
      {"1.5 GiB", kGiB + kGiB / 2, 2},
      {"a byte over 1 GiB", kGiB + 1, 2},
      {"a byte under 3 GiB", 3 * kGiB - 1, 3},
      {"the largest accepted size", 49152 * kGiB - 1, 49152},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name per case keeps the plugin from adopting the LUN that an earlier case has made.
    const std::string name = "pvc-s" + std::to_string(n++);
    auto req = Create(name);
    req.mutable_capacity_range()->set_required_bytes(c.requested);
    v1::CreateVolumeResponse resp;
    const grpc::Status st = Run(req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The lookup goes to the same path but comes first, so the last request recorded there is the
    // create.
    EXPECT_EQ(json::parse(sim_.Requests(kTargetPath).back().body).at("size"), c.wantGiB);
    EXPECT_EQ(sim_.GetLun(kVolumeId, name)->size, c.wantGiB);
    EXPECT_EQ(resp.volume().capacity_bytes(), c.wantGiB * kGiB);
  }
}

TEST_F(CreateTest, ChecksInOrder) {
  struct Case {
    std::string name;
    // Breaks the otherwise valid request in one place. The message then tells which check has
    // stopped the call.
    std::function<void(v1::CreateVolumeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
    bool loggedIn;  // the checks before the login sent nothing
  };
  // These helpers return the change as a function. They capture plain pointers, which is fine for
  // the string literals passed in here but would not be for temporary strings.
  auto erase = [](const char* key) { return [key](v1::CreateVolumeRequest& r) { r.mutable_secrets()->erase(key); }; };
  auto param = [](const char* key, const char* value) {
    return [key, value](v1::CreateVolumeRequest& r) { (*r.mutable_parameters())[key] = value; };
  };
  auto noParam = [](const char* key) {
    return [key](v1::CreateVolumeRequest& r) { r.mutable_parameters()->erase(key); };
  };
  using C = grpc::StatusCode;
  // The cases follow the order of the checks. Name, capacity, secrets and parameters are judged
  // before the login, so no request is seen for them. A wrong password counts as logged in because
  // the attempt itself sends requests. The content source is judged last, after the parameters
  // have been parsed.
  const Case cases[] = {
      {"no name", [](auto& r) { r.clear_name(); }, C::INVALID_ARGUMENT, "invalid name", false},
      {"no capacity range", [](auto& r) { r.clear_capacity_range(); }, C::INVALID_ARGUMENT,
       "invalid capacityRangeBytes", false},
      {"under 1 GiB", [](auto& r) { r.mutable_capacity_range()->set_required_bytes(kGiB - 1); }, C::INVALID_ARGUMENT,
       "invalid requiredSizeBytes", false},
      {"no secrets", [](auto& r) { r.clear_secrets(); }, C::INVALID_ARGUMENT, "invalid secerts1", false},
      {"no restfulurl", erase("restfulurl"), C::INVALID_ARGUMENT, "invalid secerts2", false},
      {"no restfulvolumeid", erase("restfulvolumeid"), C::INVALID_ARGUMENT, "invalid secerts2", false},
      {"no chapusername", erase("chapusername"), C::INVALID_ARGUMENT, "invalid secerts2", false},
      {"empty chappassword", [](auto& r) { (*r.mutable_secrets())["chappassword"] = ""; }, C::INVALID_ARGUMENT,
       "invalid secerts2", false},
      {"no parameters", [](auto& r) { r.clear_parameters(); }, C::INVALID_ARGUMENT, "no parameters found for iqn:pvc-1",
       false},
      {"wrong password", [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "nope"; }, C::INTERNAL,
       "get token failed", true},
      {"policyId not Base64", param("policyId", "Z29sZA"), C::INVALID_ARGUMENT, "invalid paraemeters policyId", true},
      {"unknown policy", param("policyId", "c2lsdmVy"), C::INTERNAL, "get volume by id error: vol-a", true},
      {"no policyId: no policy id comes back", noParam("policyId"), C::INTERNAL, "get volume by id error: vol-a", true},
      {"no acl", noParam("acl"), C::INTERNAL, "invalid paraemeters acl:handle acl failed:unexpected end of JSON input",
       true},
      {"acl an object", param("acl", "{}"), C::INTERNAL,
       "invalid paraemeters acl:handle acl failed:json: cannot unmarshal object into the access list", true},
      {"aclType no number", param("aclType", "one"), C::INVALID_ARGUMENT, "invalid paraemeters aclType", true},
      {"prealloc no number, cluster not looked at",
       [](auto& r) {
         (*r.mutable_parameters())["prealloc"] = "1.5";
         // Two parameters are bad at once. That the message names prealloc shows that it is parsed
         // before cluster.
         r.mutable_parameters()->erase("cluster");
       },
       C::INVALID_ARGUMENT, "invalid paraemeters prealloc", true},
      {"no cluster", noParam("cluster"), C::INVALID_ARGUMENT, "invalid paraemeters cluster", true},
      {"volume content source of no known kind", [](auto& r) { r.mutable_volume_content_source(); },
       C::INVALID_ARGUMENT, "volume content source names neither a snapshot nor a volume", true},
      {"snapshot source", [](auto& r) { r.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("s"); },
       C::UNIMPLEMENTED, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login flag is read from the recorded requests, so those of the previous case have to go
    // first.
    sim_.ClearRequests();
    auto req = Create();
    c.change(req);
    const grpc::Status st = Run(req);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(!sim_.Requests().empty(), c.loggedIn);
    EXPECT_EQ(Posts(), 0u) << "nothing is created";
  }
  // The cause of a parse failure goes to the log, while the caller's status has only the short
  // text. The log is kept over the whole loop, so both causes can be looked up here.
  EXPECT_TRUE(log_.Contains("handle paraemeters prealloc failed:parsing \"1.5\": invalid syntax"));
  EXPECT_TRUE(log_.Contains("decode paraemeters policyId failed:illegal base64 data at input byte 4"));
}

// An existing LUN is compared with the size a create would ask for, the
// requested bytes rounded up to whole GiB.
TEST_F(CreateTest, ExistingLunIsAdoptedWhenNotLarger) {
  struct Case {
    std::string name;
    int64_t lunGiB;
    int64_t requested;
    grpc::StatusCode code;
    std::string message;
  };
  // A LUN is adopted when its GiB count is at most the rounded-up request. A request for 9.5 GiB
  // rounds to 10, so a LUN of 10 fits and one of 11 does not. A smaller LUN is adopted too. In the
  // last case the size in bytes would be 2 to the power of 70, which does not fit 64 bits, and
  // still it has to count as larger.
  const Case cases[] = {
      {"exactly the size", 10, 10 * kGiB, grpc::StatusCode::OK, ""},
      {"the size of the round-up", 10, 9 * kGiB + kGiB / 2, grpc::StatusCode::OK, ""},
      {"smaller than asked", 10, 12 * kGiB, grpc::StatusCode::OK, ""},
      {"smaller than the round-up", 10, 10 * kGiB + 1, grpc::StatusCode::OK, ""},
      {"larger than asked", 10, 9 * kGiB, grpc::StatusCode::INTERNAL, "required size has error"},
      {"larger than the round-up", 11, 9 * kGiB + kGiB / 2, grpc::StatusCode::INTERNAL, "required size has error"},
      {"beyond any size", int64_t{1} << 40, 10 * kGiB, grpc::StatusCode::INTERNAL, "required size has error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pvc-a" + std::to_string(n++);
    // n has already been raised by the line above, so the first LUN gets the id 41. The check of
    // the "lun" entry below uses the same n and has to match.
    sim_.PutLun(Lun(name, 40 + n, c.lunGiB));
    auto req = Create(name);
    req.mutable_capacity_range()->set_required_bytes(c.requested);
    // The LUN lookup comes before the content source is looked at.
    req.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("snap");
    v1::CreateVolumeResponse resp;
    const grpc::Status st = Run(req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    if (st.ok()) {
      EXPECT_EQ(resp.volume().volume_id(), name);
      // The answer gives the size of the LUN that exists and not the size asked for: a request for
      // 12 GiB that adopts a LUN of 10 reports 10 GiB.
      EXPECT_EQ(resp.volume().capacity_bytes(), c.lunGiB * kGiB);
      EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(40 + n));
    }
  }
  // Neither a create nor a task poll was sent in any case, also not for the refused ones. The log
  // line below gives 11 GiB against 10 GiB in bytes, so the required size shown is the rounded one
  // and not the 9.5 GiB of the request.
  EXPECT_EQ(Posts(), 0u);
  EXPECT_EQ(TaskPolls(), 0u);
  EXPECT_TRUE(
      log_.Contains("the size of the existing volume exceeds the requested size:(volume size)11811160064, "
                    "(required size)10737418240"));
}

TEST_F(CreateTest, LunLookupOutcomes) {
  struct Case {
    std::string name;
    sim::Fault lookup;
    // 0 is a meaningful size here, a LUN that exists but has none yet, so "no LUN" needs a value
    // of its own.
    int64_t existingGiB;  // -1: no LUN of the name
    grpc::StatusCode code;
    std::string message;
    size_t posts;
  };
  // Only a lookup without any reply stops the call, as nothing is then known about the name. A
  // reply that is rejected or unreadable counts as "no such LUN" and the create goes ahead.
  const Case cases[] = {
      {"no such LUN: created", {}, -1, grpc::StatusCode::OK, "", 1},
      {"a LUN of size 0: created again", {}, 0, grpc::StatusCode::OK, "", 1},
      {"a rejected lookup: created", {200, R"({"code":7,"message":"busy"})"}, -1, grpc::StatusCode::OK, "", 1},
      {"a lookup reply that is no JSON: created", {500, "<html>"}, -1, grpc::StatusCode::OK, "", 1},
      {"a lookup without reply",
       {0, std::nullopt, milliseconds(6000)},
       -1,
       grpc::StatusCode::INTERNAL,
       "get volume by name error: {name}",
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pvc-l" + std::to_string(n++);
    if (c.existingGiB >= 0) sim_.PutLun(Lun(name, 60 + n, c.existingGiB));
    sim_.ClearFaults();
    sim_.ClearRequests();
    sim_.SetFault("GET", kTargetPath, c.lookup);
    // A reply that never comes ends at the transport's limit.
    if (c.lookup.delay.count()) platform::SetHttpsLimitsForTest({std::chrono::seconds(1), std::chrono::seconds(2)});
    const grpc::Status st = Run(Create(name));
    // The short limits are for one case only, where the reply takes 6 seconds against a limit of
    // 2. They are put back at once so that they do not cut short calls in later tests.
    platform::SetHttpsLimitsForTest({});
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    std::string message = c.message;
    // The LUN names are made inside the loop, so the table holds a placeholder, and 6 is the
    // length of "{name}".
    if (const size_t at = message.find("{name}"); at != std::string::npos) message.replace(at, 6, name);
    EXPECT_EQ(st.error_message(), message);
    EXPECT_EQ(Posts(), c.posts);
  }
  EXPECT_TRUE(log_.Contains("get target info failed:Get "));
}

TEST_F(CreateTest, TaskPollingIsBounded) {
  struct Case {
    std::string name;
    sim::VeskTaskPlan plan;
    std::optional<sim::Fault> pollFault;
    grpc::StatusCode code;
    std::string message;
    // Polls and pauses are counted apart because they differ at the end: a task done at the fifth
    // poll has had four pauses, while one still running is given a fifth pause before the timeout
    // is reported.
    size_t polls, pauses;
  };
  // A failure text of 1 MiB reaches the status and the log cut to a few KB.
  const std::string huge(1 << 20, 'm');
  // The cut text is the first kMaxOutsideText characters plus a note with the full length, 1 << 20
  // = 1048576 bytes.
  const std::string hugeCut = huge.substr(0, platform::kMaxOutsideText) + "...[cut, 1048576 bytes in all]";
  const Case cases[] = {
      {"done at the fifth poll", {5, 100, 50, ""}, {}, grpc::StatusCode::OK, "", 5, 4},
      {"still at 50 after five polls",
       {1000, 100, 50, ""},
       {},
       grpc::StatusCode::DEADLINE_EXCEEDED,
       "create volume {name} timeout",
       5,
       5},
      {"failed", {2, -1, 50, "no space left in vol-a"}, {}, grpc::StatusCode::INTERNAL, "no space left in vol-a", 2, 1},
      {"failed with a text of 1 MiB", {1, -1, 50, huge}, {}, grpc::StatusCode::INTERNAL, hugeCut, 1, 0},
      {"task log answers 500",
       {1, 100, 50, ""},
       sim::Fault{500, "down"},
       grpc::StatusCode::INTERNAL,
       "Failed to get create volume {name} progress",
       1,
       0},
      {"task log answers a code",
       {1, 100, 50, ""},
       sim::Fault{200, R"({"code":4})"},
       grpc::StatusCode::INTERNAL,
       "Failed to get create volume {name} progress",
       1,
       0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "pvc-t" + std::to_string(n++);
    sim_.ClearFaults();
    sim_.ClearRequests();
    // Pauses are counted per case, so those of the previous one must not carry over.
    pauses_.Clear();
    sim_.SetTaskPlan(c.plan);
    // The simulator numbers its tasks from 1, and so far each case has started exactly one, so the
    // raised n is the id of the task about to start. A new case that starts no task, placed ahead
    // of these, would send the fault to the wrong path.
    if (c.pollFault) sim_.SetFault("GET", std::string(kLogsPath) + std::to_string(n), *c.pollFault);
    const grpc::Status st = Run(Create(name));
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    std::string message = c.message;
    if (const size_t at = message.find("{name}"); at != std::string::npos) message.replace(at, 6, name);
    EXPECT_EQ(st.error_message(), message);
    EXPECT_EQ(TaskPolls(), c.polls);
    EXPECT_EQ(Pauses().size(), c.pauses);
  }
  // The digits in these names are positions in the table: 1 is the timeout, 2 the failure and 3
  // the long text. Moving a case means changing them.
  EXPECT_TRUE(log_.Contains("Create volume timeout, volume name: pvc-t1"));
  EXPECT_TRUE(log_.Contains("Check volume name pvc-t2 to create failed, error: no space left in vol-a"));
  EXPECT_TRUE(log_.Contains("Check volume name pvc-t3 to create failed, error: " + hugeCut));
  // Holds for the lines of all cases, so the long text has not slipped uncut into some other
  // message. The factor 2 leaves room for the words around it.
  for (const auto& line : log_.Lines()) EXPECT_LT(line.text.size(), 2 * platform::kMaxOutsideText);
}

// A caller that gives up ends the wait at once; the task goes on, and the
// retry with the same name adopts the LUN once the task has made it.
TEST_F(CreateTest, CallEndEndsTheWaitAndTheRetryAdopts) {
  sim_.SetTaskPlan({1000, 100, 50, ""});
  platform::CallContext ctx;
  // Turns true once two pauses are recorded, which ends the wait after the second poll without
  // depending on real time.
  ctx.cancelled = [this] { return Pauses().size() >= 2; };
  // Not a whole GiB: the LUN made is larger than asked, and still the one
  // the retry adopts.
  auto req = Create();
  req.mutable_capacity_range()->set_required_bytes(kGiB + kGiB / 2);
  const grpc::Status first = Run(req, nullptr, ctx);
  // The same code as for a task that outlasts all its polls, but the message names the task and
  // says that the call ended, so the two can be told apart.
  EXPECT_EQ(first.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(first.error_message(), "task 1 of volume pvc-1 still running when the call ended");
  EXPECT_EQ(TaskPolls(), 2u);

  // While the task runs the LUN shows size 0: a retry's create is refused.
  const grpc::Status second = Run(req);
  // A LUN of size 0 is not adopted, so the retry sends a create of its own, and the simulator
  // turns that down because the name is already taken.
  EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second.error_message(), "create volume failed");

  // Once finished, the LUN has its real size of 2 GiB. The request for 1.5 GiB rounds up to the
  // same 2, so the LUN is not larger and is adopted.
  sim_.FinishTask("1");
  v1::CreateVolumeResponse resp;
  const grpc::Status third = Run(req, &resp);
  ASSERT_TRUE(third.ok()) << third.error_message();
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(sim_.GetLun(kVolumeId, "pvc-1")->tid));
  // The first two calls sent one create each and the third sent none. Only one LUN exists in the
  // end, so repeating the call has made no duplicate.
  EXPECT_EQ(Posts(), 2u);
  EXPECT_EQ(sim_.Luns().size(), 1u);
}

// A task poll that the storage system holds past the call's deadline ends
// with the call, as a wait that the call ended.
TEST_F(CreateTest, HeldPollEndsWithTheCall) {
  sim_.SetTaskPlan({1000, 100, 50, ""});
  // The poll is held for 60 seconds, far past both the call's deadline of 2 and the test's own
  // patience of 20, so only the deadline can end it in time.
  sim_.SetFault("GET", std::string(kLogsPath) + "1", sim::Fault{0, std::nullopt, std::chrono::seconds(60)});
  // Runs on its own thread so that the test can notice a call that hangs. A future from std::async
  // waits in its destructor, so even after a failed ASSERT the references captured here stay valid
  // until the call is over.
  auto call = std::async(std::launch::async, [&] {
    return Run(Create(), nullptr, platform::CallContext::WithTimeout(std::chrono::seconds(2)));
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call outlived its deadline";
  const grpc::Status st = call.get();
  // A poll that fails for other reasons gives INTERNAL with "Failed to get create volume". One cut
  // off by the deadline has to be told apart from that and reported like a cancelled wait.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "task 1 of volume pvc-1 still running when the call ended");
  EXPECT_EQ(TaskPolls(), 1u);
}

}  // namespace
}  // namespace lunbridge::vesk
