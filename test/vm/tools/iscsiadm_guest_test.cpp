// The iscsiadm command layer against the real open-iscsi tools, the kernel's
// initiator and the guest's target: the record it creates, login and the
// statuses callers test, logout over portals with and without a session,
// record deletion, and CHAP settings a real target accepts.
#include "pkg/iscsi/tools/iscsiadm.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/platform/error.h"
#include "test/support/secrets_seen.h"
#include "test/vm/bed.h"

namespace lunbridge::tools {
namespace {

using bed::Bed;
using bed::Sh;
using Kind = Error::Kind;

class IscsiadmGuest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(bed::ResetInitiator(), ""); }
  void TearDown() override { EXPECT_EQ(bed::ResetInitiator(), "") << "the test left this behind"; }

  const std::string& iqn = Bed().iqn;
  const std::string p1 = Bed().portals.at(0);
  const std::string p2 = Bed().portals.at(1);
  const int lun = Bed().luns.at(0);
};

std::string Record(const std::string& iqn, const std::string& portal) {
  return Sh("iscsiadm", {"-m", "node", "-T", iqn, "-p", portal}).output;
}

TEST_F(IscsiadmGuest, RecordLoginLogoutAndDelete) {
  auto [none, noneErr] = GetSessions();
  EXPECT_EQ(noneErr.kind(), Kind::kExitStatus);
  EXPECT_EQ(noneErr.code(), 21) << noneErr.message();

  {
    bed::Step s("record");
    EXPECT_TRUE(CreateDBEntry(iqn, p1, "default", {}, {}).ok());
  }
  const std::string rec = Record(iqn, p1);
  EXPECT_NE(rec.find("node.startup = manual\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("node.session.timeo.replacement_timeout = -1\n"), std::string::npos) << rec;

  {
    bed::Step s("login");
    ASSERT_TRUE(Login(iqn, p1).ok());
  }
  {
    bed::Step s("device-wait");
    ASSERT_TRUE(bed::WaitFor([&] { return std::filesystem::exists(bed::ByPath(p1, iqn, lun)); }));
  }
  const Error again = Login(iqn, p1);
  EXPECT_EQ(again.kind(), Kind::kExitStatus);
  EXPECT_EQ(again.code(), 15) << again.message();

  auto [sessions, err] = GetSessions();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(sessions.find(p1 + ",1 " + iqn), std::string::npos) << sessions;

  // p2 has a record of its own but no session: that counts as logged out.
  EXPECT_TRUE(CreateDBEntry(iqn, p2, "default", {}, {}).ok());
  {
    bed::Step s("logout");
    EXPECT_TRUE(Logout(iqn, {p1, p2}).ok());
  }
  EXPECT_EQ(bed::SessionCount(), 0);
  EXPECT_TRUE(bed::WaitFor([] { return bed::ScsiDisks().empty(); }));
  EXPECT_EQ(bed::NodeRecordCount(), 2);
  // Its answer is always success by design; the records show what it did.
  platform::IgnoreError(DeleteDBEntry(iqn));
  EXPECT_EQ(bed::NodeRecordCount(), 0);
  EXPECT_TRUE(Logout(iqn, {p1}).ok()) << "no record and no session is logged out too";
}

TEST_F(IscsiadmGuest, AnExistingRecordIsKeptAsItIs) {
  ASSERT_EQ(Sh("iscsiadm", {"-m", "node", "-T", iqn, "-p", p1, "-o", "new"}).status, 0);
  ASSERT_EQ(Sh("iscsiadm", {"-m", "node", "-T", iqn, "-p", p1, "-o", "update", "-n", "node.startup", "-v",
                            "automatic"})
                .status,
            0);
  EXPECT_TRUE(DiscoveryIscsi(iqn, p1, "default").ok());
  EXPECT_NE(Record(iqn, p1).find("node.startup = automatic\n"), std::string::npos);
}

TEST_F(IscsiadmGuest, InterfaceAndItsTransport) {
  auto [out, err] = ShowInterface("default");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_NE(out.find("iface.transport_name = tcp\n"), std::string::npos) << out;

  auto [out2, err2] = ShowInterface("no-such-iface");
  EXPECT_EQ(err2.kind(), Kind::kExitStatus) << err2.message();
}

TEST_F(IscsiadmGuest, ChapSessionLoginAgainstATargetThatAsksForIt) {
  const std::string chapIqn = "iqn.2024-12.io.lunbridge.bed:chap";
  // CHAP credentials: no log line of the run may carry them.
  static const std::string kUser = testing::Secret("bed-user");
  static const std::string kSecret = testing::Secret("bed-secret-123");
  static const std::string kWrong = testing::Secret("not-the-secret");
  static const bool made = Sh("bed", {"lun-add", chapIqn, "1", "64M"}).status == 0 &&
                           Sh("bed", {"chap", chapIqn, kUser, kSecret}).status == 0;
  ASSERT_TRUE(made) << "no CHAP target";

  // DeleteDBEntry answers success by design; the records show what it did
  // (the test starts clean and makes records of chapIqn only).
  const auto loginWith = [&](const Secrets& session) {
    platform::IgnoreError(DeleteDBEntry(chapIqn));
    EXPECT_EQ(bed::NodeRecordCount(), 0) << "a record of " << chapIqn << " is left";
    EXPECT_TRUE(CreateDBEntry(chapIqn, p1, "default", {}, session).ok());
    return Login(chapIqn, p1);
  };
  const Error without = loginWith({});
  EXPECT_EQ(without.kind(), Kind::kExitStatus) << "login without CHAP was let in";
  const Error wrong = loginWith({"chap", kUser, kWrong, "", ""});
  EXPECT_EQ(wrong.kind(), Kind::kExitStatus) << "login with a wrong CHAP secret was let in";
  // Only the lower-case word switches CHAP on.
  const Error upper = loginWith({"CHAP", kUser, kSecret, "", ""});
  EXPECT_EQ(upper.kind(), Kind::kExitStatus) << "\"CHAP\" switched CHAP on";

  const Error right = loginWith({"chap", kUser, kSecret, "", ""});
  ASSERT_TRUE(right.ok()) << right.message();
  EXPECT_TRUE(bed::WaitFor([&] { return std::filesystem::exists(bed::ByPath(p1, chapIqn, 1)); }));
  EXPECT_TRUE(Logout(chapIqn, {p1}).ok());
  platform::IgnoreError(DeleteDBEntry(chapIqn));
  EXPECT_EQ(bed::NodeRecordCount(), 0) << "a record of " << chapIqn << " is left";
}

}  // namespace
}  // namespace lunbridge::tools
