// The mounter and unmounter bundles: what each field is made of, the CHAP
// copying rule of the connection, and one mount helper (one systemd check)
// per bundle.
#include <gtest/gtest.h>

#include "pkg/iscsi/libs/iscsi.h"
#include "test/support/fake_mounter.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::libs {
namespace {

namespace v1 = csi::v1;
using tools::Secrets;

// Each test swaps the global newMountHelper for a counting fake, builds bundles from a disk and
// CSI requests, then reads the fields back. No command runs: the bundle functions are checked only
// for what they put together, and made_ shows how many helpers that took.
class BundlesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = newMountHelper;
    // Unlike a shared mock, every call hands out a new FakeMounter, so made_ counts calls, one for
    // each bundle built.
    newMountHelper = [this] {
      ++made_;
      return std::make_shared<testing::FakeMounter>();
    };
  }
  // The replacement captures this test object, so leaving it in place would let a later test call
  // through a dangling pointer.
  void TearDown() override { newMountHelper = old_; }

  std::function<std::shared_ptr<platform::Mounter>()> old_;
  int made_ = 0;
};

// CHAP credentials: no log line of the run may carry them.
const Secrets kSession{"chap", testing::Secret("chap-bundle-s-user-4r"), testing::Secret("chap-bundle-s-pass-4r"), "",
                       ""};
const Secrets kDiscovery{"chap", testing::Secret("chap-bundle-d-user-4r"), testing::Secret("chap-bundle-d-pass-4r"),
                         "", ""};

TEST_F(BundlesTest, MounterFromDiskAndRequest) {
  auto disk = std::make_shared<IscsiDisk>();
  disk->Portals = {"10.0.0.1:3260", "10.0.0.2:3260"};
  disk->Iqn = "iqn.2024-01.com.example:vol1";
  disk->Lun = 7;
  // Nothing in `want` below is derived from Iface; the comparison of the whole connector is made
  // with this value set.
  disk->Iface = "ignored";
  disk->VolName = "vol1";
  disk->SessionSecret = kSession;
  v1::NodePublishVolumeRequest req;
  req.set_readonly(true);
  req.set_target_path("/pods/t");
  req.set_staging_target_path("/stage");
  req.mutable_volume_capability()->mutable_mount()->set_fs_type("xfs");
  req.mutable_volume_capability()->mutable_mount()->add_mount_flags("noatime");

  auto m = GetISCSIDiskMounter(disk, req);
  EXPECT_EQ(made_, 1);
  // This compares pointers: the bundle shares the caller's disk object and makes no copy, so later
  // changes to the disk show through m->IscsiDisk.
  EXPECT_EQ(m->IscsiDisk, disk);
  EXPECT_TRUE(m->readOnly);
  EXPECT_EQ(m->fsType, "xfs");
  EXPECT_EQ(m->mountOptions, std::vector<std::string>{"noatime"});
  EXPECT_EQ(m->targetPath, "/pods/t");
  EXPECT_EQ(m->stargetpath, "/stage");
  ASSERT_NE(m->mounter.mount, nullptr);
  ASSERT_TRUE(m->mounter.exec && m->exec);
  tools::Connector want;
  want.VolumeName = "vol1";
  want.TargetIqn = disk->Iqn;
  want.TargetPortals = disk->Portals;
  want.Lun = 7;
  want.SessionSecrets = kSession;
  // Multipath follows from the number of portals: two here give true, and the single one left
  // after the resize below gives false.
  want.Multipath = true;
  EXPECT_EQ(*m->connector, want);

  // One portal: no multipath; no mount access type: no type, no flags.
  disk->Portals.resize(1);
  // The access type is a protobuf oneof, so choosing block clears the mount member together with
  // its "xfs" and "noatime". The same request therefore yields an empty type and no options.
  req.mutable_volume_capability()->mutable_block();
  auto one = GetISCSIDiskMounter(disk, req);
  EXPECT_FALSE(one->connector->Multipath);
  EXPECT_EQ(one->fsType, "");
  EXPECT_TRUE(one->mountOptions.empty());
  EXPECT_EQ(made_, 2) << "every bundle checks for systemd itself";

  // The log line shows the references, never a credential.
  const std::string line = platform::Sprintf("%+v", *m);
  // The disk and the connector, which hold the credentials, are printed as addresses, so the line
  // can identify them without showing their contents.
  EXPECT_TRUE(line.starts_with("{IscsiDisk:0x")) << line;
  EXPECT_NE(line.find(" readOnly:true fsType:xfs mountOptions:[noatime] mounter:0x"), std::string::npos) << line;
  EXPECT_NE(line.find(" targetPath:/pods/t stargetpath:/stage connector:0x"), std::string::npos) << line;
  EXPECT_EQ(line.find(kSession.Password), std::string::npos);
}

// Discovery credentials reach the connector only when the session set is not empty. With
// kDiscovery alone both connector sets stay empty; with a session of just the user name "u", both
// are copied.
TEST_F(BundlesTest, ChapCopyingRule) {
  struct Case {
    const char* name;
    Secrets session, discovery;
    Secrets wantSession, wantDiscovery;
  } cases[] = {
      {"none", {}, {}, {}, {}},
      {"session only", kSession, {}, kSession, {}},
      {"discovery only: neither", {}, kDiscovery, {}, {}},
      {"both", kSession, kDiscovery, kSession, kDiscovery},
      {"a session set with only a user name counts", {"", "u", "", "", ""}, kDiscovery, {"", "u", "", "", ""},
       kDiscovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<IscsiDisk>();
    disk->SessionSecret = c.session;
    disk->DiscoverySecret = c.discovery;
    auto m = GetISCSIDiskMounter(disk, {});
    EXPECT_EQ(m->connector->SessionSecrets, c.wantSession);
    EXPECT_EQ(m->connector->DiscoverySecrets, c.wantDiscovery);
  }
}

// The paths set in both requests leave no trace in the disk, which holds the volume id and
// otherwise default values. Unmount and DetachDisk are given their path as a separate argument.
TEST_F(BundlesTest, UnmountersCarryTheVolumeIdOnly) {
  v1::NodeUnpublishVolumeRequest unpublish;
  unpublish.set_volume_id("vol-a");
  unpublish.set_target_path("/pods/t");
  v1::NodeUnstageVolumeRequest unstage;
  unstage.set_volume_id("vol-b");
  unstage.set_staging_target_path("/stage");
  auto a = GetISCSIDiskUnmounter(unpublish);
  auto b = GetISCSIDiskUnmounterByNode(unstage);
  EXPECT_EQ(made_, 2);
  for (const auto& [u, id] : {std::pair{a, "vol-a"}, std::pair{b, "vol-b"}}) {
    const IscsiDisk& d = *u->IscsiDisk;
    EXPECT_EQ(d.VolName, id);
    EXPECT_TRUE(d.Portals.empty() && d.Iqn.empty() && d.Lun == 0 && d.Iface.empty() && !d.ChapDiscovery &&
                !d.ChapSession && d.Secret.empty() && d.SessionSecret == Secrets{} &&
                d.DiscoverySecret == Secrets{} && d.InitiatorName.empty());
    EXPECT_NE(u->mounter, nullptr);
    EXPECT_TRUE(u->exec);
  }
}

}  // namespace
}  // namespace lunbridge::libs
