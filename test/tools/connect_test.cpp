// Connect end to end on a temporary host tree with a fake iscsiadm, then
// the persistence round trip and the tear-down of what it made.
#include <filesystem>

#include "pkg/iscsi/tools/connector.h"
#include "test/support/fake_host.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

using std::chrono::seconds;

const std::string kIqn = "iqn.2024-01.com.example:vol1";
const std::string kP1 = "10.0.0.1:3260";
const std::string kP2 = "10.0.0.2:3260";
const std::string kWwid = "naa.6001405aa00000000000000000000000";
// The wwid in the form that the by-id links and the Device entries carry: "naa." gives way to "3",
// so naa.6001405aa... becomes 36001405aa...
const std::string kWwn = "36001405aa00000000000000000000000";
// CHAP credentials: no log line of the run may carry them.
const std::string kChapUser = Secret("chap-conn-user-5q");
const std::string kChapPass = Secret("chap-conn-pass-5q");

// The by-path link without a PCI prefix, which Connect uses for tcp. The lun-1 tail has to agree
// with the Lun that Make sets.
std::string ByPath(const std::string& portal) { return "/dev/disk/by-path/ip-" + portal + "-iscsi-" + kIqn + "-lun-1"; }

Argv Node(const std::string& portal, std::initializer_list<std::string> more) {
  Argv a = {"-m", "node", "-T", kIqn, "-p", portal};
  a.insert(a.end(), more);
  return a;
}
const Argv kIfaceRun = {"-m", "iface", "-o", "show", "-I", "default"};
const Argv kSessionRun = {"-m", "session"};
// What a portal without a node record takes: a lookup, the creation, two settings and the login,
// five runs. The login has to stay last, since OnePortalFromLoginToLogout inserts the CHAP update
// right before it.
std::vector<Argv> NewRecordAndLogin(const std::string& portal) {
  return {Node(portal, {}), Node(portal, {"--interface", "default", "--op", "new"}),
          Node(portal, {"--op", "update", "-n", "node.startup", "-v", "manual"}),
          Node(portal, {"--op", "update", "-n", "node.session.timeo.replacement_timeout", "-v", "-1"}),
          Node(portal, {"-l"})};
}
std::vector<Argv> Concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ConnectTest : public FakeHost {
 protected:
  void Iscsiadm(const std::string& transport, const std::string& sessions, std::vector<Rule> rules = {}) {
    FakeIscsiadm(kIqn, transport, sessions, std::move(rules));
  }
  Rule LoginMakes(const std::string& portal, const std::string& disk) const {
    return FakeHost::LoginMakes(kIqn, portal, ByPath(portal), disk);
  }
  // RetryCount and CheckInterval stay unset here, so Connect fills in 10 and 1 unless a test gives
  // its own. Two or more portals turn Multipath on.
  Connector Make(std::vector<std::string> portals) {
    Connector c;
    c.VolumeName = "vol1";
    c.TargetIqn = kIqn;
    c.TargetPortals = std::move(portals);
    c.Lun = 1;
    c.Multipath = c.TargetPortals.size() > 1;
    return c;
  }
  // The base SetUp has to run first: the helpers called after it write into the tree that it
  // makes. blockdev without rules answers every call with status 0.
  void SetUp() override {
    FakeHost::SetUp();
    Program("blockdev", {});
    Dir("/dev/disk/by-path");
    Dir("/sys/block");
    // Delete of a disk makes the kernel drop it: node and sysfs entry go.
    platform::osOpenFile = [this](const std::string& path, int flags, mode_t perm) {
      auto r = platform::HostOpenFile(path, flags, perm);
      if (!r.second && path.ends_with("/device/delete")) {
        // "/sys/block/" is 11 characters long: for /sys/block/sdb/device/delete the next slash is
        // at 14, and 14 - 11 = 3 characters give sdb.
        const std::string disk = path.substr(11, path.find('/', 11) - 11);  // "/sys/block/<disk>/..."
        std::filesystem::remove(Real("/dev/" + disk));
        std::filesystem::remove_all(Real("/sys/block/" + disk));
      }
      return r;
    };
  }
};

TEST_F(ConnectTest, OnePortalFromLoginToLogout) {
  Disk("sdb", kWwid);
  Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdb");
  Link("/dev/disk/by-id/wwn-0x6001405aa00000000000000000000000", "../../sdb");
  Iscsiadm("tcp", "", {LoginMakes(kP1, "sdb")});
  Connector c = Make({kP1});
  c.SessionSecrets = {"chap", kChapUser, kChapPass, "", ""};

  auto [path, err] = c.Connect();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(path, ByPath(kP1));
  EXPECT_EQ(c.Devices, (std::vector<Device>{{"sdb", kWwn}}));
  EXPECT_EQ(c.RetryCount, 10);
  EXPECT_EQ(c.CheckInterval, 1);
  const Argv chap =
      Node(kP1, {"-o", "update", "-n", "node.session.auth.authmethod", "-v", "CHAP", "-n", "node.session.auth.username",
                 "-v", kChapUser, "-n", "node.session.auth.password", "-v", kChapPass});
  auto expected = Concat({{kIfaceRun, kSessionRun}, NewRecordAndLogin(kP1)});
  // The list holds seven runs with the login at index 6, where end() - 1 points, so the CHAP
  // update takes index 6 and the login moves to 7.
  expected.insert(expected.end() - 1, chap);  // CHAP is written before the login
  EXPECT_EQ(RunsOf("iscsiadm"), expected);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(LogsWith("] create the new record: [-m node -T " + kIqn + " -p " + kP1 + " -I default -o new]").size(), 1u);
  EXPECT_EQ(LogsWith("] new device: [{sdb " + kWwn + "}]").size(), 1u);
  EXPECT_TRUE(LogsWith(kChapPass).empty());

  Dir("/stage");
  const std::string file = Real("/stage/vol1.json");
  ASSERT_TRUE(PersistConnector(c, file).ok());
  auto [back, readErr] = GetConnectorFromFile(file);
  ASSERT_TRUE(readErr.ok()) << readErr.message();
  EXPECT_EQ(back.Devices, c.Devices);

  Program("iscsiadm", {});
  ClearRuns();
  // The order matters: DisconnectVolume flushes and deletes the disk while its session still
  // exists, and only then does Disconnect log out and delete the node records.
  ASSERT_TRUE(back.DisconnectVolume().ok());
  ASSERT_TRUE(Disconnect(back.TargetIqn, back.TargetPortals).ok());
  EXPECT_EQ(Runs(), (std::vector<Argv>{{"blockdev", "--flushbufs", "/dev/sdb"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-p", kP1, "-u"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-o", "delete"}}));
  EXPECT_FALSE(Exists("/dev/sdb"));
}

// Both disks share one wwid and are slaves of dm-0, so each portal's path resolves to the map, and
// Connect returns the map instead of a by-path link.
TEST_F(ConnectTest, TwoPortalsOfOneMultipathMap) {
  Disk("sdb", kWwid);
  Disk("sdc", kWwid);
  Map("dm-0", {"sdb", "sdc"});
  Link("/dev/disk/by-id/dm-uuid-mpath-" + kWwn, "../../dm-0");
  Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdb");
  Iscsiadm("tcp", "", {LoginMakes(kP1, "sdb"), LoginMakes(kP2, "sdc")});
  Connector c = Make({kP1, kP2});

  auto [path, err] = c.Connect();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(path, "/dev/dm-0");
  EXPECT_EQ(c.Devices, (std::vector<Device>{{"sdb", kWwn}, {"sdc", kWwn}}));
  EXPECT_EQ(RunsOf("iscsiadm"),
            Concat({{kIfaceRun, kSessionRun}, NewRecordAndLogin(kP1), {kSessionRun}, NewRecordAndLogin(kP2)}));
  EXPECT_EQ(LogsWith("] After connect we're returning devicePaths: [/dev/dm-0 /dev/dm-0]").size(), 1u);

  // Read back, both paths are found as the first "sd" link of their wwid;
  // the first entry removes the disk, the second finds it gone. The other
  // path's disk is left to the multipath tooling.
  Dir("/stage");
  ASSERT_TRUE(PersistConnector(c, Real("/stage/vol1.json")).ok());
  auto [back, readErr] = GetConnectorFromFile(Real("/stage/vol1.json"));
  ASSERT_TRUE(readErr.ok());
  EXPECT_EQ(back.Devices, (std::vector<Device>{{"sdb", kWwn}, {"sdb", kWwn}}));
  ClearRuns();
  EXPECT_TRUE(back.DisconnectVolume().ok());
  EXPECT_EQ(Runs(), (std::vector<Argv>{{"blockdev", "--flushbufs", "/dev/sdb"}}));
  EXPECT_FALSE(Exists("/dev/sdb"));
  EXPECT_TRUE(Exists("/dev/sdc"));
}

TEST_F(ConnectTest, PortalWithASessionIsOnlyChecked) {
  Disk("sdb", kWwid);
  Link(ByPath(kP1), "../../sdb");
  Iscsiadm("tcp", SessionLine(kP1, kIqn));
  Connector c = Make({kP1});
  auto [path, err] = c.Connect();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(path, ByPath(kP1));
  EXPECT_EQ(RunsOf("iscsiadm"), (std::vector<Argv>{kIfaceRun, kSessionRun}));
  EXPECT_EQ(LogsWith("] Appending device path: " + ByPath(kP1)).size(), 1u);

  // The same session without its disk fails at once, without a login.
  std::filesystem::remove(Real(ByPath(kP1)));
  ClearRuns();
  Connector again = Make({kP1});
  auto [path2, err2] = again.Connect();
  EXPECT_EQ(path2, "");
  EXPECT_EQ(err2.message(), "stat " + ByPath(kP1) + ": no such file or directory");
  EXPECT_EQ(RunsOf("iscsiadm"), (std::vector<Argv>{kIfaceRun, kSessionRun}));
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(ConnectTest, DiskThatNeverShowsUpFailsAndLeavesTheSessions) {
  Disk("sdb", kWwid);
  Iscsiadm("tcp", "", {LoginMakes(kP1, "sdb")});  // the second portal's login makes no disk
  Connector c = Make({kP1, kP2});
  auto [path, err] = c.Connect();
  EXPECT_EQ(path, "");
  EXPECT_TRUE(platform::IsNotExist(err));
  EXPECT_EQ(err.message(), "stat " + ByPath(kP2) + ": no such file or directory");
  EXPECT_EQ(sleeps_, std::vector<seconds>(9, seconds(1)));  // ten checks after the second login
  // The list stops at the second login: no logout follows, so the first portal's session stays
  // although the connect failed.
  EXPECT_EQ(RunsOf("iscsiadm"),
            Concat({{kIfaceRun, kSessionRun}, NewRecordAndLogin(kP1), {kSessionRun}, NewRecordAndLogin(kP2)}));
  EXPECT_TRUE(c.Devices.empty());
}

// The figures fit RetryCount divided by CheckInterval, rounded down, as the number of checks, with
// a pause between two checks: 5 / 2 gives two checks and one pause of 2 s, 1 / 2 gives no check.
// An interval of 0 becomes 1, as the first case's message shows, while a negative count is refused
// before any program runs.
TEST_F(ConnectTest, WaitBudgetFromRetryCountAndCheckInterval) {
  Disk("sdb", kWwid);
  Link(ByPath(kP1), "../../sdb");
  struct Case {
    const char* name;
    int retry, interval;
    std::vector<std::string> portals;
    std::string sessions;
    std::string wantErr;  // empty: success
    std::vector<seconds> wantSleeps;
  } cases[] = {
      {"negative retry count",
       -1,
       0,
       {kP2},
       "",
       "Invalid RetryCount and CheckInterval combination, both must be positive integers. RetryCount: -1, "
       "CheckInterval: 1",
       {}},
      {"5 and 2: two checks 2 s apart",
       5,
       2,
       {kP2},
       "",
       "stat " + ByPath(kP2) + ": no such file or directory",
       {seconds(2)}},
      {"1 and 2: no check, no path yet", 1, 2, {kP2}, "", "failed to find device path: " + ByPath(kP2), {}},
      {"1 and 2: no check, an earlier path kept", 1, 2, {kP1, kP2}, SessionLine(kP1, kIqn), "", {}},
  };
  for (const auto& c : cases) {
    // No rule makes a link for kP2's login, so its path never appears and a wait for it uses up
    // the whole budget.
    Iscsiadm("tcp", c.sessions);
    ClearRuns();
    sleeps_.clear();
    Connector conn = Make(c.portals);
    conn.RetryCount = c.retry;
    conn.CheckInterval = c.interval;
    auto [path, err] = conn.Connect();
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    // In the only case that succeeds, kP1 has a session and a link but its disk is in no map, so
    // the by-path link comes back even with two portals.
    EXPECT_EQ(path, c.wantErr.empty() ? ByPath(kP1) : "") << c.name;
    EXPECT_EQ(sleeps_, c.wantSleeps) << c.name;
    if (c.retry < 0) {
      EXPECT_TRUE(Runs().empty()) << c.name;
    }
  }
}

// A tcp interface gives the plain link; iser, or a record that names no transport, gives a link
// with a PCI prefix. Two such links exist for each portal, and the one that sorts first is
// expected, although it is made second.
TEST_F(ConnectTest, TransportChoosesTheFormOfThePath) {
  Disk("sdb", kWwid);
  Disk("sdc", kWwid);
  // Brackets mean a character class in file name patterns, so this portal checks that they are
  // matched as plain text.
  const std::string v6 = "[fd00::1]:3260";
  for (const auto& portal : {kP1, v6}) {
    const std::string tail = "-ip-" + portal + "-iscsi-" + kIqn + "-lun-1";
    Link("/dev/disk/by-path/pci-0000:00:02.0" + tail, "../../sdc");
    Link("/dev/disk/by-path/pci-0000:00:01.0" + tail, "../../sdb");
  }
  Link(ByPath(kP1), "../../sdc");
  struct Case {
    std::string iface;  // the interface record
    std::string portal;
    std::string want;
  } cases[] = {
      {IfaceRecord("tcp"), kP1, ByPath(kP1)},
      {IfaceRecord("iser"), kP1, "/dev/disk/by-path/pci-0000:00:01.0-ip-" + kP1 + "-iscsi-" + kIqn + "-lun-1"},
      {"iface.iscsi_ifacename = default\n", kP1,
       "/dev/disk/by-path/pci-0000:00:01.0-ip-" + kP1 + "-iscsi-" + kIqn + "-lun-1"},
      {IfaceRecord("iser"), v6, "/dev/disk/by-path/pci-0000:00:01.0-ip-" + v6 + "-iscsi-" + kIqn + "-lun-1"},
  };
  for (const auto& c : cases) {
    // Set up directly, because the Iscsiadm helper takes a transport and not a whole record. The
    // listed session keeps Connect from logging in.
    Program("iscsiadm", {{"-m iface*", c.iface}, {"-m session", SessionLine(c.portal, kIqn)}});
    Connector conn = Make({c.portal});
    auto [path, err] = conn.Connect();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(path, c.want);
  }
}

// wantRuns tells how far Connect got: 1 ends at the interface record, 2 after the session listing,
// 7 after these two and the five commands of NewRecordAndLogin. The error carries what iscsiadm
// printed, on standard output in the interface case and on standard error in the login case,
// without the final newline.
TEST_F(ConnectTest, FailureTexts) {
  Disk("sdb", kWwid);
  File("/dev/dm-0");
  File("/dev/sdd");  // a disk without a wwid file
  // With the portals listed as sessions, the last two cases skip the login and fail on what the
  // link leads to.
  const std::string both = SessionLine(kP1, kIqn) + SessionLine(kP2, kIqn);
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::vector<std::string> portals;
    std::string linkP1;  // where the first portal's by-path link leads, if anywhere
    std::string wantErr;
    size_t wantRuns;
  } cases[] = {
      {"no portal", {}, {}, "", "failed to find device path: []", 1},
      {"interface fails",
       {{"-m iface*", "iscsiadm: Could not read iface info for default.\n", 2}},
       {kP1},
       "",
       "iscsiadm error: iscsiadm: Could not read iface info for default. (exit status 2)",
       1},
      {"login fails",
       {{"*-l", "", 19, "iscsiadm: Could not log into all portals\n"}},
       {kP1},
       "",
       "iscsiadm error: iscsiadm: Could not log into all portals (exit status 19)",
       7},
      {"the path leads to no sd disk",
       {{"-m session", both}},
       {kP1},
       "../../dm-0",
       "failed to find device from: " + ByPath(kP1),
       2},
      {"the disk has no wwid", {{"-m session", both}}, {kP1}, "../../sdd", "failed to find wwn from: sdd", 2},
  };
  for (const auto& c : cases) {
    // A link left by the case before would change the result, so it goes first; removing a missing
    // one is no error.
    std::filesystem::remove(Real(ByPath(kP1)));
    if (!c.linkP1.empty()) Link(ByPath(kP1), c.linkP1);
    // The case's rules come ahead of the helper's own, so a session listing among them takes the
    // place of the empty one.
    Iscsiadm("tcp", "", c.rules);
    ClearRuns();
    Connector conn = Make(c.portals);
    auto [path, err] = conn.Connect();
    EXPECT_EQ(path, "") << c.name;
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(RunsOf("iscsiadm").size(), c.wantRuns) << c.name;
  }
}

}  // namespace
}  // namespace lunbridge::tools::testing
