// CreateVolume of the Zarn backend against the in-process simulator: the
// checks in their order, the body it sends, adoption of an existing LUN, and
// the task wait. The end-to-end suite drives it through the binary.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "pkg/platform/strings.h"
#include "pkg/iscsi/libs/utils.h"
#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
// Request counts and injected faults are both keyed on this exact path, so a changed endpoint
// shows up here as a missing post.
constexpr const char* kCreatePath = "/api/luns/kt_create_lun_for_csi";
// The 64-bit type matters: expectations such as 3000 * kGiB come to 3221225472000, far beyond 32
// bits.
constexpr int64_t kGiB = int64_t{1} << 30;

class CreateTest : public ZarnBackendTest {
 protected:
  using ZarnBackendTest::ZarnBackendTest;

  // Builds a request that passes each check, so a test changes one thing and knows what caused the
  // outcome. The size is exactly 1 GiB, the smallest one accepted; one byte less is refused.
  v1::CreateVolumeRequest Create(const std::string& name = "pvc-1") {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(kGiB);
    FillSecrets(req.mutable_secrets());
    (*req.mutable_parameters())["policyId"] = "Z29sZA==";  // "gold"
    // A single-node writer alone yields "cluster":0 in the body. Tests that need 1 add a
    // multi-node capability next to this one.
    req.add_volume_capabilities()->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
    return req;
  }
  // Calls the plugin directly, without a gRPC channel. A test interested only in the status may
  // leave `resp` null, and the reply then goes into a local that is dropped.
  grpc::Status Run(const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp = nullptr,
                   const platform::CallContext& ctx = {}) {
    v1::CreateVolumeResponse ignored;
    return plugin_.CreateVolume(ctx, req, resp ? resp : &ignored);
  }
  // The one create body the simulator got.
  nlohmann::ordered_json CreateBody() {
    // Counts the posts since the last ClearRequests(), so a loop has to clear before each Run. The
    // check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value; the empty object below keeps posts[0] from being read when there is none.
    const auto posts = sim_.Requests(kCreatePath);
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(posts[0].body);
  }
};

// Over HTTPS with a server that keeps connections open: the requests of a
// call share one connection, and the next call goes on using it.
class CreateOverTls : public CreateTest {
 protected:
  CreateOverTls() : CreateTest(true, {0, 100}) {}
};

// `text` with every "{name}" replaced by `name`.
std::string WithName(std::string text, const std::string& name) {
  // 6 is the length of "{name}". Each search starts again at the beginning, so `name` must not
  // itself contain "{name}", or the loop would not end.
  for (size_t at; (at = text.find("{name}")) != std::string::npos;) text.replace(at, 6, name);
  return text;
}

TEST_F(CreateOverTls, CallsShareOneConnection) {
  ASSERT_TRUE(Run(Create("pvc-1")).ok());
  EXPECT_EQ(sim_.Requests().size(), 6u);  // the login page and login, then the call's own
  EXPECT_EQ(sim_.Connections(), 1u);
  sim_.ClearRequests();
  ASSERT_TRUE(Run(Create("pvc-2")).ok());
  EXPECT_EQ(sim_.Requests().size(), 5u);
  // Still 1 after both calls: the second one opened no connection of its own.
  EXPECT_EQ(sim_.Connections(), 1u);
}

TEST_F(CreateTest, CreateSendsTheBodyAndWaitsForTheTask) {
  // The task reports success on its third poll. With a pause only between polls, that makes the 3
  // polls and 2 pauses expected below.
  sim_.SetTaskPlan({3, "success"});
  auto req = Create();
  // Sizes go out in whole GiB, rounded up: 1.5 becomes "size":2 in the body, and the reply must
  // report the same 2 GiB rather than the bytes asked for.
  req.mutable_capacity_range()->set_required_bytes(1610612736);  // 1.5 GiB
  (*req.mutable_parameters())["desc"] = "db <primary> & co";
  (*req.mutable_parameters())["acl"] = "10.0.0.1,,10.0.0.2 ";
  (*req.mutable_parameters())["serverType"] = "3";
  // The first capability stays a single-node writer; adding one multi-node mode is enough to turn
  // "cluster" to 1.
  req.add_volume_capabilities()->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY);
  v1::CreateVolumeResponse resp;
  ASSERT_TRUE(Run(req, &resp).ok());

  const auto posts = sim_.Requests(kCreatePath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body,
            R"({"name":"pvc-1","desc":"csi_auto_db \u003cprimary\u003e \u0026 co","size":2,"type":3,"preallocate":0,)"
            R"("acl_ip":["10.0.0.1","","10.0.0.2 "],"policy_id":"pol-1","vol_name":"pid-1","cluster":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  // The lookup takes the policy by its decoded name, "gold" from "Z29sZA==", and turns both names
  // into ids. The LUN lookup after it already uses the id pid-1, so the two cannot change places.
  EXPECT_EQ(VolumeLookups()[0].query, "policy_name=gold&pool_name=pool-a");
  EXPECT_EQ(sim_.Requests("/api/luns/kt_get_lun_info")[0].query, "lun_name=pvc-1&pool_id=pid-1");
  EXPECT_EQ(sim_.Requests("/api/kt_tasks/1").size(), 3u);
  EXPECT_EQ(Pauses(), 2u);

  EXPECT_EQ(resp.volume().volume_id(), "pvc-1");
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  // The volume context is the request's parameters with "policyId" replaced by the id found on the
  // storage system. Comparing whole maps also proves that a newly created volume carries no "lun"
  // key, unlike an adopted one.
  std::map<std::string, std::string> want(req.parameters().begin(), req.parameters().end());
  want["policyId"] = "pol-1";
  const std::map<std::string, std::string> got(resp.volume().volume_context().begin(),
                                               resp.volume().volume_context().end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-1")->status, "available");
  EXPECT_TRUE(log_.Contains("CreateVolume: create volume task id is 1"));
  EXPECT_TRUE(log_.Contains("CreateVolume: Create volume pvc-1 is success"));
}

TEST_F(CreateTest, BodyFieldsFromParameters) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;  // besides "policyId"
    int64_t wantType;
    std::vector<std::string> wantAcl;
    std::string wantDesc;
  };
  // "serverType" is matched as text: "1" gives type 1, but "01" falls back to the default 2. An
  // absent and an empty acl both give a list holding one empty string, not an empty list, and ",a,
  // b," gives four pieces with the blank before b kept.
  const Case cases[] = {
      {"nothing set", {}, 2, {""}, "csi_auto_"},
      {"serverType 1", {{"serverType", "1"}}, 1, {""}, "csi_auto_"},
      {"serverType 01", {{"serverType", "01"}}, 2, {""}, "csi_auto_"},
      {"serverType 2", {{"serverType", "2"}}, 2, {""}, "csi_auto_"},
      {"empty acl", {{"acl", ""}}, 2, {""}, "csi_auto_"},
      {"acl pieces", {{"acl", ",a, b,"}}, 2, {"", "a", " b", ""}, "csi_auto_"},
      {"desc", {{"desc", "x"}}, 2, {""}, "csi_auto_x"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    // Each case needs a name of its own. The LUN made by the case before is available in the
    // simulator, and under the same name it would be adopted without any create post for
    // CreateBody() to read.
    auto req = Create("pvc-b" + std::to_string(n++));
    req.mutable_parameters()->insert(c.params.begin(), c.params.end());
    ASSERT_TRUE(Run(req).ok());
    const auto body = CreateBody();
    EXPECT_EQ(body["type"], c.wantType);
    EXPECT_EQ(body["acl_ip"], c.wantAcl);
    EXPECT_EQ(body["desc"], c.wantDesc);
    EXPECT_EQ(body["cluster"], 0);
    EXPECT_EQ(body["preallocate"], 0);
  }
}

// "desc" is limited to 210 code points, not bytes; a byte that is no valid
// UTF-8 counts as one. Refusals come before the login.
TEST_F(CreateTest, DescLimitInCodePoints) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string desc;
    size_t wantCount;
    // False where the text is not valid UTF-8 and so cannot come back unchanged from a JSON body.
    // Only the comparison of "desc" is skipped then; CreateBody() still has to find one post that
    // parses.
    bool utf8 = true;
  };
  // The accepted rows reach far more than 210 bytes: 210 four-byte characters are 840. In the
  // invalid rows each byte counts alone, also in a cut-off or forbidden sequence: 100 + 50 * 2 + 4
  // * 3 = 212, and 100 * 2 + 3 * 4 = 212. In the last row 209 stray bytes and one valid two-byte
  // character make 210, which is still allowed.
  const Case cases[] = {
      {"210 ASCII", repeat("a", 210), 210},
      {"210 four-byte", repeat("\xF0\x9F\x92\xBE", 210), 210},
      {"210 mixed", repeat("\xC3\xA9", 105) + repeat("\xE2\x82\xAC", 105), 210},
      {"211 ASCII", repeat("a", 211), 211},
      {"211 two-byte", repeat("\xC3\xA9", 211), 211},
      {"invalid bytes one each", repeat("\xFF", 100) + repeat("\xE2\x82", 50) + repeat("\xED\xA0\x80", 4), 212},
      {"overlong and beyond U+10FFFF", repeat("\xC0\xAF", 100) + repeat("\xF4\x90\x80\x80", 3), 212},
      {"stray continuation bytes", repeat("\x80", 209) + "\xC3\xA9", 210, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    auto req = Create("pvc-d" + std::to_string(n++));
    (*req.mutable_parameters())["desc"] = c.desc;
    const grpc::Status st = Run(req);
    // The count is logged for accepted and refused texts alike, so it is tested before the two
    // outcomes part.
    EXPECT_TRUE(log_.Contains("CreateVolume: descSize is  " + std::to_string(c.wantCount)));
    if (c.wantCount <= 210) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      const auto body = CreateBody();
      if (c.utf8) EXPECT_EQ(body["desc"], "csi_auto_" + c.desc);
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), platform::Sprintf("the size %v of desc %v exceeds 210", c.wantCount, c.desc));
    EXPECT_TRUE(sim_.Requests().empty());
  }
}

TEST_F(CreateTest, PolicyIdIsStandardBase64) {
  struct Case {
    std::string name;
    // Absent and empty are separate cases because one erases the key and the other sets it to "".
    // Both must lead to a lookup with an empty policy name, not to a refusal.
    std::optional<std::string> policyId;  // none: absent
    std::string wantPolicyName;           // sent when accepted
    bool ok;
  };
  // The standard alphabet is required: "+/8=" decodes to the bytes FB FF, while "-_8=", the
  // URL-safe spelling of the same bytes, is refused. Padding must be complete and stand at the
  // end. "gold" is four valid Base64 characters, so it passes the decoder as three unrelated bytes
  // and only the storage system can reject it.
  const Case cases[] = {
      {"padded", "Z29sZA==", "gold", true},
      {"one pad", "Z29sZGE=", "golda", true},
      {"no pad needed", "Z29s", "gol", true},
      {"absent", std::nullopt, "", true},
      {"empty", "", "", true},
      {"plus and slash", "+/8=", "\xFB\xFF", true},
      {"missing padding", "Z29sZA", "", false},
      {"URL alphabet", "-_8=", "", false},
      {"blank inside", "Z29s ZA==", "", false},
      // Line breaks are skipped, as a StorageClass value from a YAML block
      // scalar ends in one.
      {"trailing line feed", "Z29sZA==\n", "gold", true},
      {"CR LF inside", "Z29s\r\nZA==\r\n", "gold", true},
      {"tab", "Z29sZA==\t", "", false},
      {"three pads", "Zg===", "", false},
      {"pad in the middle", "Zg==Zg==", "", false},
      {"plain text", "gold", "", true},  // valid Base64 of other bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    auto req = Create();
    // "policyId" is the only parameter Create() sets. Erasing it alone would leave the map empty
    // and end the call at the check for missing parameters, before the decoding under test, hence
    // the "desc" set right after.
    if (c.policyId) (*req.mutable_parameters())["policyId"] = *c.policyId;
    else req.mutable_parameters()->erase("policyId");
    (*req.mutable_parameters())["desc"] = "keeps the map non-empty";
    // For accepted values the status is not tested, since the simulator need not know a policy
    // such as "golda". The proof of acceptance is the lookup that was sent.
    const grpc::Status st = Run(req);
    const auto lookups = VolumeLookups();
    if (!c.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), "invalid paraemeters policyId");
      EXPECT_TRUE(lookups.empty());
      continue;
    }
    ASSERT_EQ(lookups.size(), 1u);
    if (c.name == "plain text") continue;  // decodes to bytes no policy has
    // The decoded name travels in a query string, so bytes such as FB FF have to be compared in
    // their escaped form.
    EXPECT_EQ(lookups[0].query, "policy_name=" + libs::codec::EscapeQueryComponent(c.wantPolicyName) + "&pool_name=pool-a");
  }
  EXPECT_TRUE(log_.Contains("CreateVolume: decode paraemeters policyId failed:illegal base64 data at input byte"));
}

TEST_F(CreateTest, ChecksBeforeTheLoginInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::CreateVolumeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  // The messages are compared letter by letter, spelling included. "secerts1" stands for no
  // secrets at all, "secerts2" for a member that is missing or empty. 1073741823 is one byte short
  // of 1 GiB.
  const Case cases[] = {
      {"no name", [](auto& r) { r.clear_name(); }, grpc::StatusCode::INVALID_ARGUMENT, "invalid name"},
      {"no capacity range", [](auto& r) { r.clear_capacity_range(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "invalid capacityRangeBytes"},
      {"just under 1 GiB", [](auto& r) { r.mutable_capacity_range()->set_required_bytes(1073741823); },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid requiredSizeBytes"},
      {"no secrets", [](auto& r) { r.clear_secrets(); }, grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts1"},
      {"empty storage volume", [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = ""; },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"no password", [](auto& r) { r.mutable_secrets()->erase("restfulpassword"); },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"no parameters", [](auto& r) { r.clear_parameters(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "no parameters found for iqn:pvc-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Create();
    c.change(req);
    const grpc::Status st = Run(req);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  // The requests are not cleared between the cases, so this one check covers all of them: no
  // refusal got as far as the login page.
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_TRUE(log_.Contains("CreateVolume: volumeName is NULL"));
  EXPECT_TRUE(log_.Contains("CreateVolume: secrets is NULL"));
  EXPECT_TRUE(log_.Contains("CreateVolume: para is NULL"));
}

TEST_F(CreateTest, StorageFailures) {
  struct Case {
    std::string name;
    // Receives the id the next task will get, because a fault on the poll must be set for a path
    // that contains the id before the call creates the task.
    std::function<void(v1::CreateVolumeRequest&, sim::ZarnSim&, const std::string& nextTask)> arrange;
    grpc::StatusCode code;
    std::string message;  // "{name}" is the volume's name
    std::string logLine;
  };
  // The rows follow the call: login, lookup of storage volume and policy, capabilities, create,
  // poll. "c2lsdmVy" is "silver", a policy the simulator lacks, yet the message names the storage
  // volume, as one lookup serves both. The capabilities are read after that lookup, which is why
  // their message holds the id pid-1.
  const Case cases[] = {
      {"wrong password", [](auto& r, auto&, auto&) { (*r.mutable_secrets())["restfulpassword"] = "nope"; },
       grpc::StatusCode::INTERNAL, "get token failed", "CreateVolume: token is NULL"},
      {"unknown storage volume", [](auto& r, auto&, auto&) { (*r.mutable_secrets())["restfulvolumeid"] = "pool b&c"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: pool b&c",
       "CreateVolume: get volumeid and policyid failed:<nil>"},
      {"unknown policy", [](auto& r, auto&, auto&) { (*r.mutable_parameters())["policyId"] = "c2lsdmVy"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: pool-a", ""},
      {"no capabilities", [](auto& r, auto&, auto&) { r.clear_volume_capabilities(); }, grpc::StatusCode::INTERNAL,
       "get volume capabilities error: pid-1", "CreateVolume: get volume capabilities failed:<nil>"},
      {"create refused",
       [](auto&, auto& s, auto&) { s.SetFault("POST", kCreatePath, sim::Fault{0, R"({"success":0,"message":"full"})"}); },
       grpc::StatusCode::INTERNAL, "create volume failed",
       R"(CreateVolume: Failed to create volume {name}, contentSource <nil>, error: post response {"success":0,"message":"full"} has error, errno:0)"},
      {"task fails", [](auto&, auto& s, auto&) { s.SetTaskPlan({2, "failure"}); }, grpc::StatusCode::INTERNAL,
       "failure", "CreateVolume: Check volume name {name} to create failed, error: failure"},
      {"poll fails",
       [](auto&, auto& s, auto& next) { s.SetFault("GET", "/api/kt_tasks/" + next, sim::Fault{503, "busy"}); },
       grpc::StatusCode::INTERNAL, "Failed to get create volume {name} progress",
       "CreateVolume: Failed to get create volume progress, volume name: {name}, error: <nil>"},
      // The task id comes in the reply: the log shows it cut.
      {"task id of 1 MiB",
       [](auto&, auto& s, auto&) {
         // 1 << 20 is 1048576 characters, the total the cut log line must state. No such task
         // exists to poll, so the call ends like the failed poll above it.
         s.SetFault("POST", kCreatePath, sim::Fault{0, R"({"success":1,"data":")" + std::string(1 << 20, 't') + "\"}"});
       },
       grpc::StatusCode::INTERNAL, "Failed to get create volume {name} progress",
       "CreateVolume: create volume task id is " + std::string(platform::kMaxOutsideText, 't') +
           "...[cut, 1048576 bytes in all]"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.SetTaskPlan({1, "success"});
    // With its session file gone the plugin logs in again, so no case leans on the session of the
    // one before. With a cached session the wrong password would go unnoticed.
    std::remove(CachePath().c_str());
    const std::string name = "pvc-f" + std::to_string(n++);
    auto req = Create(name);
    c.arrange(req, sim_, NextTaskId());
    const grpc::Status st = Run(req);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), WithName(c.message, name));
    // A row with an empty logLine has no log check. The printed text is cut because the line
    // expected for the 1 MiB id is itself very long.
    if (!c.logLine.empty()) EXPECT_FALSE(log_.Ending(WithName(c.logLine, name)).empty()) << c.logLine.substr(0, 200);
  }
  // Goes over the lines of all cases: text from outside must be cut wherever it is logged, not
  // just in the line tested above. The factor 2 leaves room for the words around one cut piece.
  for (const auto& line : log_.Lines()) {
    EXPECT_LT(line.text.size(), 2 * platform::kMaxOutsideText) << line.text.substr(0, 300);
  }
}

// The LUN lookup's three outcomes, and the content source tested after it.
TEST_F(CreateTest, ExistingLuns) {
  struct Case {
    std::string name;
    std::optional<sim::SimLun> lun;
    std::function<void(v1::CreateVolumeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
    // Tells adoption from creation, which both answer OK: 0 create posts for an adopted LUN, 1 for
    // a new one.
    size_t creates;
    int64_t capacity;
    std::string lunKey;  // "lun" in the context; "" for none
  };
  auto snapshot = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("s1"); };
  auto volume = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source()->mutable_volume()->set_volume_id("v1"); };
  // Calling the mutable accessor is enough to make the source present, while neither of its kinds
  // is set.
  auto unknownKind = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source(); };
  auto none = [](v1::CreateVolumeRequest&) {};
  // An adopted LUN reports its own size, not the request's and not rounded: 0.5 GiB gives
  // 536870912. Size 0 or the status "creating" fails without a post, while "create_fail" counts as
  // no LUN and leads to a new one. A snapshot source is refused only when there is nothing to
  // adopt.
  const Case cases[] = {
      {"available half GiB is adopted", Lun("pvc-1", 17, 0.5), none, grpc::StatusCode::OK, "", 0, 536870912, "17"},
      {"adopted whatever the request's size", Lun("pvc-1", 18, 3000), none, grpc::StatusCode::OK, "", 0,
       3000 * kGiB, "18"},
      {"adoption before the content source", Lun("pvc-1", 19, 1), snapshot, grpc::StatusCode::OK, "", 0, kGiB,
       "19"},
      {"available of size 0", Lun("pvc-1", 20, 0), none, grpc::StatusCode::INTERNAL, "create volume failed", 0, 0,
       ""},
      {"still creating", Lun("pvc-1", 21, 1, "creating"), none, grpc::StatusCode::INTERNAL, "create volume failed",
       0, 0, ""},
      {"create_fail is created again", Lun("pvc-1", 22, 1, "create_fail"), none, grpc::StatusCode::OK, "", 1, kGiB,
       ""},
      {"lookup fails: created", std::nullopt, none, grpc::StatusCode::OK, "", 1, kGiB, ""},
      {"snapshot source", std::nullopt, snapshot, grpc::StatusCode::UNIMPLEMENTED, "", 0, 0, ""},
      {"volume source", std::nullopt, volume, grpc::StatusCode::UNIMPLEMENTED, "", 0, 0, ""},
      {"source of no known kind", std::nullopt, unknownKind, grpc::StatusCode::INVALID_ARGUMENT,
       "volume content source names neither a snapshot nor a volume", 0, 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    const std::string name = "pvc-e" + std::to_string(n++);
    if (c.lun) {
      // The table's rows are const and all say "pvc-1", so a copy takes the case's own name;
      // otherwise each LUN would meet those of earlier cases.
      sim::SimLun l = *c.lun;
      l.name = name;
      sim_.PutLun(l);
    }
    auto req = Create(name);
    c.change(req);
    v1::CreateVolumeResponse resp;
    const grpc::Status st = Run(req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(sim_.Requests(kCreatePath).size(), c.creates);
    if (!st.ok()) continue;
    EXPECT_EQ(resp.volume().volume_id(), name);
    EXPECT_EQ(resp.volume().capacity_bytes(), c.capacity);
    const auto& vc = resp.volume().volume_context();
    EXPECT_EQ(vc.count("lun") ? vc.at("lun") : "", c.lunKey);
    EXPECT_EQ(vc.at("policyId"), "pol-1");
    // An adopted LUN has no task to wait for, so polling one would be an error even if the call
    // succeeded.
    if (!c.lunKey.empty()) EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 0u);
  }
  // The number in the name is the row's place in the table: pvc-e0 is the first row and pvc-e4 the
  // fifth, "still creating". A row inserted above them shifts these names.
  EXPECT_TRUE(log_.Contains("CreateVolume: volume pvc-e0 already exists, need to setting some attributes"));
  EXPECT_TRUE(log_.Contains("CreateVolume: volume pvc-e4 already exists, but status creating is not available"));
  EXPECT_TRUE(log_.Contains("CreateVolume: get target info failed:<nil>"));
}

TEST_F(CreateTest, TwoStringTokenPollsUnderTasks) {
  // The number of values in the login's cookies decides the path of the polls: with two they go to
  // /api/tasks/, and nothing may go to /api/kt_tasks/.
  sim_.SetCookieValues(2);
  sim_.SetTaskPlan({2, "success"});
  ASSERT_TRUE(Run(Create()).ok());
  EXPECT_EQ(sim_.Requests("/api/tasks/1").size(), 2u);
  EXPECT_TRUE(sim_.Requests("/api/kt_tasks/1").empty());
}

// A call whose caller gives up leaves the task running; the retry with the
// same name fails while the LUN is being made and adopts it once it is.
TEST_F(CreateTest, DeadlineEndsTheWaitAndTheRetryAdopts) {
  libs::SetTaskWaitForTest({});  // real pauses, cut short by the deadline
  // Far more polls than fit into 300 ms with real pauses, so it is the deadline that ends the wait
  // and not the task.
  sim_.SetTaskPlan({1000, "success"});
  const grpc::Status first = Run(Create(), nullptr, platform::CallContext::WithTimeout(std::chrono::milliseconds(300)));
  EXPECT_EQ(first.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(first.error_message(), "task 1 of volume pvc-1 still running when the call ended");
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-1")->status, "creating");

  const grpc::Status second = Run(Create());
  EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second.error_message(), "create volume failed");

  // Read before the task is finished and compared with the "lun" of the last reply, which shows
  // that the retry adopted the very LUN the first call had started.
  const int64_t tid = sim_.GetLun(kPoolId, "pvc-1")->tid;
  sim_.FinishTask("1");  // as the storage system does, polled or not
  v1::CreateVolumeResponse resp;
  ASSERT_TRUE(Run(Create(), &resp).ok());
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(tid));
  // Counted over all three calls, as nothing was cleared in between: neither retry posted a second
  // create.
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 1u);
  EXPECT_EQ(sim_.Luns().size(), 1u);
}

// A storage system that holds a request past the call's deadline: the
// request ends with the call, and nothing more is sent (before, each request
// ran to its own 60 s limit and the create POST followed long after the
// caller had given up).
TEST_F(CreateTest, RequestsEndWithTheCall) {
  const std::string lookup = "/api/pools/kt_get_pool_and_policy_id";
  // The three times are far apart on purpose: the storage holds the request for 60 s, the call may
  // take 2 s, and the test waits 20 s. A call that ends within the 20 s was ended by its deadline
  // and not by the reply.
  sim_.SetFault("GET", lookup, sim::Fault{0, std::nullopt, std::chrono::seconds(60)});
  auto call = std::async(std::launch::async, [&] {
    return Run(Create(), nullptr, platform::CallContext::WithTimeout(std::chrono::seconds(2)));
  });
  // If this fails, the future from std::async still blocks in its destructor until the call
  // returns, so the thread does not outlive the fixture it uses.
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call outlived its deadline";
  const grpc::Status st = call.get();
  // A deadline that cuts off a request is reported as the failure of that step, here the lookup.
  // DEADLINE_EXCEEDED is the answer when the wait for the task is cut; the log alone names the
  // deadline here.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "get volume by id error: " + std::string(kPool));
  EXPECT_TRUE(log_.Contains("context deadline exceeded"));
  const auto sent = sim_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, lookup) << "a request was sent after the held one";
  EXPECT_TRUE(sim_.Requests(kCreatePath).empty());
}

}  // namespace
}  // namespace lunbridge::zarn
