// AttachDisk, Unmount and DetachDisk on a fake host (a fake iscsiadm whose
// login makes the disk appear, fake fsck, blockdev and filesystem growers)
// and a fake mount helper: what each leaves on the host and in the
// persistence file, and every branch that matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "pkg/iscsi/libs/iscsi_util.h"
#include "test/support/fake_host.h"
#include "test/support/fake_mounter.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::libs {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using testing::Argv;
using testing::Rule;

const std::string kIqn = "iqn.2024-01.com.example:vol1";
const std::string kP1 = "10.0.0.1:3260";
const std::string kP2 = "10.0.0.2:3260";
const std::string kWwid = "naa.6001405aa00000000000000000000000";
const std::string kWwn = "36001405aa00000000000000000000000";

std::string ByPath(const std::string& portal) { return "/dev/disk/by-path/ip-" + portal + "-iscsi-" + kIqn + "-lun-1"; }

class ISCSIUtilTest : public testing::FakeHost {
 protected:
  void SetUp() override {
    FakeHost::SetUp();
    oldHelper_ = newMountHelper;
    newMountHelper = [this] { return mount_; };
    for (const char* p : {"blockdev", "fsck", "resize2fs", "xfs_growfs"}) Program(p, {});
    Disk("sdb", kWwid);
    Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdb");
    Dir("/dev/disk/by-path");
    target_ = Real("/pods/p1/mount");
    staging_ = Real("/plugins/pv/vol1/globalmount");
  }
  void TearDown() override {
    newMountHelper = oldHelper_;
    FakeHost::TearDown();
  }

  // A publish of vol1 through `portals`, each portal's login making its disk.
  std::shared_ptr<iscsiDiskMounter> Mounter(const std::string& fsType, std::vector<std::string> portals = {kP1},
                                            bool readOnly = false) {
    std::vector<Rule> logins;
    const char* disks[] = {"sdb", "sdc"};
    for (size_t i = 0; i < portals.size(); ++i) {
      logins.push_back(LoginMakes(kIqn, portals[i], ByPath(portals[i]), disks[i]));
    }
    FakeIscsiadm(kIqn, "tcp", "", logins);
    auto disk = std::make_shared<IscsiDisk>();
    disk->Portals = std::move(portals);
    disk->Iqn = kIqn;
    disk->Lun = 1;
    disk->VolName = "vol1";
    disk->SessionSecret = {"chap", testing::Secret("chap-attach-user-6t"), testing::Secret("chap-attach-pass-6t"),
                           "", ""};
    csi::v1::NodePublishVolumeRequest req;
    req.set_volume_id("vol1");
    req.set_readonly(readOnly);
    req.set_target_path(target_);
    req.set_staging_target_path(staging_);
    req.mutable_volume_capability()->mutable_mount()->set_fs_type(fsType);
    return GetISCSIDiskMounter(disk, req);
  }
  std::shared_ptr<iscsiDiskUnmounter> Unmounter() {
    csi::v1::NodeUnstageVolumeRequest req;
    req.set_volume_id("vol1");
    return GetISCSIDiskUnmounterByNode(req);
  }
  // The persistence file a publish through one portal writes.
  static std::string File1() { return FileOf({kP1}, {{"sdb", kWwn}}); }
  static std::string FileOf(std::vector<std::string> portals, std::vector<tools::Device> devices) {
    tools::Connector c;
    c.VolumeName = "vol1";
    c.TargetIqn = kIqn;
    c.TargetPortals = std::move(portals);
    c.Lun = 1;
    c.SessionSecrets.SecretsType = "chap";
    c.RetryCount = 10;
    c.CheckInterval = 1;
    c.Multipath = c.TargetPortals.size() > 1;
    c.Devices = std::move(devices);
    return tools::EncodeConnector(c);
  }
  std::string Grows() const {
    std::string out;
    for (const auto& r : Runs()) {
      if (r.front() == "resize2fs" || r.front() == "xfs_growfs") {
        for (const auto& a : r) out += (out.empty() ? "" : " ") + a;
      }
    }
    return out;
  }

  std::shared_ptr<testing::FakeMounter> mount_ = std::make_shared<testing::FakeMounter>();
  std::function<std::shared_ptr<platform::Mounter>()> oldHelper_;
  std::string target_, staging_;
};

TEST_F(ISCSIUtilTest, AttachConnectsRecordsMountsAndGrows) {
  auto [path, err] = ISCSIUtil().AttachDisk(*Mounter("ext4"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(path, ByPath(kP1));
  EXPECT_EQ(fs::path(staging_ + "/vol1.json").string(), PersistenceFile(staging_, "vol1"));
  EXPECT_EQ(Read(staging_.substr(root_.size()) + "/vol1.json"), File1()) << "no credential in the file";
  for (const auto& dir : {staging_, target_}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0700, 0700u) << dir;
    EXPECT_EQ(st.st_mode & 0007, 0u) << dir;
  }
  EXPECT_EQ(mount_->calls, (Argv{"quick " + target_, "mount " + ByPath(kP1) + " " + target_ + " ext4 rw,defaults"}));
  EXPECT_EQ(RunsOf("fsck"), (std::vector<Argv>{{"-a", ByPath(kP1)}}));
  EXPECT_EQ(Grows(), "resize2fs -p /dev/sdb");
  EXPECT_TRUE(LogsWith("chap-attach-pass-6t").empty());
}

TEST_F(ISCSIUtilTest, AttachToAMountedTargetOnlyConnects) {
  fs::create_directories(target_);
  mount_->mounted.insert(target_);
  auto [path, err] = ISCSIUtil().AttachDisk(*Mounter("ext4"));
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(path, "");
  EXPECT_FALSE(RunsOf("iscsiadm").empty()) << "the connect step runs first";
  EXPECT_FALSE(Exists(staging_.substr(root_.size()) + "/vol1.json"));
  EXPECT_EQ(mount_->calls, Argv{"quick " + target_});
  EXPECT_TRUE(RunsOf("fsck").empty());
  EXPECT_EQ(Grows(), "");
  EXPECT_EQ(LogsWith("] iscsi: " + target_ + " already mounted").size(), 1u);
}

TEST_F(ISCSIUtilTest, AttachKeepsAPersistenceFileThatIsThere) {
  fs::create_directories(staging_);
  File(staging_.substr(root_.size()) + "/vol1.json", "written by the first publish\n");
  ASSERT_TRUE(ISCSIUtil().AttachDisk(*Mounter("ext4")).second.ok());
  EXPECT_EQ(Read(staging_.substr(root_.size()) + "/vol1.json"), "written by the first publish\n");
}

TEST_F(ISCSIUtilTest, AttachFailures) {
  // The staging directory cannot be made.
  File("/plugins/pv/vol1");
  const Error mkdirErr = ISCSIUtil().AttachDisk(*Mounter("ext4")).second;
  EXPECT_EQ(mkdirErr.message(), "mkdir " + Real("/plugins/pv/vol1") + ": not a directory");
  EXPECT_EQ(LogsWith("] iscsi: failed to mkdir " + staging_ + ", error").size(), 1u);
  EXPECT_TRUE(mount_->calls.size() == 1) << "nothing mounted";
  fs::remove(Real("/plugins/pv/vol1"));

  // The persistence file cannot be written (proc makes no files): nothing is
  // mounted without it, or no later unstage could find the connection.
  ClearRuns();
  const std::string staging = staging_;
  staging_ = "/proc/self";
  mount_->calls.clear();
  EXPECT_EQ(ISCSIUtil().AttachDisk(*Mounter("ext4")).second.message(),
            "unable to create persistence file for connection");
  EXPECT_EQ(
      LogsWith("] failed to persist connection info: error creating iscsi persistence file /proc/self/vol1.json: ")
          .size(),
      1u);
  EXPECT_EQ(mount_->calls, Argv{"quick " + target_}) << "nothing mounted";
  EXPECT_TRUE(RunsOf("fsck").empty());
  EXPECT_EQ(Grows(), "");
  staging_ = staging;

  // The mount fails: no grow.
  ClearRuns();
  mount_->mountErrors = {Error("mount failed")};
  mount_->format = {"ext4", Error()};
  const Error mountErr = ISCSIUtil().AttachDisk(*Mounter("ext4")).second;
  EXPECT_EQ(mountErr.message(), "mount failed");
  EXPECT_EQ(Grows(), "");
  EXPECT_EQ(LogsWith("] iscsi: failed to mount iscsi volume " + ByPath(kP1) + " [ext4] to " + target_ +
                     ", error mount failed")
                .size(),
            1u);

  // The grow fails: the volume stays mounted.
  Program("resize2fs", {{"*", "", 1, "resize2fs: busy\n"}});
  *mount_ = {};
  const Error growErr = ISCSIUtil().AttachDisk(*Mounter("ext4")).second;
  EXPECT_EQ(growErr.message(), "exit status 1");
  EXPECT_TRUE(mount_->mounted.count(target_));
  EXPECT_EQ(LogsWith("] Node expand volume " + target_ + " error: exit status 1, device /dev/sdb fstype ext4").size(),
            1u);

  // The connect step fails: its error, nothing else done.
  *mount_ = {};
  auto m = Mounter("ext4");
  FakeIscsiadm(kIqn, "tcp", "", {{"*-l", "", 19, "iscsiadm: Could not log into all portals\n"}});
  EXPECT_EQ(ISCSIUtil().AttachDisk(*m).second.message(),
            "iscsiadm error: iscsiadm: Could not log into all portals (exit status 19)");
  EXPECT_TRUE(mount_->calls.empty());
}

TEST_F(ISCSIUtilTest, GrowByType) {
  struct Case {
    std::string fsType;
    bool readOnly;
    std::string grow;
  } cases[] = {
      {"ext4", false, "resize2fs -p /dev/sdb"}, {"ext3", false, "resize2fs -p /dev/sdb"},
      {"ext2", false, "resize2fs -p /dev/sdb"}, {"xfs", false, "xfs_growfs /dev/sdb"},
      {"", false, ""},                          {"btrfs", false, ""},
      {"ext4", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fsType + (c.readOnly ? " ro" : ""));
    *mount_ = {};
    ClearRuns();
    ASSERT_TRUE(ISCSIUtil().AttachDisk(*Mounter(c.fsType, {kP1}, c.readOnly)).second.ok());
    EXPECT_EQ(Grows(), c.grow);
    EXPECT_EQ(mount_->calls.back(),
              "mount " + ByPath(kP1) + " " + target_ + " " + c.fsType + (c.readOnly ? " ro" : " rw") + ",defaults");
  }
}

// Where multipathd holds the disks, the map is mounted, and only the map
// can be grown: its path disks are busy.
TEST_F(ISCSIUtilTest, AttachThroughAMultipathMapGrowsTheMap) {
  Disk("sdc", kWwid);
  Map("dm-0", {"sdb", "sdc"}, kWwn);
  ASSERT_TRUE(ISCSIUtil().AttachDisk(*Mounter("ext4", {kP1, kP2})).second.ok());
  EXPECT_EQ(mount_->calls.back(), "mount /dev/dm-0 " + target_ + " ext4 rw,defaults");
  EXPECT_EQ(Grows(), "resize2fs -p /dev/dm-0");
}

class UnmountTest : public ISCSIUtilTest {
 protected:
  Error Unmount() {
    csi::v1::NodeUnpublishVolumeRequest req;
    req.set_volume_id("vol1");
    return ISCSIUtil().Unmount(*GetISCSIDiskUnmounter(req), target_);
  }
};

TEST_F(UnmountTest, MountPointsAndMissingPaths) {
  EXPECT_TRUE(Unmount().ok()) << "a missing path";
  EXPECT_EQ(mount_->calls, Argv{"path " + target_});
  EXPECT_EQ(LogsWith("] Warning: Unmount skipped because path does not exist: " + target_).size(), 1u);

  fs::create_directories(target_);
  mount_->calls.clear();
  EXPECT_TRUE(Unmount().ok()) << "not a mount point";
  EXPECT_EQ(mount_->calls, (Argv{"path " + target_, "table " + target_}));

  mount_->mounted.insert(target_);
  mount_->calls.clear();
  EXPECT_TRUE(Unmount().ok());
  EXPECT_EQ(mount_->calls, (Argv{"path " + target_, "table " + target_, "unmount " + target_}));
  EXPECT_TRUE(mount_->mounted.empty());

  mount_->mounted.insert(target_);
  mount_->unmountError = Error("umount: target is busy");
  EXPECT_EQ(Unmount().message(), "umount: target is busy");
  EXPECT_EQ(LogsWith("] iscsi detach disk: failed to unmount: " + target_ + "\nError: umount: target is busy").size(),
            1u);

  mount_->tableErrors[target_] = Error("open /proc/self/mountinfo: permission denied");
  EXPECT_EQ(Unmount().message(), "Error checking MountPoint: open /proc/self/mountinfo: permission denied");

  // A corrupted mount exists but cannot be looked at.
  mount_->pathErrors[target_] = Error::FromErrno("stat", target_, ENOTCONN);
  EXPECT_EQ(Unmount().message(),
            "Error checking if path exists: stat " + target_ + ": transport endpoint is not connected");
}

TEST_F(UnmountTest, OlderLayoutFileMovesToTheStagingDirectory) {
  const std::string old = target_.substr(root_.size()) + "/vol1.json";
  File(old, File1());
  mount_->mounted.insert(target_);
  ASSERT_TRUE(Unmount().ok());
  EXPECT_FALSE(Exists(old));
  EXPECT_EQ(Read("/var/lib/kubelet/plugins/kubernetes.io/csi/pv/vol1/globalmount/vol1.json"), File1());

  // A broken one fails after the unmount, and stays for the next try.
  File(old, "{broken");
  mount_->mounted.insert(target_);
  EXPECT_TRUE(Unmount());
  EXPECT_TRUE(mount_->mounted.empty());
  EXPECT_TRUE(Exists(old));
  EXPECT_EQ(LogsWith("] iscsi detach disk: failed to get iscsi config from path " + target_ + " Error: ").size(), 1u);

  // A file already in the staging directory is kept; the old one goes.
  File(old, "{}");
  ASSERT_TRUE(Unmount().ok());
  EXPECT_EQ(Read("/var/lib/kubelet/plugins/kubernetes.io/csi/pv/vol1/globalmount/vol1.json"), File1());
  EXPECT_FALSE(Exists(old));
}

class DetachTest : public ISCSIUtilTest {
 protected:
  void SetUp() override {
    ISCSIUtilTest::SetUp();
    Iscsiadm({});
    SessionSysfs(1, 1, "sdb");
    fs::create_directories(staging_);
    File(staging_.substr(root_.size()) + "/vol1.json", File1());
  }
  Error Detach() { return ISCSIUtil().DetachDisk(*Unmounter(), staging_); }
  // A fake iscsiadm whose session listing shows the volume's sessions
  // (`sessions` of them, one per portal), with `rules` first.
  void Iscsiadm(std::vector<Rule> rules, int sessions = 1) {
    std::string listing = testing::SessionLine(kP1, kIqn, 1);
    if (sessions > 1) listing += testing::SessionLine(kP2, kIqn, 2);
    rules.push_back({"-m session", listing});
    Program("iscsiadm", rules);
  }
  // The kernel's answer to an exclusive open of a mounted disk.
  void Mounted(const std::string& device) {
    platform::osOpenFile = [device](const std::string& path, int flags,
                                    mode_t perm) -> platform::Result<platform::UniqueFd> {
      if (path == device && (flags & O_EXCL)) return {platform::UniqueFd(), Error::FromErrno("open", path, EBUSY)};
      return platform::HostOpenFile(path, flags, perm);
    };
  }
  const Argv kListing = {"iscsiadm", "-m", "session"};
  const std::vector<Argv> kTearDown = {kListing,
                                       {"blockdev", "--flushbufs", "/dev/sdb"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-p", kP1, "-u"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-o", "delete"}};
};

TEST_F(DetachTest, RemovesDisksLogsOutAndRemovesTheStagingDirectory) {
  ASSERT_TRUE(Detach().ok());
  EXPECT_EQ(Runs(), kTearDown);
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "1");
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(LogsWith("] Record the path of the mount information: " + staging_ + "/vol1.json").size(), 1u);

  // The kubelet's retry of an unstage whose answer it lost.
  ClearRuns();
  EXPECT_TRUE(Detach().ok());
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DetachTest, DevicesGoneStillLogsOut) {
  fs::remove(Real("/dev/disk/by-id/scsi-" + kWwn));
  ASSERT_TRUE(Detach().ok());
  EXPECT_EQ(Runs(), (std::vector<Argv>{kListing, kTearDown[2], kTearDown[3]}));
  EXPECT_FALSE(fs::exists(staging_));
}

// Two portals without multipathd: the LUN's two disks are two names of one
// disk, and the wwid lookup finds only one of them (or none). While the
// other is mounted the logout would take it away under its filesystem:
// nothing is flushed, deleted or logged out.
TEST_F(DetachTest, ADiskInUseOnAnyPathStopsEverything) {
  Disk("sdc", kWwid);
  fs::remove(Real("/dev/disk/by-id/scsi-" + kWwn));
  Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdc");  // udev re-read the unmounted disk
  SessionSysfs(2, 1, "sdc");
  Iscsiadm({}, 2);
  File(staging_.substr(root_.size()) + "/vol1.json", FileOf({kP1, kP2}, {{"sdb", kWwn}, {"sdc", kWwn}}));
  Mounted("/dev/sdb");
  const std::string inUse = "disk /dev/sdb is in use (mounted, or held by another device): unmount it first";
  for (const char* links : {"the links name the other disk", "no link is left"}) {
    SCOPED_TRACE(links);
    ClearRuns();
    EXPECT_EQ(Detach().message(), inUse);
    EXPECT_EQ(Runs(), std::vector<Argv>{kListing}) << "no flush, no logout, no record deleted";
    EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "");
    EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "");
    EXPECT_TRUE(fs::exists(staging_ + "/vol1.json"));
    EXPECT_EQ(LogsWith("] iscsi detach disk: " + inUse).size(), 1u);
    logs_.clear();
    fs::remove(Real("/dev/disk/by-id/scsi-" + kWwn));
  }

  // Once it is unmounted, the teardown runs as ever.
  Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdc");
  Mounted("");
  ClearRuns();
  ASSERT_TRUE(Detach().ok());
  EXPECT_EQ(Runs(), (std::vector<Argv>{kListing,
                                       {"blockdev", "--flushbufs", "/dev/sdc"},
                                       {"blockdev", "--flushbufs", "/dev/sdc"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-p", kP1, "-u"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-p", kP2, "-u"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-o", "delete"}}));
  EXPECT_FALSE(fs::exists(staging_));
}

// The wwid is matched as a part of the by-id names: a disk it finds that is
// not on the volume's sessions is another volume's, and is left alone.
TEST_F(DetachTest, ADiskOffTheVolumesSessionsIsLeftAlone) {
  Disk("sdq", "naa.6001405aa00000000000000000000000ff");
  fs::remove(Real("/dev/disk/by-id/scsi-" + kWwn));
  Link("/dev/disk/by-id/scsi-" + kWwn + "ff", "../../sdq");
  ASSERT_TRUE(Detach().ok());
  EXPECT_EQ(Runs(), (std::vector<Argv>{kListing, kTearDown[2], kTearDown[3]}));
  EXPECT_EQ(Read("/sys/block/sdq/device/delete"), "");
  EXPECT_EQ(LogsWith("] disk sdq found by wwid " + kWwn + " is no disk of LUN 1 on the sessions of target " + kIqn +
                     ": it is neither flushed nor deleted")
                .size(),
            1u);
}

TEST_F(DetachTest, Failures) {
  // A failed logout keeps the node records and the file.
  Iscsiadm({{"*-u", "", 8, "iscsiadm: Could not logout\n"}});
  EXPECT_EQ(Detach().message(), "iscsiadm error: iscsiadm: Could not logout (exit status 8)");
  EXPECT_EQ(RunsOf("iscsiadm").size(), 2u) << "the listing and the logout; no record deleted";
  EXPECT_TRUE(fs::exists(staging_ + "/vol1.json"));
  EXPECT_EQ(LogsWith("] iscsi detach disk: failed to disconnect target " + kIqn + " Error: ").size(), 1u);

  // A staging directory without its file fails, on every retry.
  fs::remove(staging_ + "/vol1.json");
  for (int i = 0; i < 2; ++i) {
    const Error err = Detach();
    EXPECT_TRUE(platform::IsNotExist(err)) << err.message();
    EXPECT_TRUE(fs::exists(staging_));
  }
}

TEST_F(DetachTest, AMountBelowTheStagingPathStopsEverything) {
  const std::string below = staging_ + "/data";
  fs::create_directories(below);
  File(below.substr(root_.size()) + "/precious");
  mount_->mounted.insert(below);
  EXPECT_EQ(Detach().message(),
            "a filesystem is mounted at " + below + ", in the staging path " + staging_ + ": unmount it first");
  EXPECT_TRUE(Runs().empty()) << "no disk flushed or removed, no logout";
  EXPECT_TRUE(Exists(below.substr(root_.size()) + "/precious"));
  EXPECT_TRUE(fs::exists(staging_ + "/vol1.json"));
}

// The map goes first, while its paths are there: without paths it would
// queue the I/O of whatever touches it.
TEST_F(DetachTest, TheMultipathMapIsRemovedBeforeItsDisks) {
  Disk("sdc", kWwid);
  Map("dm-0", {"sdb", "sdc"}, kWwn);
  Program("multipath", {});
  ASSERT_TRUE(Detach().ok());
  std::vector<Argv> want = {kListing, {"blockdev", "--flushbufs", "/dev/dm-0"}, {"multipath", "-f", kWwn}};
  want.insert(want.end(), kTearDown.begin() + 1, kTearDown.end());
  EXPECT_EQ(Runs(), want);

  // A map that stays in use stops the unstage before any disk or session
  // is touched.
  fs::create_directories(staging_);
  File(staging_.substr(root_.size()) + "/vol1.json", File1());
  Program("multipath", {{"*", kWwn + ": map in use\n", 1}});
  ClearRuns();
  EXPECT_EQ(Detach().message(),
            "multipath map " + kWwn + " (/dev/dm-0) could not be removed: exit status 1: " + kWwn + ": map in use");
  EXPECT_EQ(RunsOf("iscsiadm"), (std::vector<Argv>{{"-m", "session"}}));
  EXPECT_EQ(RunsOf("blockdev"), (std::vector<Argv>{{"--flushbufs", "/dev/dm-0"}}));

  // A mounted map stops it before anything is flushed.
  ClearRuns();
  Mounted("/dev/dm-0");
  EXPECT_EQ(Detach().message(), "disk /dev/dm-0 is in use (mounted, or held by another device): unmount it first");
  EXPECT_EQ(Runs(), std::vector<Argv>{kListing});
  EXPECT_TRUE(fs::exists(staging_ + "/vol1.json"));
}

}  // namespace
}  // namespace lunbridge::libs
