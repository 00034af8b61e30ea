// GetISCSIInfo of the Vesk backend: the target description built from the
// volume context and the node-publish secrets, CHAP on unless the context
// says otherwise, and the LUN looked up on the simulator (getIscsiInfo)
// when the context's "lun" gives none.
#include <gtest/gtest.h>

#include <optional>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/lun_lookup.h"
#include "test/vesk/vesk_backend.h"

namespace lunbridge::vesk {
namespace {

namespace v1 = csi::v1;
using Context = std::map<std::string, std::string>;

// Builds node-publish requests for volume "pvc-1" and hands them to the plugin. The tests vary the
// context or the secrets, then compare the returned disk and the requests the simulator recorded.
class IscsiInfoTest : public VeskBackendTest {
 protected:
  // Starts from a full set of secrets, so a test for a missing or wrong one erases or overwrites
  // it afterwards. The volume id is also the name under which the LUN is put on the simulator.
  v1::NodePublishVolumeRequest Request(const Context& context) {
    v1::NodePublishVolumeRequest req;
    req.set_volume_id("pvc-1");
    FillSecrets(req.mutable_secrets());
    req.mutable_volume_context()->insert(context.begin(), context.end());
    return req;
  }
  // Has no "lun" key, so a request made from it alone leads to a lookup on the storage system.
  static Context Target() { return {{"targetPortal", "10.0.0.1:3260"}, {"iqn", "iqn.2020-01.com.vesk:t"}}; }
  platform::Result<libs::IscsiDisk> Describe(const v1::NodePublishVolumeRequest& req) {
    return plugin_.GetISCSIInfo(platform::CallContext::Background(), req);
  }
  // Counts GET requests only, since deletes use the same path. The login and the storage volume
  // lookup have paths of their own and are not included.
  size_t LunLookups() {
    size_t n = 0;
    for (const auto& r : sim_.Requests(kTargetPath)) n += r.method == "GET";
    return n;
  }
  // The value expected for both session and discovery when CHAP is on: one user and password serve
  // both, and the last two fields stay empty.
  tools::Secrets Chap() const { return tools::Secrets{"chap", kChapUser, chapPassword_, "", ""}; }
};

TEST_F(IscsiInfoTest, DiskFromContextAndSecrets) {
  auto ctx = Target();
  ctx["targetPortal"] = "10.0.0.1";
  ctx["portals"] = R"(["[fe80::1]","10.0.0.2:3261","10.0.0.3","10.0.0.1"])";
  ctx["lun"] = "7";
  ctx["iscsiInterface"] = "iface0";
  ctx["initiatorName"] = "iqn.1993-08.org.node:01";
  const auto req = Request(ctx);
  auto [disk, err] = Describe(req);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(disk.Portals, (std::vector<std::string>{"10.0.0.1:3260", "[fe80::1]", "10.0.0.2:3261", "10.0.0.3:3260",
                                                    "10.0.0.1:3260"}));
  // The target name is the context's iqn, a colon and the volume id.
  EXPECT_EQ(disk.Iqn, "iqn.2020-01.com.vesk:t:pvc-1");
  EXPECT_EQ(disk.Lun, 7);
  EXPECT_EQ(disk.Iface, "iface0");
  EXPECT_EQ(disk.InitiatorName, "iqn.1993-08.org.node:01");
  EXPECT_EQ(disk.VolName, "pvc-1");
  EXPECT_EQ(disk.Secret, libs::SecretMap(req.secrets().begin(), req.secrets().end()));
  // Both CHAP flags are absent, so both are on.
  EXPECT_TRUE(disk.ChapSession);
  EXPECT_TRUE(disk.ChapDiscovery);
  EXPECT_EQ(disk.SessionSecret, Chap());
  EXPECT_EQ(disk.DiscoverySecret, Chap());
  EXPECT_TRUE(sim_.Requests().empty()) << "a LUN number in the context needs no storage request";

  // A bare address is not JSON: "10.0" reads as a number, and the second dot, the fifth byte, is
  // where the reader stops.
  ctx["portals"] = "10.0.0.2";
  auto [none, parseErr] = Describe(Request(ctx));
  EXPECT_EQ(parseErr.message(), "invalid JSON at byte 5") << "the JSON reader's own error";
}

TEST_F(IscsiInfoTest, ChapFlags) {
  struct Case {
    // Absent and empty are separate inputs that must both mean on.
    std::optional<std::string> session, discovery;  // none: key absent
    bool withChapPassword;
    bool wantSession, wantDiscovery;
    std::string wantErr;
  };
  // Only an absent key, "" or "true" switches a flag on; "True" and "TRUE" do not. The password is
  // needed only for a flag that is on, so "no" for both passes without one. When it is missing,
  // the error names the flag that needed it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, true, ""},
      {"", "true", true, true, true, ""},
      {"false", "false", true, false, false, ""},
      {"True", "TRUE", true, false, false, ""},
      {"false", std::nullopt, true, false, true, ""},
      {std::nullopt, "false", false, false, false, "node.session.auth.password not found in Secret"},
      {"false", std::nullopt, false, false, false, "node.sendtargets.auth.password not found in Secret"},
      {"no", "no", false, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session.value_or("<absent>") + " / " + c.discovery.value_or("<absent>"));
    auto ctx = Target();
    ctx["lun"] = "3";
    if (c.session) ctx["sessionCHAPAuth"] = *c.session;
    if (c.discovery) ctx["discoveryCHAPAuth"] = *c.discovery;
    auto req = Request(ctx);
    if (!c.withChapPassword) req.mutable_secrets()->erase("chappassword");
    auto [disk, err] = Describe(req);
    EXPECT_EQ(err.message(), c.wantErr);
    // After an expected error the disk has no contents worth comparing.
    if (err) continue;
    EXPECT_EQ(disk.ChapSession, c.wantSession);
    EXPECT_EQ(disk.ChapDiscovery, c.wantDiscovery);
    // With a flag off, its secret must be left empty even though the password was supplied.
    EXPECT_EQ(disk.SessionSecret, c.wantSession ? Chap() : tools::Secrets{});
    EXPECT_EQ(disk.DiscoverySecret, c.wantDiscovery ? Chap() : tools::Secrets{});
  }
}

// The "lun" key decides between the context's number and a lookup; either
// way the number is the low 8 bits, 0 taken as 1.
TEST_F(IscsiInfoTest, LunNumbers) {
  struct Case {
    std::optional<std::string> lun;  // none: key absent
    int64_t tid;                     // of the LUN on the storage system
    int32_t want;
    bool lookup;
    std::string wantErr;
  };
  // Lookups happen for an absent key, "" and "0" only. "00" is parsed instead, giving 0 and so 1.
  // The low 8 bits turn 256 into 0 and then 1, -1 into 255, and a looked-up 300 into 44 (300 -
  // 256). Text that is no number is an error and does not fall back to a lookup.
  const Case cases[] = {
      {"7", 9, 7, false, ""},
      {"256", 9, 1, false, ""},
      {"257", 9, 1, false, ""},
      {"-1", 9, 255, false, ""},
      {"00", 9, 1, false, ""},
      {"abc", 9, 0, false, R"(parsing "abc": invalid syntax)"},
      {"0", 9, 9, true, ""},
      {"", 300, 44, true, ""},
      {std::nullopt, 512, 1, true, ""},
      {"Lun", 9, 0, false, R"(parsing "Lun": invalid syntax)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lun.value_or("<absent>"));
    // The context rows use 9 here, a number none of them expects, so a lookup used by mistake
    // would give a wrong LUN.
    sim_.PutLun(Lun("pvc-1", c.tid, 2));
    sim_.ClearRequests();
    auto ctx = Target();
    if (c.lun) ctx["lun"] = *c.lun;
    ctx["Lun"] = "5";  // the Zarn key is not read here
    auto [disk, err] = Describe(Request(ctx));
    EXPECT_EQ(err.message(), c.wantErr);
    if (!err) EXPECT_EQ(disk.Lun, c.want);
    EXPECT_EQ(LunLookups(), c.lookup ? 1u : 0u);
  }
  // Among the rows with a lookup only 512 ends as 1, so the line shows the number after its
  // reduction to 8 bits.
  EXPECT_TRUE(log_.Contains("get volume pvc-1 lunid 1 is success"));
  EXPECT_TRUE(log_.Contains("get volume pvc-1 info success"));
}

TEST_F(IscsiInfoTest, LunLookupFailures) {
  struct Case {
    std::string name;
    std::function<void(v1::NodePublishVolumeRequest&)> change;
    std::optional<std::pair<std::string, sim::Fault>> fault;
    int64_t lunGiB;
    std::string wantErr;
    // A full run makes 5: three for the login, one for the storage volume and one for the LUN. The
    // count tells where a row stopped: 3 is a refused login, 4 a storage volume reply without an
    // id.
    size_t requests;  // storage requests made
    size_t lunLookups;
  };
  // The sizes probe the accepted range at its edges: 49152 GiB passes, while 0 and 49153 are
  // turned down after the LUN was found.
  const Case cases[] = {
      {"no restfulvolumeid", [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = ""; }, {}, 2,
       "Invaild secert info", 0, 0},
      {"wrong password", [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "nope"; }, {}, 2,
       "get token failed", 3, 0},
      {"no volumeID in the storage volume reply", nullptr,
       {{kVolumePolicyPath, {200, R"({"code":0,"data":{"policyID":""}})"}}}, 2, "get volumeid failed", 4, 0},
      {"LUN of size 0", nullptr, {}, 0, "get lun-id failed", 5, 1},
      {"LUN of size 49153", nullptr, {}, 49153, "get lun-id failed", 5, 1},
      {"LUN of size 49152", nullptr, {}, 49152, "", 5, 1},
      {"LUN of a negative size", nullptr, {}, -3, "", 5, 1},
      {"LUN lookup rejected", nullptr, {{kTargetPath, {200, R"({"code":5})"}}}, 2, "get lun-id failed", 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a cached token each row has to log in, which keeps the request counts fixed. A
    // cached one would replace the three login requests by a single probe.
    std::remove(CachePath().c_str());
    sim_.PutLun(Lun("pvc-1", 4, c.lunGiB));
    sim_.ClearFaults();
    sim_.ClearRequests();
    if (c.fault) sim_.SetFault("GET", c.fault->first, c.fault->second);
    auto req = Request(Target());
    if (c.change) c.change(req);
    auto [disk, err] = Describe(req);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(sim_.Requests().size(), c.requests);
    EXPECT_EQ(LunLookups(), c.lunLookups);
    if (!err) EXPECT_EQ(disk.Lun, 4);
  }
  EXPECT_TRUE(log_.Contains("secert info has error"));
  EXPECT_TRUE(log_.Contains("get token failed in getISCSIInfo"));
  // The error prints as <nil> because the reply itself was accepted; only the id in it was
  // missing.
  EXPECT_TRUE(log_.Contains("get volumeid and policyid failed:<nil>"));
  EXPECT_TRUE(log_.Contains("get volume pvc-1 lunid failed, error: <nil>"));
}

}  // namespace
}  // namespace lunbridge::vesk
