// Removal of the SCSI disks and the logout.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pkg/iscsi/tools/connector.h"
#include "test/support/fake_host.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

const std::string kIqn = "iqn.2024-01.com.example:vol1";

// Both disks report naa.1, which normalises to 31, so they stand for two paths to the same LUN.
// Tests that need a disk of another LUN add sdd.
class DisconnectTest : public FakeHost {
 protected:
  void SetUp() override {
    FakeHost::SetUp();
    Disk("sdb", "naa.1");
    Disk("sdc", "naa.1");
  }
  const std::vector<Device> devices_ = {{"sdb", "31"}, {"sdc", "31"}};
};

// An empty connector returns early with its own log line, while RemoveSCSIDevices given an empty
// list still logs its start and finish. Neither runs a program.
TEST_F(DisconnectTest, NothingToRemove) {
  EXPECT_TRUE(Connector{}.DisconnectVolume().ok());
  EXPECT_EQ(LogsWith("] no device found.").size(), 1u);
  EXPECT_TRUE(RemoveSCSIDevices({}).ok());
  EXPECT_EQ(LogsWith("] Removing SCSI devices [].").size(), 1u);
  EXPECT_EQ(LogsWith("] Finished removing SCSI devices.").size(), 1u);
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DisconnectTest, FlushAndDeleteEveryDisk) {
  // With no rules given, every blockdev run succeeds.
  Program("blockdev", {});
  Connector c;
  c.Devices = devices_;
  EXPECT_TRUE(c.DisconnectVolume().ok());
  // The disks are flushed one by one in the order of the list, each by its /dev path.
  EXPECT_EQ(Runs(),
            (std::vector<Argv>{{"blockdev", "--flushbufs", "/dev/sdb"}, {"blockdev", "--flushbufs", "/dev/sdc"}}));
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "1");
  EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "1");
  EXPECT_EQ(LogsWith("] Removing SCSI devices [{sdb 31} {sdc 31}].").size(), 1u);
  EXPECT_EQ(LogsWith("] Delete SCSI device \"sdb\".").size(), 1u);
  EXPECT_EQ(LogsWith("] Finished disconnecting volume.").size(), 1u);
}

TEST_F(DisconnectTest, DisksAlreadyGoneCountAsRemoved) {
  // sdb's node and sysfs entry are gone; sdc's flush says the device is gone.
  std::filesystem::remove(Real("/dev/sdb"));
  std::filesystem::remove_all(Real("/sys/block/sdb"));
  // A rule holds the argument pattern, stdout, exit status and stderr. The exit status 1 alone
  // would be a failure; it is the text "No such device or address" that marks the disk as gone.
  Program("blockdev", {{"--flushbufs /dev/sdc", "", 1, "blockdev: cannot open /dev/sdc: No such device or address\n"}});
  EXPECT_TRUE(RemoveSCSIDevices(devices_).ok());
  // sdb no longer exists, so it is skipped without a flush. sdc is flushed, and its delete file is
  // still written after the flush reports it gone.
  EXPECT_EQ(RunsOf("blockdev"), (std::vector<Argv>{{"--flushbufs", "/dev/sdc"}}));
  EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "1");
}

TEST_F(DisconnectTest, FlushFailureStopsAtOnce) {
  // This message is an I/O error and not a missing device, so it counts as a real flush failure.
  // Deleting the disk after it could drop data that never reached the storage.
  Program("blockdev", {{"*", "blockdev: ioctl error on BLKFLSBUF: Input/output error\n", 1}});
  const Error err = RemoveSCSIDevices(devices_);
  EXPECT_EQ(err.message(), "exit status 1");
  // One run only: sdc is not even flushed, and sdb, whose flush failed, keeps its empty delete
  // file.
  EXPECT_EQ(RunsOf("blockdev").size(), 1u);
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "");
  EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "");
  EXPECT_EQ(
      LogsWith("] Command 'blockdev --flushbufs /dev/sdb' did not succeed to flush the device: exit status 1").size(),
      1u);
}

// A disk the kernel will not open exclusively (a filesystem is mounted on
// it) is neither flushed nor deleted, and neither is any other disk.
TEST_F(DisconnectTest, ADiskInUseStopsEverything) {
  Program("blockdev", {});
  platform::osOpenFile = [](const std::string& path, int flags, mode_t perm) -> Result<platform::UniqueFd> {
    // Linux answers EBUSY to an O_EXCL open of a block device that is mounted or otherwise
    // claimed. The fake gives that answer for sdc and passes other opens on.
    if (path == "/dev/sdc" && (flags & O_EXCL)) return {platform::UniqueFd(), Error::FromErrno("open", path, EBUSY)};
    return platform::HostOpenFile(path, flags, perm);
  };
  const Error err = RemoveSCSIDevices(devices_);
  EXPECT_EQ(err.message(), "disk /dev/sdc is in use (mounted, or held by another device): unmount it first");
  // sdb comes first in the list and is free, yet it was not flushed. All disks are therefore
  // checked before the first one is touched, so a refusal leaves the volume whole.
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "");
  EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "");
  EXPECT_EQ(LogsWith("] disk /dev/sdc is in use").size(), 1u);
}

// A map's claim on its paths is not a use of them (the map goes first);
// a mounted map, or any other holder, is.
TEST_F(DisconnectTest, SessionDisksInUseLookThroughMultipathMaps) {
  Disk("sdd", "naa.2");
  // The wwid given as third argument makes dm-0 a multipath map. dm-1 is made without one and so
  // counts as an ordinary holder.
  Map("dm-0", {"sdb", "sdc"}, "36001405aa00000000000000000000000");
  Map("dm-1", {"sdd"});  // an LVM volume, say
  // The open hook captures this list by reference, so a name added later takes effect without
  // installing the hook again.
  std::vector<std::string> refused = {"/dev/sdb", "/dev/sdc", "/dev/sdd"};  // the kernel's answer for held disks
  platform::osOpenFile = [&](const std::string& path, int flags, mode_t perm) -> Result<platform::UniqueFd> {
    if ((flags & O_EXCL) && std::find(refused.begin(), refused.end(), path) != refused.end()) {
      return {platform::UniqueFd(), Error::FromErrno("open", path, EBUSY)};
    }
    return platform::HostOpenFile(path, flags, perm);
  };
  EXPECT_TRUE(SessionDisksInUse({{"p1", 1, "sdb"}, {"p2", 1, "sdc"}}).ok()) << "held by a free map only";
  // InUse opens the disk itself and does not look through a map. The map therefore has to be
  // removed before RemoveSCSIDevices, or its paths are refused.
  EXPECT_FALSE((Device{"sdb", ""}).InUse().ok()) << "the removal itself still refuses a held disk";
  // sdb passes, as its map is free. sdd is held by something other than a multipath map, so the
  // error names the disk itself.
  EXPECT_EQ(SessionDisksInUse({{"p1", 1, "sdb"}, {"p1", 2, "sdd"}}).message(),
            "disk /dev/sdd is in use (mounted, or held by another device): unmount it first");
  refused.push_back("/dev/dm-0");  // mounted
  // sdq does not exist and is passed over. The check goes on to sdc, follows it to dm-0 and
  // reports the map, which is what has to be unmounted.
  EXPECT_EQ(SessionDisksInUse({{"p1", 1, "sdq"}, {"p2", 1, "sdc"}}).message(),
            "disk /dev/dm-0 is in use (mounted, or held by another device): unmount it first");
  EXPECT_TRUE(SessionDisksInUse({{"p1", 1, "sdq"}}).ok()) << "a disk that is gone is not in use";
}

// Only the volume's LUN on its target's sessions is removed, on whichever
// portal the session lists; a disk the wwid lookup found elsewhere is named
// in the log and left alone.
TEST_F(DisconnectTest, OnlyDisksOfTheOwnSessionsAreRemoved) {
  Connector c;
  c.TargetIqn = kIqn;
  // The connector knows the portal by host name and the sessions list addresses, so comparing
  // portals would wrongly drop sdb and sdc. Disks are matched by LUN and device name instead.
  c.TargetPortals = {"storage.example:3260"};  // listed by its address
  c.Lun = 1;
  c.Devices = {{"sdb", "31"}, {"sdc", "31"}, {"sdd", "31"}, {"sdx", "31"}};
  const std::vector<SessionDisk> disks = {{"10.0.0.1:3260", 1, "sdb"},
                                          {"10.0.0.2:3260", 1, "sdc"},
                                          {"10.0.0.2:3260", 2, "sdd"}};  // another LUN
  // All four devices carry wwid 31. sdd is dropped because its session disk has LUN 2, and sdx
  // because no session lists it.
  EXPECT_EQ(OnOwnSessions(c, disks), (std::vector<Device>{{"sdb", "31"}, {"sdc", "31"}}));
  EXPECT_EQ(LogsWith("disk sdd found by wwid 31 is no disk of LUN 1 on the sessions of target " + kIqn +
                     ": it is neither flushed nor deleted")
                .size(),
            1u);
  EXPECT_EQ(LogsWith("] disk sdx found by wwid 31 is no disk").size(), 1u) << "a disk of no session";
  // With no session disks nothing is kept, so an empty session list cannot lead to a removal.
  EXPECT_TRUE(OnOwnSessions(c, {}).empty());
}

TEST_F(DisconnectTest, DeleteFailuresAreGatheredStatFailureStops) {
  Program("blockdev", {});
  platform::osOpenFile = [](const std::string& path, int flags, mode_t perm) -> Result<platform::UniqueFd> {
    // Only the delete file of sdb refuses the open, so its flush still succeeds and the failure
    // comes at the last step.
    if (path == "/sys/block/sdb/device/delete") return {platform::UniqueFd(), Error::FromErrno("open", path, EACCES)};
    return platform::HostOpenFile(path, flags, perm);
  };
  const Error err = RemoveSCSIDevices(devices_);
  EXPECT_EQ(err.message(), "open /sys/block/sdb/device/delete: permission denied");
  // The failed delete of sdb does not stop the loop: sdc is flushed and deleted as well. The error
  // is returned at the end, and the finishing log line is left out.
  EXPECT_EQ(RunsOf("blockdev").size(), 2u);
  EXPECT_EQ(Read("/sys/block/sdc/device/delete"), "1");
  EXPECT_TRUE(LogsWith("Finished removing").empty());

  ClearRuns();
  platform::osStat = [](const std::string& path) -> Result<platform::FileInfo> {
    // EIO does not say that the disk is gone, unlike ENOENT, so it must not count as removed. The
    // run ends at sdb before any program starts.
    return {platform::FileInfo{}, Error::FromErrno("stat", path, EIO)};
  };
  EXPECT_EQ(RemoveSCSIDevices(devices_).message(), "stat /dev/sdb: input/output error");
  EXPECT_TRUE(Runs().empty());
}

TEST_F(DisconnectTest, RecordsAreDeletedOnlyAfterEveryLogout) {
  const std::string p1 = "10.0.0.1:3260", p2 = "10.0.0.2:3260";
  const Argv deleteRow = {"-m", "node", "-T", kIqn, "-o", "delete"};
  // Only the logout from the first portal fails, with status 8. The second is still tried, but the
  // records stay, because a later logout in node mode needs them to find the target.
  Program("iscsiadm", {{"*-p " + p1 + " -u", "", 8, "iscsiadm: Could not logout of all requested sessions\n"}});
  EXPECT_EQ(Disconnect(kIqn, {p1, p2}).code(), 8);
  auto runs = RunsOf("iscsiadm");
  ASSERT_EQ(runs.size(), 2u);  // both logouts, no deletion
  EXPECT_NE(runs.back(), deleteRow);

  // Status 21 means that no session was found, which counts as logged out. Two logouts and one
  // deletion make three runs; the deletion names no portal and so covers the whole target.
  Program("iscsiadm", {{"*-u", "", 21, "iscsiadm: No matching sessions found\n"}});
  ClearRuns();
  EXPECT_TRUE(Disconnect(kIqn, {p1, p2}).ok());
  runs = RunsOf("iscsiadm");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs.back(), deleteRow);
}

// Only multipath maps count, each once; another device-mapper holder (an
// LVM volume on the disk) is no map of the volume's.
TEST_F(DisconnectTest, MultipathMapsOfTheDisks) {
  Disk("sdd", "naa.2");
  Map("dm-1", {"sdd"});
  Map("dm-0", {"sdb", "sdc"}, "36001405aa00000000000000000000000");
  // sdd adds nothing, as dm-1 is no multipath map. The repeated sdb and sdc all lead to dm-0, so
  // four entries give one name.
  EXPECT_EQ(MultipathMapsOf({{"sdd", "32"}, {"sdb", "31"}, {"sdb", "31"}, {"sdc", "31"}}),
            std::vector<std::string>{"dm-0"});
  EXPECT_TRUE(MultipathMapsOf({{"sdq", "3"}}).empty());
}

TEST_F(DisconnectTest, RemoveMultipathMap) {
  Map("dm-0", {"sdb", "sdc"}, "36001405aa00000000000000000000000");
  Program("blockdev", {});
  Program("multipath", {});
  EXPECT_TRUE(RemoveMultipathMap("dm-0").ok());
  // The flush takes the map's device node, while multipath -f takes its wwid. The flush comes
  // first, since the node is gone once the map is removed.
  EXPECT_EQ(Runs(), (std::vector<Argv>{{"blockdev", "--flushbufs", "/dev/dm-0"}, {"multipath", "-f", "36001405aa00000000000000000000000"}}));
  EXPECT_TRUE(sleeps_.empty());

  // Held open for a moment: tried again until it goes.
  ClearRuns();
  const std::string tries = Real("/tries");
  // The fifth field is a shell snippet that adds a line to the tries file on each run and exits 0
  // once there are three. Before that the rule's own output and status 1 apply, so runs one and
  // two fail and run three succeeds.
  Program("multipath", {{"-f 36001405aa00000000000000000000000", "36001405aa00000000000000000000000: map in use\n", 1, "",
                         "echo x >> '" + tries + "'; [ $(wc -l < '" + tries + "') -ge 3 ] && exit 0"}});
  EXPECT_TRUE(RemoveMultipathMap("dm-0").ok());
  EXPECT_EQ(RunsOf("multipath").size(), 3u);
  // Two failed tries mean two waits of one second; the successful third adds none.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>(2, std::chrono::seconds(1))));

  // In use for good: an error, after every try.
  ClearRuns();
  sleeps_.clear();
  Program("multipath", {{"-f 36001405aa00000000000000000000000", "36001405aa00000000000000000000000: map in use\n", 1}});
  const Error err = RemoveMultipathMap("dm-0");
  // The error names the map by wwid and by node, then gives the exit status and the program's
  // output without its line break.
  EXPECT_EQ(err.message(), "multipath map 36001405aa00000000000000000000000 (/dev/dm-0) could not be removed: exit status 1: 36001405aa00000000000000000000000: "
                           "map in use");
  EXPECT_EQ(RunsOf("multipath").size(), static_cast<size_t>(kMapRemoveTries));
  // There is no wait after the last try, so the waits are one fewer than the tries.
  EXPECT_EQ(sleeps_.size(), static_cast<size_t>(kMapRemoveTries - 1));

  // Gone meanwhile (multipathd removed it): success.
  std::filesystem::remove_all(Real("/sys/block/dm-0"));
  ClearRuns();
  // With its sysfs entry gone the map counts as removed, and neither the flush nor multipath is
  // run.
  EXPECT_TRUE(RemoveMultipathMap("dm-0").ok());
  EXPECT_TRUE(Runs().empty());
}

}  // namespace
}  // namespace lunbridge::tools::testing
