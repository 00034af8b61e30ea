// CreateVolume, DeleteVolume, ExpandVolume and ValidateVolumeCapabilities of
// the Zarn backend against the in-process simulator: the checks in their
// order, what each call sends, and the task waits. The end-to-end suite
// drives the same operations through the binary.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "pkg/iscsi/libs/utils.h"
#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
constexpr const char* kCreatePath = "/api/luns/kt_create_lun_for_csi";
constexpr const char* kDeletePath = "/api/luns/kt_delete_lun_for_csi";
// 64 bits wide, because sizes in these tests go past 32 bits, such as 3000 GiB.
constexpr int64_t kGiB = int64_t{1} << 30;

using Mode = v1::VolumeCapability_AccessMode_Mode;

// Fixture for the controller calls. It takes over the base constructors so that VolumeOverTls can
// pass its own server settings through, and its helpers pick out of the simulator's record the
// requests a test cares about.
class VolumeTest : public ZarnBackendTest {
 protected:
  using ZarnBackendTest::ZarnBackendTest;

  // A request that is accepted as it stands: 1 GiB is the smallest size allowed, and a lone
  // capability with a single-node mode keeps "cluster" at 0 in the create body. Tests change parts
  // of it and so know what a failure comes from.
  v1::CreateVolumeRequest Create(const std::string& name = "pvc-1") {
    v1::CreateVolumeRequest req;
    req.set_name(name);
    req.mutable_capacity_range()->set_required_bytes(kGiB);
    FillSecrets(req.mutable_secrets());
    (*req.mutable_parameters())["policyId"] = "Z29sZA==";  // "gold"
    req.add_volume_capabilities()->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
    return req;
  }
  // `resp` may be null when a test looks only at the status; the reply then goes to a local that
  // is dropped.
  grpc::Status Run(const v1::CreateVolumeRequest& req, v1::CreateVolumeResponse* resp = nullptr,
                   const platform::CallContext& ctx = {}) {
    v1::CreateVolumeResponse ignored;
    return plugin_.CreateVolume(ctx, req, resp ? resp : &ignored);
  }
  // The one create body the simulator got.
  nlohmann::ordered_json CreateBody() {
    // EXPECT is used because ASSERT does not compile in a function that returns a value. Without a
    // post the result is a null JSON value, so a test that goes on fails on its comparisons and
    // not on posts[0].
    const auto posts = sim_.Requests(kCreatePath);
    EXPECT_EQ(posts.size(), 1u);
    return posts.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(posts[0].body);
  }
  // Requests whose path starts with `prefix`.
  size_t RequestsUnder(const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.path.starts_with(prefix);
    return n;
  }
  // The storage-volume lookups, without the probes of a cached token.
  std::vector<sim::RecordedRequest> VolumeLookups() {
    std::vector<sim::RecordedRequest> out;
    for (auto& r : sim_.Requests("/api/pools/kt_get_pool_and_policy_id")) {
      // Such a probe asks with both names empty. A delete also has an empty policy name but names
      // its pool, so it is kept.
      if (r.query != "policy_name=&pool_name=") out.push_back(std::move(r));
    }
    return out;
  }
  // The id the simulator gives its next task.
  std::string NextTaskId() { return std::to_string(sim_.StateJson()["tasks"].size() + 1); }
};

// Over HTTPS with a server that keeps connections open: the requests of a
// call share one connection, and the next call goes on using it.
class VolumeOverTls : public VolumeTest {
 protected:
  VolumeOverTls() : VolumeTest(true, {0, 100}) {}
};

TEST_F(VolumeOverTls, CallsShareOneConnection) {
  ASSERT_TRUE(Run(Create("pvc-1")).ok());
  // The call's own four are the storage-volume lookup, the LUN lookup, the create post and one
  // task poll.
  EXPECT_EQ(sim_.Requests().size(), 6u);  // the login page and login, then the call's own
  EXPECT_EQ(sim_.Connections(), 1u);
  sim_.ClearRequests();
  ASSERT_TRUE(Run(Create("pvc-2")).ok());
  // The second call does not log in again: one probe of the cached token takes the place of the
  // two login requests, which makes 1 + 4.
  EXPECT_EQ(sim_.Requests().size(), 5u);
  EXPECT_EQ(sim_.Connections(), 1u);
}

// `text` with every "{name}" replaced by `name`.
std::string WithName(std::string text, const std::string& name) {
  // Each round searches from the start again, so `name` must not contain "{name}" itself or the
  // loop would not end. 6 is the length of the placeholder.
  for (size_t at; (at = text.find("{name}")) != std::string::npos;) text.replace(at, 6, name);
  return text;
}

TEST_F(VolumeTest, CreateSendsTheBodyAndWaitsForTheTask) {
  // The task ends at its third poll, which gives three polls with two pauses between them and none
  // after the last.
  sim_.SetTaskPlan({3, "success"});
  auto req = Create();
  req.mutable_capacity_range()->set_required_bytes(1610612736);  // 1.5 GiB
  (*req.mutable_parameters())["desc"] = "db <primary> & co";
  (*req.mutable_parameters())["acl"] = "10.0.0.1,,10.0.0.2 ";
  (*req.mutable_parameters())["serverType"] = "3";
  // One capability with a multi-node mode beside the single-node one is enough to turn "cluster"
  // to 1.
  req.add_volume_capabilities()->mutable_access_mode()->set_mode(v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY);
  v1::CreateVolumeResponse resp;
  ASSERT_TRUE(Run(req, &resp).ok());

  const auto posts = sim_.Requests(kCreatePath);
  ASSERT_EQ(posts.size(), 1u);
  // Compared as text, so the order of the fields and the escaping of <, > and & count as well. The
  // size is in whole GiB, 1.5 rounded up to 2. The access list is cut at each comma with nothing
  // trimmed or dropped: the double comma leaves an empty entry and the last address keeps its
  // blank. "serverType" arrives as the number 3.
  EXPECT_EQ(posts[0].body,
            R"({"name":"pvc-1","desc":"csi_auto_db \u003cprimary\u003e \u0026 co","size":2,"type":3,"preallocate":0,)"
            R"("acl_ip":["10.0.0.1","","10.0.0.2 "],"policy_id":"pol-1","vol_name":"pid-1","cluster":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  // The policy name is the decoded parameter; the ids that this lookup returns are the ones in the
  // create body above.
  EXPECT_EQ(VolumeLookups()[0].query, "policy_name=gold&pool_name=pool-a");
  EXPECT_EQ(sim_.Requests("/api/luns/kt_get_lun_info")[0].query, "lun_name=pvc-1&pool_id=pid-1");
  EXPECT_EQ(sim_.Requests("/api/kt_tasks/1").size(), 3u);
  EXPECT_EQ(Pauses(), 2u);

  EXPECT_EQ(resp.volume().volume_id(), "pvc-1");
  // The caller is told the size that was made, 2 GiB, and not the 1.5 GiB asked for.
  EXPECT_EQ(resp.volume().capacity_bytes(), 2 * kGiB);
  // The context gives back the request's parameters with one change: "policyId" now holds the id
  // found for the policy in place of the Base64 name.
  std::map<std::string, std::string> want(req.parameters().begin(), req.parameters().end());
  want["policyId"] = "pol-1";
  const std::map<std::string, std::string> got(resp.volume().volume_context().begin(),
                                               resp.volume().volume_context().end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-1")->status, "available");
  EXPECT_TRUE(log_.Contains("CreateVolume: create volume task id is 1"));
  EXPECT_TRUE(log_.Contains("CreateVolume: Create volume pvc-1 is success"));
}

TEST_F(VolumeTest, BodyFieldsFromParameters) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;  // besides "policyId"
    int64_t wantType;
    std::vector<std::string> wantAcl;
    std::string wantDesc;
  };
  // Type 2 is what an absent key gives, and "01" falls back to it too, so it is not read as the
  // number 1. An access list with n commas gives n + 1 entries: an empty or absent list gives one
  // empty entry and ",a, b," gives four, blanks kept.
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
    // A new name for each row: a LUN left by an earlier row would be adopted and no create body
    // sent.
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
TEST_F(VolumeTest, DescLimitInCodePoints) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string desc;
    size_t wantCount;
    // False for an accepted text with bytes that are no UTF-8, which cannot come back from the
    // JSON body unchanged.
    bool utf8 = true;
  };
  // 100 + 50 * 2 + 4 * 3 gives 212 for lone, cut-off and surrogate sequences, and 100 * 2 + 3 * 4
  // gives 212 for overlong ones and those past the last code point. 209 stray bytes and one
  // two-byte letter make 210 and just pass. The 210 four-byte characters are 840 bytes, so a limit
  // in bytes would refuse them.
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
    // The count is logged for accepted texts as well, so it is checked before the two outcomes
    // part.
    EXPECT_TRUE(log_.Contains("CreateVolume: descSize is  " + std::to_string(c.wantCount)));
    if (c.wantCount <= 210) {
      EXPECT_TRUE(st.ok()) << st.error_message();
      // CreateBody parses the body, and the parser takes only valid UTF-8, so even the row with
      // stray bytes has to arrive as valid JSON.
      const auto body = CreateBody();
      if (c.utf8) EXPECT_EQ(body["desc"], "csi_auto_" + c.desc);
      continue;
    }
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), platform::Sprintf("the size %v of desc %v exceeds 210", c.wantCount, c.desc));
    EXPECT_TRUE(sim_.Requests().empty());
  }
}

TEST_F(VolumeTest, PolicyIdIsStandardBase64) {
  struct Case {
    std::string name;
    // Absent and empty are both accepted and lead to a lookup with an empty policy name.
    std::optional<std::string> policyId;  // none: absent
    std::string wantPolicyName;           // sent when accepted
    bool ok;
  };
  // The standard alphabet with + and / and full padding is required; the - and _ of the URL
  // alphabet, a missing or extra =, and a blank or tab are refused.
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
    // The rows share one volume name. Once it exists a later call adopts it, but the policy lookup
    // comes before that, and the lookup is what is checked here for an accepted id.
    auto req = Create();
    if (c.policyId) (*req.mutable_parameters())["policyId"] = *c.policyId;
    else req.mutable_parameters()->erase("policyId");
    (*req.mutable_parameters())["desc"] = "keeps the map non-empty";
    const grpc::Status st = Run(req);
    const auto lookups = VolumeLookups();
    // A refused id stops the call before the lookup and is reported with a fixed message; the
    // decoder's own error goes to the log. The status is compared only here, since an accepted
    // text may decode to a name for which the simulator has no policy.
    if (!c.ok) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(st.error_message(), "invalid paraemeters policyId");
      EXPECT_TRUE(lookups.empty());
      continue;
    }
    ASSERT_EQ(lookups.size(), 1u);
    if (c.name == "plain text") continue;  // decodes to bytes no policy has
    // Decoded bytes are escaped before they go into the query, which matters for the row whose
    // name is two non-ASCII bytes.
    EXPECT_EQ(lookups[0].query, "policy_name=" + libs::codec::EscapeQueryComponent(c.wantPolicyName) + "&pool_name=pool-a");
  }
  EXPECT_TRUE(log_.Contains("CreateVolume: decode paraemeters policyId failed:illegal base64 data at input byte"));
}

TEST_F(VolumeTest, ChecksBeforeTheLoginInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::CreateVolumeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  // 1073741823 is 2^30 - 1, one byte short of the minimum. Secrets that are wholly absent and
  // secrets with an empty or missing entry give different messages, so the two must stay separate
  // checks.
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
  // The record is not cleared between rows, so this one line covers them all: no refusal here
  // costs a login.
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_TRUE(log_.Contains("CreateVolume: volumeName is NULL"));
  EXPECT_TRUE(log_.Contains("CreateVolume: secrets is NULL"));
  EXPECT_TRUE(log_.Contains("CreateVolume: para is NULL"));
}

TEST_F(VolumeTest, StorageFailures) {
  struct Case {
    std::string name;
    // Gets the id of the next task as well, since a fault on the poll has to be set on that task's
    // path before the create call starts.
    std::function<void(v1::CreateVolumeRequest&, sim::ZarnSim&, const std::string& nextTask)> arrange;
    grpc::StatusCode code;
    std::string message;  // "{name}" is the volume's name
    std::string logLine;
  };
  // The rows follow the path of a call: login, storage-volume and policy lookup, capabilities,
  // create post, task. An unknown policy fails in the same lookup as an unknown storage volume and
  // so reports the pool's name. A task that ends in failure passes its status text on as the
  // message, while a failed poll gets a message of its own.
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
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults, the task plan and the cached login outlive a row, so all three are set back before
    // the next.
    sim_.ClearFaults();
    sim_.SetTaskPlan({1, "success"});
    std::remove(CachePath().c_str());
    // A failed create may leave a LUN behind, which would change the path of a later call under
    // the same name.
    const std::string name = "pvc-f" + std::to_string(n++);
    auto req = Create(name);
    c.arrange(req, sim_, NextTaskId());
    const grpc::Status st = Run(req);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), WithName(c.message, name));
    if (!c.logLine.empty()) EXPECT_FALSE(log_.Ending(WithName(c.logLine, name)).empty()) << c.logLine;
  }
}

// The LUN lookup's three outcomes, and the content source tested after it.
TEST_F(VolumeTest, ExistingLuns) {
  struct Case {
    std::string name;
    std::optional<sim::SimLun> lun;
    std::function<void(v1::CreateVolumeRequest&)> change;
    grpc::StatusCode code;
    std::string message;
    // How many create posts the row sends; 0 shows that a LUN was adopted or the call was refused.
    size_t creates;
    int64_t capacity;
    std::string lunKey;  // "lun" in the context; "" for none
  };
  auto snapshot = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source()->mutable_snapshot()->set_snapshot_id("s1"); };
  auto volume = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source()->mutable_volume()->set_volume_id("v1"); };
  // Taking the mutable pointer is enough to mark the source as present while its kind stays unset.
  auto unknownKind = [](v1::CreateVolumeRequest& r) { r.mutable_volume_content_source(); };
  auto none = [](v1::CreateVolumeRequest&) {};
  // An adopted LUN reports its own size, 0.5 GiB being 536870912 bytes though 1 GiB was asked for,
  // and puts its number under "lun". Because adoption comes first, a snapshot source does not
  // matter when an available LUN exists; the same source without a LUN is UNIMPLEMENTED.
  // "create_fail" leads to a new create just as a missing LUN does, whereas "creating" or a size
  // of 0 fails the call with no post sent.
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
      // The table's LUNs are all called pvc-1; each is stored under the row's own name so that no
      // row meets the LUN of another.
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
    // at() must not be called for a missing key, so count() is asked first.
    EXPECT_EQ(vc.count("lun") ? vc.at("lun") : "", c.lunKey);
    EXPECT_EQ(vc.at("policyId"), "pol-1");
    // An adopted LUN has no task to wait for.
    if (!c.lunKey.empty()) EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 0u);
  }
  // The names count the rows from 0: pvc-e0 is the first row and pvc-e4 the one still creating.
  EXPECT_TRUE(log_.Contains("CreateVolume: volume pvc-e0 already exists, need to setting some attributes"));
  EXPECT_TRUE(log_.Contains("CreateVolume: volume pvc-e4 already exists, but status creating is not available"));
  EXPECT_TRUE(log_.Contains("CreateVolume: get target info failed:<nil>"));
}

TEST_F(VolumeTest, TwoStringTokenPollsUnderTasks) {
  // With two cookie values the polls go to /api/tasks/ in place of the /api/kt_tasks/ seen in the
  // other tests. Both paths are checked, so a call that mixed the two would show.
  sim_.SetCookieValues(2);
  sim_.SetTaskPlan({2, "success"});
  ASSERT_TRUE(Run(Create()).ok());
  EXPECT_EQ(sim_.Requests("/api/tasks/1").size(), 2u);
  EXPECT_TRUE(sim_.Requests("/api/kt_tasks/1").empty());
}

// A call whose caller gives up leaves the task running; the retry with the
// same name fails while the LUN is being made and adopts it once it is.
TEST_F(VolumeTest, DeadlineEndsTheWaitAndTheRetryAdopts) {
  libs::SetTaskWaitForTest({});  // real pauses, cut short by the deadline
  // 1000 polls are far more than the 300 ms of the call leave time for, so the task is still
  // running when the call ends.
  sim_.SetTaskPlan({1000, "success"});
  const grpc::Status first = Run(Create(), nullptr, platform::CallContext::WithTimeout(std::chrono::milliseconds(300)));
  // Running out of time during the wait has a status of its own that names the task, so a caller
  // can tell it from a task that failed.
  EXPECT_EQ(first.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(first.error_message(), "task 1 of volume pvc-1 still running when the call ended");
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-1")->status, "creating");

  // The first call's LUN is still in status creating, so this attempt neither adopts it nor sends
  // a second create.
  const grpc::Status second = Run(Create());
  EXPECT_EQ(second.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(second.error_message(), "create volume failed");

  // Read before the last call, so that the adopted number can be compared with that of the LUN the
  // first call made.
  const int64_t tid = sim_.GetLun(kPoolId, "pvc-1")->tid;
  sim_.FinishTask("1");  // as the storage system does, polled or not
  v1::CreateVolumeResponse resp;
  ASSERT_TRUE(Run(Create(), &resp).ok());
  EXPECT_EQ(resp.volume().volume_context().at("lun"), std::to_string(tid));
  // Three calls, one create post and one LUN: a retry must not make a second volume.
  EXPECT_EQ(sim_.Requests(kCreatePath).size(), 1u);
  EXPECT_EQ(sim_.Luns().size(), 1u);
}

// A storage system that holds a request past the call's deadline: the
// request ends with the call, and nothing more is sent (before, each request
// ran to its own 60 s limit and the create POST followed long after the
// caller had given up).
TEST_F(VolumeTest, RequestsEndWithTheCall) {
  const std::string lookup = "/api/pools/kt_get_pool_and_policy_id";
  sim_.SetFault("GET", lookup, sim::Fault{0, std::nullopt, std::chrono::seconds(60)});
  // Run on a thread of its own so that wait_for can give up after 20 s, between the 2 s deadline
  // and the 60 s hold. Should that happen, the future's destructor still blocks until the call is
  // over, so a failing run takes that long.
  auto call = std::async(std::launch::async, [&] {
    return Run(Create(), nullptr, platform::CallContext::WithTimeout(std::chrono::seconds(2)));
  });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the call outlived its deadline";
  const grpc::Status st = call.get();
  // A deadline that cuts off a request shows as the failure of that request, here INTERNAL from
  // the lookup, and not as the DEADLINE_EXCEEDED given by the task wait. The cause is found in the
  // log.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "get volume by id error: " + std::string(kPool));
  EXPECT_TRUE(log_.Contains("context deadline exceeded"));
  // The held request is recorded although it got no answer, so its place at the end of the record
  // proves that nothing followed it.
  const auto sent = sim_.Requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().path, lookup) << "a request was sent after the held one";
  EXPECT_TRUE(sim_.Requests(kCreatePath).empty());
}

TEST_F(VolumeTest, Delete) {
  // Makes a complete request for `id`; `change` runs last and may remove what was filled in.
  auto del = [&](const std::string& id, const std::function<void(v1::DeleteVolumeRequest&)>& change = {}) {
    v1::DeleteVolumeRequest req;
    req.set_volume_id(id);
    FillSecrets(req.mutable_secrets());
    if (change) change(req);
    v1::DeleteVolumeResponse resp;
    return plugin_.DeleteVolume({}, req, &resp);
  };
  sim_.PutLun(Lun("pvc-1", 5, 1));
  sim_.SetTaskPlan({2, "success"});
  ASSERT_TRUE(del("pvc-1").ok());
  const auto posts = sim_.Requests(kDeletePath);
  ASSERT_EQ(posts.size(), 1u);
  // The post names the pool by the id found for pool-a. A delete has no policy, so that lookup
  // goes out with an empty policy name.
  EXPECT_EQ(posts[0].body, R"({"lun_name":"pvc-1","pool_id":"pid-1"})");
  EXPECT_EQ(VolumeLookups()[0].query, "policy_name=&pool_name=pool-a");
  EXPECT_EQ(sim_.Requests("/api/kt_tasks/1").size(), 2u);
  EXPECT_FALSE(sim_.GetLun(kPoolId, "pvc-1"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Delete volume pvc-1 is success"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: delete volume success"));

  // Nothing to delete: an empty task id, no poll.
  sim_.ClearRequests();
  // The repeated delete still sends its post and succeeds, so a caller may retry a delete that
  // already went through.
  ASSERT_TRUE(del("pvc-1").ok());
  EXPECT_EQ(sim_.Requests(kDeletePath).size(), 1u);
  EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 0u);
  EXPECT_TRUE(log_.Contains("volume is not exist, delete volume success"));

  struct Case {
    std::string name;
    std::string id;
    std::function<void(v1::DeleteVolumeRequest&)> change;
    // Prepares the simulator after the resets of the row. It is empty where the simulator behaves
    // as usual, and calling an empty function would throw, so it is tested first.
    std::function<void(sim::ZarnSim&, const std::string& nextTask)> arrange;
    grpc::StatusCode code;
    std::string message;
  };
  // The last three rows fail at the post, by the task's own result and at the poll. The first of
  // them passes the post's error on, the second the task's status text, and the third gives a
  // message naming the volume.
  const Case cases[] = {
      {"no id", "", {}, {}, grpc::StatusCode::INVALID_ARGUMENT, "invalid volume ID"},
      {"no secrets", "pvc-2", [](auto& r) { r.clear_secrets(); }, {}, grpc::StatusCode::INVALID_ARGUMENT,
       "secerts not found for delete volume:pvc-2"},
      {"no url", "pvc-2", [](auto& r) { r.mutable_secrets()->erase("restfulurl"); }, {},
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"wrong password", "pvc-2", [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; }, {},
       grpc::StatusCode::INTERNAL, "get token failed"},
      {"unknown storage volume", "pvc-2", [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = "nope"; }, {},
       grpc::StatusCode::INTERNAL, "get volume by id error: "},
      {"post refused", "pvc-2", {},
       [](auto& s, auto&) { s.SetFault("POST", kDeletePath, sim::Fault{500, "x"}); }, grpc::StatusCode::INTERNAL,
       "Exceed retry times: post request has error, errno:500"},
      {"task fails", "pvc-2", {}, [](auto& s, auto&) { s.SetTaskPlan({1, "failure"}); }, grpc::StatusCode::INTERNAL,
       "failure"},
      {"poll fails", "pvc-2", {},
       [](auto& s, auto& next) { s.SetFault("GET", "/api/kt_tasks/" + next, sim::Fault{0, R"({"success":0})"}); },
       grpc::StatusCode::INTERNAL, "Failed to get Delete volume pvc-2 progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.SetTaskPlan({1, "success"});
    // A row may have deleted the LUN, so it is put back each time. Without it the delete would get
    // no task id, and the rows about the task could not reach their failure.
    sim_.PutLun(Lun("pvc-2", 6, 1));
    std::remove(CachePath().c_str());  // a cached session would stand in for a wrong password
    if (c.arrange) c.arrange(sim_, NextTaskId());
    const grpc::Status st = del(c.id, c.change);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_TRUE(log_.Contains("DeleteVolume: delete lun failed:post request has error, errno:500"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Check volume name pvc-2 to Delete failed, error: failure"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Failed to get create volume progress, volume name: pvc-2, error: <nil>"));
}

TEST_F(VolumeTest, Expand) {
  // Both bounds are set even when they are 0. A limit of 0 stands for no limit, as 1.5 GiB with
  // limit 0 is accepted.
  auto expand = [&](int64_t required, int64_t limit, v1::ControllerExpandVolumeResponse* resp,
                    const std::function<void(v1::ControllerExpandVolumeRequest&)>& change = {}) {
    v1::ControllerExpandVolumeRequest req;
    req.set_volume_id("pvc-1");
    req.mutable_capacity_range()->set_required_bytes(required);
    req.mutable_capacity_range()->set_limit_bytes(limit);
    FillSecrets(req.mutable_secrets());
    if (change) change(req);
    return plugin_.ExpandVolume({}, req, resp);
  };
  sim_.PutLun(Lun("pvc-1", 5, 1));
  struct Case {
    int64_t required, limit;
    int64_t wantGiB;
  };
  // Rounded up to whole GiB: 1.5 gives 2, exactly 2 stays 2 and may equal the limit, one byte more
  // gives 3, and 0 stays 0 and is still sent. 2^62 + 1 bytes give 2^32 + 1 GiB, which needs
  // integer arithmetic wider than 32 bits; a double would lose the last byte.
  for (const Case& c : {Case{1610612736, 0, 2}, Case{2 * kGiB, 2 * kGiB, 2}, Case{2 * kGiB + 1, 0, 3},
                        Case{0, 0, 0}, Case{(int64_t{1} << 62) + 1, 0, (int64_t{1} << 32) + 1}}) {
    SCOPED_TRACE(c.required);
    sim_.ClearRequests();
    v1::ControllerExpandVolumeResponse resp;
    const grpc::Status st = expand(c.required, c.limit, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.capacity_bytes(), c.wantGiB * kGiB);
    EXPECT_TRUE(resp.node_expansion_required());
    const auto posts = sim_.Requests("/api/luns/kt_expand_lun_for_csi");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"lun_name":"pvc-1","expand_size":)" + std::to_string(c.wantGiB) + "}");
  }
  EXPECT_TRUE(log_.Contains("Start to controller expand volume pvc-1"));

  struct Refusal {
    std::string name;
    int64_t required, limit;
    std::function<void(v1::ControllerExpandVolumeRequest&)> change;
    std::function<void(sim::ZarnSim&)> arrange;
    std::string message;
    // Whether the call got as far as the simulator; it tells a refused login from missing secrets,
    // which share one message.
    bool anyRequest;
  };
  // 2^63 - 1 bytes round up to 2^33 GiB, which is 2^63 bytes and one more than the reply's signed
  // 64-bit field holds, so the size is refused before anything is sent. The last two rows wrap the
  // inner error together with the size asked for in bytes, 3 * 2^30 being 3221225472.
  const Refusal refusals[] = {
      {"no id", kGiB, 0, [](auto& r) { r.clear_volume_id(); }, {}, "No volume ID provided", false},
      {"no range", kGiB, 0, [](auto& r) { r.clear_capacity_range(); }, {}, "No capacity range provided", false},
      {"limit below required", 2147483648, 1073741824, {}, {},
       "Invalid requiredBytes 2147483648 or small maxSize 1073741824", false},
      {"negative", -1, 0, {}, {}, "Invalid requiredBytes -1 or small maxSize 0", false},
      {"round-up beyond the reply's range", INT64_MAX, 0, {}, {},
       "Invalid requiredBytes 9223372036854775807 or small maxSize 0", false},
      {"no secrets", kGiB, 0, [](auto& r) { r.clear_secrets(); }, {}, "Secrets not found for volume:pvc-1", false},
      {"no login", kGiB, 0, [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; }, {},
       "Secrets not found for volume:pvc-1", true},
      {"task fails", 3 * kGiB, 0, {}, [](auto& s) { s.SetTaskPlan({1, "failure"}); },
       "Expand pvc-1 to 3221225472 failed, err rpc error: code = Internal desc = Progress {task} progress failure", true},
      {"unknown LUN", kGiB, 0, [](auto& r) { r.set_volume_id("nope"); }, {},
       R"(Expand nope to 1073741824 failed, err rpc error: code = Internal desc = Expand volume failed: post response {"success":0,"message":"lun not found"} has error, errno:0)",
       true},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    sim_.SetTaskPlan({1, "success"});
    if (c.arrange) c.arrange(sim_);
    std::remove(CachePath().c_str());
    std::string want = c.message;
    // The message holds the task's id, which has to be worked out before the call adds its own
    // task to the count.
    if (const size_t at = want.find("{task}"); at != std::string::npos) want.replace(at, 6, NextTaskId());
    v1::ControllerExpandVolumeResponse resp;
    const grpc::Status st = expand(c.required, c.limit, &resp, c.change);
    // The refusals share this code, even a failed login or a task whose inner error says Internal,
    // so only the message tells them apart.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), want);
    EXPECT_EQ(!sim_.Requests().empty(), c.anyRequest);
  }
  EXPECT_TRUE(log_.Contains("ControllerExpandVolume: secerts is NULL"));
  EXPECT_TRUE(log_.Contains("ControllerExpandVolume: getQuorvelClient is NUll"));
  EXPECT_TRUE(log_.Contains("expand pvc-1 to 3221225472 failed, err rpc error: code = Internal desc = Progress"));
}

TEST_F(VolumeTest, Validate) {
  // Starts from one valid request and lets `change` undo parts of it. The capabilities are built
  // from bare modes, so one without a mode has to be added through `change`.
  auto validate = [&](std::vector<Mode> modes, v1::ValidateVolumeCapabilitiesResponse* resp,
                      const std::function<void(v1::ValidateVolumeCapabilitiesRequest&)>& change = {}) {
    v1::ValidateVolumeCapabilitiesRequest req;
    req.set_volume_id("pvc-1");
    FillSecrets(req.mutable_secrets());
    for (Mode m : modes) req.add_volume_capabilities()->mutable_access_mode()->set_mode(m);
    if (change) change(req);
    return plugin_.ValidateVolumeCapabilities({}, req, resp);
  };
  const Mode snw = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER;
  const Mode snro = v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_READER_ONLY;
  // Repeating the accepted mode does no harm, and with no capabilities there is nothing to refuse.
  for (const auto& modes : {std::vector<Mode>{snw}, std::vector<Mode>{snw, snw}, std::vector<Mode>{}}) {
    v1::ValidateVolumeCapabilitiesResponse resp;
    ASSERT_TRUE(validate(modes, &resp).ok());
    ASSERT_TRUE(resp.has_confirmed());
    EXPECT_EQ(resp.confirmed().volume_capabilities_size(), static_cast<int>(modes.size()));
    EXPECT_TRUE(resp.confirmed().volume_context().empty());
    EXPECT_TRUE(resp.confirmed().parameters().empty());
  }
  EXPECT_TRUE(sim_.Requests("/api/luns/kt_get_lun_info").empty()) << "the LUN is not looked up";

  struct Case {
    std::string name;
    std::vector<Mode> modes;
    std::function<void(v1::ValidateVolumeCapabilitiesRequest&)> change;
    grpc::StatusCode code;
    std::string message;
  };
  // A missing id and missing or empty secrets give INVALID_ARGUMENT. The rows that fail at the
  // login or the storage-volume lookup give INTERNAL, and so do those with a wrong mode.
  const Case cases[] = {
      {"second mode", {snw, snro}, {}, grpc::StatusCode::INTERNAL, "access mode not WriteReadOnce"},
      {"no access mode", {snw}, [](auto& r) { r.add_volume_capabilities(); }, grpc::StatusCode::INTERNAL,
       "access mode not WriteReadOnce"},
      {"no id", {snw}, [](auto& r) { r.clear_volume_id(); }, grpc::StatusCode::INVALID_ARGUMENT, "invalid name"},
      {"no secrets", {snw}, [](auto& r) { r.clear_secrets(); }, grpc::StatusCode::INVALID_ARGUMENT,
       "secerts not found for ValidateVolumeCapabilities volume:pvc-1"},
      {"empty user", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulusername"] = ""; },
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"wrong password", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; },
       grpc::StatusCode::INTERNAL, "get token failed for delete volume:pvc-1"},
      {"unknown storage volume", {snw}, [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = "nope"; },
       grpc::StatusCode::INTERNAL, "get volume by id error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed for each row so that the password is really tried and no earlier login is reused.
    std::remove(CachePath().c_str());
    v1::ValidateVolumeCapabilitiesResponse resp;
    const grpc::Status st = validate(c.modes, &resp, c.change);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // The caller must not find a confirmation in a reply whose status is an error.
    EXPECT_FALSE(resp.has_confirmed());
  }
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: Start to validate volume capabilities: pvc-1"));
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: get token failed"));
  EXPECT_TRUE(log_.Contains("ValidateVolumeCapabilities: get volume id answered success -2"));
}

}  // namespace
}  // namespace lunbridge::zarn
