// Sessions, transport, the device-path wait, the multipath lookup and the
// disks of a target's sessions.
#include <cerrno>

#include "pkg/iscsi/tools/sessions.h"
#include "test/support/fake_host.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

using Kind = Error::Kind;

const std::string kIqn = "iqn.2024-01.com.example:vol1";

// A session line needs four fields split at blanks: transport, bracketed id, portal and target.
// Shorter lines are skipped without an error.
TEST(ParseSessionsTest, Fields) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<iscsiSession> want;
  } cases[] = {
      {"empty", "", {}},
      {"blank lines only", "  \n\n \t\n", {}},
      {"lines with fewer than four fields", "tcp: [1]\ntcp: [2] 10.0.0.1:3260,1\n", {}},
      {"two sessions, extra fields ignored",
       "tcp: [1] 10.0.0.1:3260,1 iqn.2024-01.com.example:vol1 (non-flash)\n"
       "iser: [12] [fd00::1]:3260,2 iqn.2024-01.com.example:vol2:x\n",
       {{"tcp", 1, "10.0.0.1:3260", "iqn.2024-01.com.example:vol1", "vol1"},
        {"iser", 12, "[fd00::1]:3260", "iqn.2024-01.com.example:vol2:x", "vol2"}}},
      {"target without ':' has no name",
       "tcp: [3] 10.0.0.1:3260,1 plain-target",
       {{"tcp", 3, "10.0.0.1:3260", "plain-target", ""}}},
      {"id that is no number gives 0", "tcp: [x1] 10.0.0.1:3260,1 t:a", {{"tcp", 0, "10.0.0.1:3260", "t:a", "a"}}},
      {"id beyond 32 bits gives the limit", "tcp: [99999999999] p t", {{"tcp", 2147483647, "p", "t", ""}}},
  };
  // The portal loses its ",1" ending and the transport its colon. The name is the piece between
  // the first and second colon of the target, so a target ending in ":vol2:x" gives vol2. An id
  // too large for 32 bits stops at 2147483647, while one that is no number becomes 0.
  for (const auto& c : cases) EXPECT_EQ(parseSessions(c.text), c.want) << c.name;
}

// The value runs up to the line feed, so a carriage return before it stays in the result and a
// line without a line feed does not count. The first matching line wins. The character between
// "iface" and "transport_name" need not be a dot. An empty result means that no such line was
// found.
TEST(ExtractTransportNameTest, Cases) {
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {IfaceRecord("tcp"), "tcp"},
      {IfaceRecord("iser"), "iser"},
      {IfaceRecord(""), "tcp"},
      {"# BEGIN RECORD\niface.iscsi_ifacename = default\n# END RECORD\n", ""},
      {"iface.transport_name = tcp", ""},  // not ended by a line feed
      {"iface-transport_name = bnx2i\n", "bnx2i"},
      {"iface.transport_name = tcp\r\n", "tcp\r"},
      {"iface.transport_name = first\niface.transport_name = second\n", "first"},
      {"iface.transport_name = t\x8d\xd1p\n", "t\x8d\xd1p"},  // bytes that are no UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(extractTransportName(c.output), c.want) << c.output;
}

class SessionsTest : public FakeHost {};

TEST_F(SessionsTest, SessionExistsComparesIqnAndPortalExactly) {
  // Two sessions with different portals and targets allow crossed pairs: the portal of one with
  // the target of the other must give false, so both have to match within a single session.
  Program("iscsiadm", {{"-m session", SessionLine("10.0.0.1:3260", kIqn) + SessionLine("10.0.0.2:3260", "plain", 2)}});
  struct Case {
    std::string portal, iqn;
    bool want;
  } cases[] = {
      {"10.0.0.1:3260", kIqn, true},  {"10.0.0.2:3260", "plain", true},
      {"10.0.0.2:3260", kIqn, false}, {"10.0.0.1:3260", "IQN.2024-01.com.example:vol1", false},
      {"10.0.0.1", kIqn, false},
  };
  for (const auto& c : cases) {
    auto [exists, err] = sessionExists(c.portal, c.iqn);
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(exists, c.want) << c.portal << " " << c.iqn;
  }
}

TEST_F(SessionsTest, NoSessionsAndFailedListing) {
  // Exit status 21 is taken as an empty list and not as a failure. Status 6, used further down,
  // comes back as an error that keeps the code.
  Program("iscsiadm", {{"-m session", "", 21, "iscsiadm: No active sessions.\n"}});
  auto [sessions, err] = getCurrentSessions();
  EXPECT_TRUE(err.ok());
  EXPECT_TRUE(sessions.empty());
  auto [exists, existsErr] = sessionExists("10.0.0.1:3260", kIqn);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(existsErr.ok());

  Program("iscsiadm", {{"-m session", "", 6, "iscsiadm: can not connect to iSCSI daemon\n"}});
  auto [exists2, err2] = sessionExists("10.0.0.1:3260", kIqn);
  // The flag is false here just as it is without sessions. Only the error tells "not logged in"
  // from "could not find out", so callers have to look at it first.
  EXPECT_FALSE(exists2);
  EXPECT_EQ(err2.code(), 6);
  EXPECT_EQ(err2.message(), "iscsiadm error: iscsiadm: can not connect to iSCSI daemon (exit status 6)");
}

// A stat that fails with `fail` until it has been called `okFrom` times.
platform::statFunc CountingStat(int* calls, int okFrom, int fail = ENOENT) {
  // The lambda copies the pointer and not the counter, so the test sees the tally even when the
  // function object is copied. The count goes up before the comparison: with okFrom 4 the first
  // three calls fail and the fourth succeeds.
  return [=](const std::string& path) -> Result<platform::FileInfo> {
    if (++*calls >= okFrom) return {platform::FileInfo{}, Error()};
    return {platform::FileInfo{}, Error::FromErrno("stat", path, fail)};
  };
}

// ADD_FAILURE marks the test as failed and goes on, which lets the lambda still return a value. A
// fatal assertion would not compile in a function with a result.
const platform::globFunc kNoGlob = [](const std::string&) -> Result<std::vector<std::string>> {
  ADD_FAILURE() << "glob used for transport tcp";
  return {{}, Error()};
};

TEST_F(SessionsTest, WaitChecksWithPausesBetweenOnly) {
  std::string path = "/dev/disk/by-path/ip-10.0.0.1:3260-iscsi-" + kIqn + "-lun-1";
  struct Case {
    const char* name;
    int retries;
    int interval;
    // 99 lies beyond the largest number of retries used here, so the path never appears.
    int okFrom;  // the check that finds the path
    int errnum;
    bool want;
    int wantChecks;
    Kind wantKind;
  } cases[] = {
      {"appears during the pause after the third check", 10, 1, 4, ENOENT, true, 4, Kind::kNone},
      {"one check never sleeps", 1, 1, 99, ENOENT, false, 1, Kind::kErrno},
      {"missing after every check", 10, 1, 99, ENOENT, false, 10, Kind::kErrno},
      {"other stat error stops at once", 10, 1, 99, EACCES, false, 1, Kind::kErrno},
      {"no check at all", 0, 1, 1, ENOENT, false, 0, Kind::kNone},
  };
  for (const auto& c : cases) {
    // Pauses and log lines pile up in the fixture, so both are emptied to judge a case by its own
    // run.
    sleeps_.clear();
    logs_.clear();
    int calls = 0;
    auto [found, err] =
        waitForPathToExistImpl(&path, c.retries, c.interval, "tcp", CountingStat(&calls, c.okFrom, c.errnum), kNoGlob);
    EXPECT_EQ(found, c.want) << c.name;
    EXPECT_EQ(calls, c.wantChecks) << c.name;
    // Pauses fall between checks only: four checks make three pauses, and one check makes none.
    // The max guards the case without checks, where -1 cast to size_t would become a huge number.
    EXPECT_EQ(sleeps_.size(), static_cast<size_t>(std::max(0, c.wantChecks - 1))) << c.name;
    EXPECT_EQ(err.kind(), c.wantKind) << c.name;
    // With zero retries the answer is "not found" together with an ok error, so there is no errno
    // to compare. An ok error alone therefore does not mean that the path exists.
    if (!found && calls > 0) {
      EXPECT_EQ(err.code(), c.errnum) << c.name;
    }
  }
  // The log lines of the two kinds of failure.
  int calls = 0;
  logs_.clear();
  // A missing path is logged at both checks, hence two lines. The permission error below ends the
  // loop at the first check and leaves one.
  EXPECT_FALSE(waitForPathToExistImpl(&path, 2, 1, "tcp", CountingStat(&calls, 99), kNoGlob).first);
  EXPECT_EQ(LogsWith("] Device not found for: " + path).size(), 2u);
  calls = 0;
  EXPECT_FALSE(waitForPathToExistImpl(&path, 2, 1, "tcp", CountingStat(&calls, 99, EACCES), kNoGlob).first);
  EXPECT_EQ(LogsWith("] Error attempting to stat device: stat " + path + ": permission denied").size(), 1u);

  // The stat would succeed at once here, so the refusal comes from the null path pointer alone.
  auto [found, err] = waitForPathToExistImpl(nullptr, 3, 1, "tcp", CountingStat(&calls, 1), kNoGlob);
  EXPECT_FALSE(found);
  EXPECT_EQ(err.message(), "Unable to check unspecified devicePath");
}

TEST_F(SessionsTest, WaitOnAPatternKeepsTheFirstMatch) {
  const std::string tail = "-ip-10.0.0.1:3260-iscsi-" + kIqn + "-lun-1";
  // The link that sorts second is made first, so the expected result depends on sorted order and
  // not on the order of creation.
  Link("/dev/disk/by-path/pci-0000:00:02.0" + tail, "../../sdc");
  Link("/dev/disk/by-path/pci-0000:00:01.0" + tail, "../../sdb");
  std::string pattern = "/dev/disk/by-path/pci-*" + tail;
  // The pattern string is both input and output: on success the matching path replaces it. An
  // empty transport name takes this pattern route, as iser does below.
  auto [found, err] = waitForPathToExist(&pattern, 3, 1, "");
  EXPECT_TRUE(found);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(pattern, "/dev/disk/by-path/pci-0000:00:01.0" + tail);
  EXPECT_TRUE(sleeps_.empty());

  std::string missing = "/dev/disk/by-path/pci-*-ip-10.0.0.9:3260-iscsi-" + kIqn + "-lun-1";
  auto [found2, err2] = waitForPathToExist(&missing, 3, 2, "iser");
  EXPECT_FALSE(found2);
  EXPECT_TRUE(platform::IsNotExist(err2));
  // Three checks with an interval of 2 seconds give two pauses. A pattern without a match reports
  // a not-exist error, just as a missing plain path does for tcp.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{std::chrono::seconds(2), std::chrono::seconds(2)}));
}

TEST_F(SessionsTest, MultipathDiskLookup) {
  Link("/dev/disk/by-path/ip-a-lun-1", "../../sdb");
  Link("/dev/disk/by-path/ip-b-lun-1", "../../sdd");
  Link("/dev/disk/by-id/dm-name-mpatha", "../../dm-0");
  File("/dev/disk/by-path/not-a-link");
  // Two maps hold sdb, so the search order decides. Names are compared as text, and "dm-10" comes
  // before "dm-2" because '1' sorts before '2'. No map holds sdd, which gives the "Couldn't find"
  // case.
  Map("dm-2", {"sdb", "sdc"});
  Map("dm-10", {"sda", "sdb"});
  Map("dm-3", {"sdx"});

  struct Case {
    std::string path;
    std::string want;
    std::string wantErr;
  } cases[] = {
      {"/dev/disk/by-path/ip-a-lun-1", "/dev/dm-10", ""},  // dm-10 sorts before dm-2
      {"/dev/disk/by-id/dm-name-mpatha", "/dev/disk/by-id/dm-name-mpatha", ""},
      {"/dev/disk/by-path/ip-b-lun-1", "",
       "Couldn't find dm-* path for path: /dev/disk/by-path/ip-b-lun-1, found non dm-* path: ../../sdd"},
      {"/dev/disk/by-path/not-a-link", "", "readlink /dev/disk/by-path/not-a-link: invalid argument"},
  };
  // A link that already leads to a dm device is returned as it was passed in, not resolved to
  // /dev/dm-0. A path that is no link fails with the readlink error.
  for (const auto& c : cases) {
    auto [path, err] = getMultipathDisk(c.path);
    EXPECT_EQ(path, c.want) << c.path;
    EXPECT_EQ(err.message(), c.wantErr) << c.path;
  }
  EXPECT_EQ(LogsWith("] Found matching multipath device: sdb under dm-* device path /sys/block/dm-10").size(), 1u);
}

// The disks come from sysfs, session by session, whatever the links say:
// every portal and LUN of the target, no other target's.
TEST_F(SessionsTest, TargetDisksFromSysfs) {
  // The third session's target is the wanted name with one letter added, so a prefix comparison
  // would wrongly take in its disk sdc.
  Program("iscsiadm", {{"-m session", SessionLine("10.0.0.1:3260", kIqn, 1) + SessionLine("10.0.0.2:3260", kIqn, 2) +
                                          SessionLine("10.0.0.1:3260", kIqn + "x", 3) +
                                          SessionLine("10.0.0.3:3260", kIqn, 4)}});
  SessionSysfs(1, 1, "sda");
  SessionSysfs(1, 0, "sdz");
  SessionSysfs(2, 1, "sdb");
  SessionSysfs(3, 1, "sdc");  // another target's
  // Session 4 is gone from sysfs meanwhile; entries that are no address
  // are passed over.
  Dir("/sys/class/iscsi_session/session2/device/target3:0:0/power");
  Dir("/sys/class/iscsi_session/session2/device/connection2:0");
  auto [disks, err] = TargetDisks(kIqn);
  ASSERT_TRUE(err.ok()) << err.message();
  // Sessions keep the order of the listing and the LUNs within one are sorted: LUN 1 was set up
  // before LUN 0 and still comes second. Session 4 adds nothing and causes no error.
  EXPECT_EQ(disks, (std::vector<SessionDisk>{
                       {"10.0.0.1:3260", 0, "sdz"}, {"10.0.0.1:3260", 1, "sda"}, {"10.0.0.2:3260", 1, "sdb"}}));

  Program("iscsiadm", {{"-m session", "", 21, "iscsiadm: No active sessions.\n"}});
  auto [none, noneErr] = TargetDisks(kIqn);
  EXPECT_TRUE(noneErr.ok());
  EXPECT_TRUE(none.empty());

  // A listing that fails, or a session that cannot be read, is no answer.
  Program("iscsiadm", {{"-m session", "", 6, "iscsiadm: can not connect to iSCSI daemon\n"}});
  EXPECT_EQ(TargetDisks(kIqn).second.code(), 6);
  Program("iscsiadm", {{"-m session", SessionLine("10.0.0.1:3260", kIqn, 1)}});
  // Puts a plain file where a directory belongs, so reading it fails with something other than
  // "not there". Unlike a vanished session this must surface, since a shortened list would look
  // complete to the caller.
  File("/sys/class/iscsi_session/session1/device/target2:0:0/2:0:0:2/block");
  EXPECT_EQ(TargetDisks(kIqn).second.message(),
            "open /sys/class/iscsi_session/session1/device/target2:0:0/2:0:0:2/block: not a directory");
}

}  // namespace
}  // namespace lunbridge::tools::testing
