// GetISCSIInfo: the target description the node side attaches, built from
// the volume context and the node-publish secrets, with the LUN looked up
// on the simulator when the context gives no number.
#include <gtest/gtest.h>

#include <optional>

#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
// The path of the LUN lookup. Tests count the requests recorded under it to tell a number fetched
// from the simulator from one taken out of the context.
constexpr const char* kLunPath = "/api/luns/kt_get_lun_info";

// Builds publish requests on top of the backend fixture. The context is passed in as a plain map
// so that a test can change or add keys before the request is made.
class IscsiInfoTest : public ZarnBackendTest {
 protected:
  v1::NodePublishVolumeRequest Request(const std::map<std::string, std::string>& context) {
    v1::NodePublishVolumeRequest req;
    req.set_volume_id("pvc-1");
    FillSecrets(req.mutable_secrets());
    req.mutable_volume_context()->insert(context.begin(), context.end());
    return req;
  }
  // The two keys without which a target is refused. There is no "Lun" key, so a request made from
  // this map unchanged leads to a lookup on the simulator.
  static std::map<std::string, std::string> Target() {
    return {{"targetPortal", "10.0.0.1:3260"}, {"iqn", "iqn.2020-01.net.zarn:pool"}};
  }
};

TEST_F(IscsiInfoTest, DiskFromContextAndSecrets) {
  auto ctx = Target();
  ctx["targetPortal"] = "10.0.0.1";
  ctx["portals"] = R"(["10.0.0.2:3261","10.0.0.3","10.0.0.1"])";
  ctx["Lun"] = "5";
  ctx["iscsiInterface"] = "iface0";
  ctx["initiatorName"] = "iqn.1993-08.org.node:01";
  const auto req = Request(ctx);
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(disk.Portals,
            (std::vector<std::string>{"10.0.0.1:3260", "10.0.0.2:3261", "10.0.0.3:3260", "10.0.0.1:3260"}));
  EXPECT_EQ(disk.Iqn, "iqn.2020-01.net.zarn:pool:pvc-1");
  EXPECT_EQ(disk.Lun, 5);
  EXPECT_EQ(disk.Iface, "iface0");
  EXPECT_EQ(disk.InitiatorName, "iqn.1993-08.org.node:01");
  EXPECT_EQ(disk.VolName, "pvc-1");
  EXPECT_EQ(disk.Secret, libs::SecretMap(req.secrets().begin(), req.secrets().end()));
  EXPECT_FALSE(disk.ChapSession);
  EXPECT_FALSE(disk.ChapDiscovery);
  EXPECT_EQ(disk.SessionSecret, tools::Secrets{});
  EXPECT_TRUE(sim_.Requests(kLunPath).empty()) << "a LUN number in the context needs no lookup";
  EXPECT_TRUE(log_.Contains("get volume name sucess: pvc-1"));
}

// The "Lun" key decides between the context's number and a lookup; either
// way the number is the low 8 bits, 0 taken as 1. The connection listing
// asks with the number's text.
TEST_F(IscsiInfoTest, LunNumbers) {
  // The simulator's number is 7, which no row of the table gives in its context, so a result of 7
  // can only come from the lookup.
  sim_.PutLun(Lun("pvc-1", 7, 1));
  struct Case {
    std::optional<std::string> lun;  // none: key absent
    int32_t want;
    bool lookup;
    std::string connText;
    std::string wantErr;
  };
  // An absent key, an empty value and "0" lead to a lookup, but "00" is parsed, gives 0 and
  // becomes 1. 300 is 256 + 44 and leaves 44, -1 has its low 8 bits all set and leaves 255, 256
  // leaves 0 and so becomes 1. A plus sign is accepted, a leading blank is not.
  const Case cases[] = {
      {"5", 5, false, "5", ""},
      {"0", 7, true, "7", ""},
      {"", 7, true, "7", ""},
      {std::nullopt, 7, true, "7", ""},
      {"00", 1, false, "00", ""},
      {"300", 44, false, "300", ""},
      {"-1", 255, false, "-1", ""},
      {"256", 1, false, "256", ""},
      {"+5", 5, false, "+5", ""},
      {"abc", 0, false, "", R"(parsing "abc": invalid syntax)"},
      {" 5", 0, false, "", R"(parsing " 5": invalid syntax)"},
      {"99999999999999999999", 0, false, "", R"(parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lun.value_or("(absent)"));
    // Requests pile up in the simulator, so the counts below hold for one row only after this
    // reset.
    sim_.ClearRequests();
    auto ctx = Target();
    if (c.lun) ctx["Lun"] = *c.lun;
    auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(ctx));
    EXPECT_EQ(err.message(), c.wantErr);
    if (!err) EXPECT_EQ(disk.Lun, c.want);
    EXPECT_EQ(sim_.Requests(kLunPath).size(), c.lookup ? 1u : 0u);
    // The listing gets the context's text as written, "300" and not 44, so the cut to 8 bits must
    // not reach this path.
    const auto conns = sim_.Requests("/api/luns/kt_lun_get_all_clients/" + c.connText);
    EXPECT_EQ(conns.size(), c.wantErr.empty() ? 1u : 0u);
  }
  EXPECT_TRUE(log_.Contains("get volume pvc-1 lunid 7 is success"));
}

TEST_F(IscsiInfoTest, LookedUpNumbersKeepTheLowBits) {
  // 512 has low bits of 0 and becomes 1, 257 leaves 1, 300 leaves 44, and 255 is the largest
  // number that passes unchanged.
  for (const auto& [tid, want] : {std::pair<int64_t, int32_t>{512, 1}, {257, 1}, {300, 44}, {255, 255}}) {
    SCOPED_TRACE(tid);
    sim_.PutLun(Lun("pvc-1", tid, 2));
    sim_.ClearRequests();
    auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(Target()));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(disk.Lun, want);
    // The listing is asked with the full looked-up number, 300 where the disk has 44.
    EXPECT_EQ(sim_.Requests("/api/luns/kt_lun_get_all_clients/" + std::to_string(tid)).size(), 1u);
  }
}

// The lower-case "lun" that an adopting CreateVolume writes is not read.
TEST_F(IscsiInfoTest, LowerCaseLunIsLookedUp) {
  sim_.PutLun(Lun("pvc-1", 9, 1));
  auto ctx = Target();
  ctx["lun"] = "3";
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(ctx));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(disk.Lun, 9);
  EXPECT_EQ(sim_.Requests(kLunPath).size(), 1u);
  // The lookup names the pool by its id, not by the name in the secrets, so the name has to be
  // resolved first.
  const auto q = sim_.Requests(kLunPath)[0].query;
  EXPECT_EQ(q, "lun_name=pvc-1&pool_id=pid-1");
}

TEST_F(IscsiInfoTest, Chap) {
  struct Case {
    std::string name;
    std::string session, discovery;  // context values; "-" leaves the key out
    std::vector<std::string> dropSecrets;
    bool wantSession, wantDiscovery;
    std::string wantErr;
  };
  // The text "true" switches CHAP on, for the session and for discovery separately; other
  // spellings do not. The credentials are required only when one of the two is on: the third row
  // drops both and still succeeds.
  const Case cases[] = {
      {"both on", "true", "true", {}, true, true, ""},
      {"other spellings are off", "True", "TRUE", {}, false, false, ""},
      {"absent is off", "-", "-", {"chapusername", "chappassword"}, false, false, ""},
      {"session without password", "true", "-", {"chappassword"}, false, false,
       "node.session.auth.password not found in Secret"},
      {"discovery without user", "-", "true", {"chapusername"}, false, false,
       "node.sendtargets.auth.username not found in Secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Target();
    ctx["Lun"] = "1";
    if (c.session != "-") ctx["sessionCHAPAuth"] = c.session;
    if (c.discovery != "-") ctx["discoveryCHAPAuth"] = c.discovery;
    auto req = Request(ctx);
    // CHAP credentials: no log line of the run may carry them.
    (*req.mutable_secrets())["chapusername"] = testing::Secret("chap-user");
    (*req.mutable_secrets())["chappassword"] = testing::Secret("chap-Secret-81");
    for (const auto& k : c.dropSecrets) req.mutable_secrets()->erase(k);
    auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), req);
    EXPECT_EQ(err.message(), c.wantErr);
    if (err) continue;
    EXPECT_EQ(disk.ChapSession, c.wantSession);
    EXPECT_EQ(disk.ChapDiscovery, c.wantDiscovery);
    // One user and password pair serves both uses. A use that is off must leave its secrets at
    // their defaults even when the credentials are present, as in the second row.
    const tools::Secrets chap{"chap", "chap-user", "chap-Secret-81", "", ""};
    EXPECT_EQ(disk.SessionSecret, c.wantSession ? chap : tools::Secrets{});
    EXPECT_EQ(disk.DiscoverySecret, c.wantDiscovery ? chap : tools::Secrets{});
  }
  EXPECT_TRUE(log_.Contains("handle session secert info failed:node.session.auth.password not found in Secret"));
  EXPECT_TRUE(log_.Contains("handle discovery secert info failed:node.sendtargets.auth.username not found in Secret"));
}

// Failures in the order of the checks; none of them reaches the storage
// system, and the JSON reader's error comes before the secrets check.
TEST_F(IscsiInfoTest, FailuresInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::NodePublishVolumeRequest&)> change;
    std::string wantErr;
  };
  // The returned function holds the two pointers, not copies of the text, so it is meant for
  // string literals, which outlive the table.
  auto ctxSet = [](const char* k, const char* v) {
    return [=](v1::NodePublishVolumeRequest& r) { (*r.mutable_volume_context())[k] = v; };
  };
  const Case cases[] = {
      {"no volume id", [](auto& r) { r.clear_volume_id(); }, "get volume name failed"},
      {"no target portal", [](auto& r) { r.mutable_volume_context()->erase("targetPortal"); },
       "iSCSI target information is missing"},
      {"empty iqn", ctxSet("iqn", ""), "iSCSI target information is missing"},
      {"portals no JSON",
       [](auto& r) {
         (*r.mutable_volume_context())["portals"] = "10.0.0.2,10.0.0.3";
         // With the secrets gone as well the request is wrong in two ways, and the message tells
         // which check answers first.
         r.clear_secrets();
       },
       "invalid JSON at byte 5"},
      {"portals not strings", ctxSet("portals", R"(["10.0.0.2",3])"),
       R"(json: cannot unmarshal number into member "[1]" of type string)"},
      {"portals an object", ctxSet("portals", R"({"a":"b"})"),
       "json: cannot unmarshal object into a value of type []string"},
      {"no secrets", [](auto& r) { r.clear_secrets(); }, "secrets is NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    auto req = Request(Target());
    (*req.mutable_volume_context())["Lun"] = "2";
    c.change(req);
    auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), req);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_TRUE(sim_.Requests().empty());
  }
  EXPECT_TRUE(log_.Contains("handle portals info failed:invalid JSON at byte 5"));

  // A JSON null gives no further portals.
  auto ctx = Target();
  ctx["portals"] = "null";
  ctx["Lun"] = "2";
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(ctx));
  EXPECT_FALSE(err);
  EXPECT_EQ(disk.Portals, std::vector<std::string>{"10.0.0.1:3260"});
}

// A publish whose call has ended sends nothing for the LUN lookup.
TEST_F(IscsiInfoTest, EndedCallSendsNothing) {
  sim_.PutLun(Lun("pvc-1", 7, 1));
  // The deadline lies 1 ms in the past when the call starts, so the test needs no wait. The
  // context has no LUN number, so the call has to log in for the lookup, and that is the step that
  // reports the error.
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::WithTimeout(std::chrono::milliseconds(-1)),
                                          Request(Target()));
  EXPECT_EQ(err.message(), "get token failed");
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(IscsiInfoTest, LookupErrorsComeBackUnchanged) {
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(Target()));
  EXPECT_EQ(err.message(), "get Lun-id failed");
  auto req = Request(Target());
  (*req.mutable_secrets())["restfulvolumeid"] = "";
  auto [disk2, err2] = plugin_.GetISCSIInfo(platform::CallContext::Background(), req);
  EXPECT_EQ(err2.message(), "Invaild secert info");
}

TEST_F(IscsiInfoTest, ConnectionsAreLoggedOnly) {
  sim_.PutLun(Lun("pvc-1", 4, 1));
  // Each pair is an address and its link status. Status 0 is left out of the log line, while 1 and
  // 2 are both listed, so a link does not need status 1 to count as connected.
  sim_.SetConnections(4, {{"10.0.0.7", 1}, {"10.0.0.8", 0}, {"10.0.0.9", 2}});
  auto [disk, err] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(Target()));
  ASSERT_FALSE(err);
  EXPECT_FALSE(log_.Ending("[Record] pvc-1 connection info 10.0.0.7 10.0.0.9 ").empty());

  // No connected initiator, or a listing that fails: nothing logged, same disk.
  for (const auto& fault : {sim::Fault{0, R"({"success":1,"data":[{"acl_ip":"10.0.0.8","link_status":0}]})"},
                            sim::Fault{500, "down"}}) {
    sim_.SetFault("GET", "/api/luns/kt_lun_get_all_clients/4", fault);
    // The log still holds the [Record] line from the first call, so only lines added from here on
    // are searched.
    const size_t before = log_.Lines().size();
    auto [again, err2] = plugin_.GetISCSIInfo(platform::CallContext::Background(), Request(Target()));
    EXPECT_FALSE(err2);
    EXPECT_EQ(again.Lun, 4);
    for (size_t i = before; i < log_.Lines().size(); ++i) {
      EXPECT_EQ(log_.Lines()[i].text.find("[Record]"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lunbridge::zarn
