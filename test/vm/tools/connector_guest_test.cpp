// The node iSCSI layer against the real kernel: Connect on one and on two
// portals (and through multipathd when the guest runs it), the persistence
// file read back by real wwids after the disks got new names, the removal
// and logout leaving no session, no node record and no SCSI disk, a LUN grown
// on the target and rescanned through sysfs, and a LUN that never shows up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "pkg/iscsi/tools/connector.h"
#include "pkg/platform/file.h"
#include "test/vm/bed.h"

namespace lunbridge::tools {
namespace {

namespace fs = std::filesystem;
using bed::Bed;
using bed::Sh;

// The wwid as the layer stores it: the type's digit, then the identifier.
std::string Stored(const std::string& sysfsWwid) {
  const std::string type = sysfsWwid.substr(0, 4);
  return (type == "naa." ? "3" : type == "eui." ? "2" : type == "t10." ? "1" : "8") + sysfsWwid.substr(4);
}

std::string Target(const std::string& link) { return fs::canonical(link).filename(); }

// A clean initiator around every test, and the steps of a publish and an
// unstage.
class InitiatorGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(bed::ResetInitiator(), "");
    dir_ = fs::temp_directory_path() / ("connector-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    EXPECT_EQ(bed::ResetInitiator(), "") << "the test left this behind";
    fs::remove_all(dir_);
  }

  Connector Volume(std::vector<std::string> portals, int lun, bool multipath = false) const {
    Connector c;
    c.VolumeName = "vol-" + std::to_string(lun);
    c.TargetIqn = Bed().iqn;
    c.TargetPortals = std::move(portals);
    c.Lun = lun;
    c.Multipath = multipath;
    return c;
  }

  // Persists `c` and reads it back, as a publish and a later unstage do.
  Connector RoundTrip(const Connector& c) const {
    const std::string file = dir_ / (c.VolumeName + ".json");
    EXPECT_TRUE(PersistConnector(c, file).ok());
    auto [back, err] = GetConnectorFromFile(file);
    EXPECT_TRUE(err.ok()) << err.message();
    return back;
  }

  // The whole tear-down of an unstage, then the host as it must be after it;
  // the steps are timed under `name`. As in an unstage, the multipath maps go
  // first: a disk that a map holds is in use and is not deleted.
  void TearDownVolume(const Connector& c, const std::string& name) const {
    {
      bed::Step s(name + ":remove-maps");
      for (const auto& dm : MultipathMapsOf(c.Devices)) {
        const Error err = RemoveMultipathMap(dm);
        ASSERT_TRUE(err.ok()) << err.message();
      }
    }
    {
      bed::Step s(name + ":remove-devices");
      const Error err = c.DisconnectVolume();
      ASSERT_TRUE(err.ok()) << err.message();
    }
    for (const auto& d : c.Devices) EXPECT_FALSE(fs::exists("/sys/block/" + d.Name)) << d.Name << " not removed";
    {
      bed::Step s(name + ":disconnect");
      const Error err = Disconnect(c.TargetIqn, c.TargetPortals);
      ASSERT_TRUE(err.ok()) << err.message();
    }
    EXPECT_EQ(bed::SessionCount(), 0);
    EXPECT_EQ(bed::NodeRecordCount(), 0);
    EXPECT_TRUE(bed::WaitFor([] { return bed::ScsiDisks().empty(); }))
        << "SCSI disks left in sysfs: " << ::testing::PrintToString(bed::ScsiDisks());
  }

  // Grows the LUN on the target by 256 MiB, rescans every disk of `c` and
  // checks the size they report.
  void GrowAndRescan(const Connector& c) const {
    const int64_t before = bed::SizeBytes(c.Devices.at(0).Name);
    ASSERT_GT(before, 0);
    const int64_t after = before + (256 << 20);
    ASSERT_EQ(Sh("bed", {"lun-grow", c.TargetIqn, std::to_string(c.Lun), std::to_string(after)}).status, 0);
    {
      bed::Step s("grown:rescan");
      for (const auto& d : c.Devices) {
        const Error err = writeInSCSIDeviceFile(d.Name, "rescan", "1");
        ASSERT_TRUE(err.ok()) << err.message();
      }
    }
    for (const auto& d : c.Devices) EXPECT_EQ(bed::SizeBytes(d.Name), after) << d.Name;
  }

  fs::path dir_;
};

// In a guest without multipathd (every path is a disk of its own).
class ConnectorGuest : public InitiatorGuest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bed().multipath) << "runs in a guest without --multipath";
    InitiatorGuest::SetUp();
  }
};

// In a guest with multipathd, which makes a map of the paths of each LUN.
class MultipathGuest : public InitiatorGuest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bed().multipath) << "runs in a guest with --multipath";
    ASSERT_EQ(Sh("multipathd", {"show", "status"}).status, 0) << "multipathd does not answer";
    InitiatorGuest::SetUp();
  }
};

const std::string kOtherIqn = "iqn.2024-12.io.lunbridge.bed:other";

const std::string& P1() { return Bed().portals.at(0); }
const std::string& P2() { return Bed().portals.at(1); }

TEST_F(ConnectorGuest, OnePortalConnectFindAgainAndTearDown) {
  Connector c = Volume({P1()}, Bed().luns.at(0));
  std::string path;
  {
    bed::Step s("1-portal:connect");
    auto [p, err] = c.Connect();
    ASSERT_TRUE(err.ok()) << err.message();
    path = p;
  }
  const std::string link = bed::ByPath(P1(), c.TargetIqn, c.Lun);
  EXPECT_EQ(path, link);
  EXPECT_EQ(c.RetryCount, 10);
  EXPECT_EQ(c.CheckInterval, 1);
  ASSERT_EQ(c.Devices.size(), 1u);
  const std::string disk = Target(link);
  EXPECT_EQ(c.Devices[0].Name, disk);
  EXPECT_EQ(c.Devices[0].Wwn, Stored(bed::Wwid(disk)));

  // A second publish finds the session and only checks the disk.
  Connector again = Volume({P1()}, c.Lun);
  auto [path2, err2] = again.Connect();
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(path2, link);
  EXPECT_EQ(again.Devices, c.Devices);
  EXPECT_EQ(bed::SessionCount(), 1);

  const Connector back = RoundTrip(c);
  EXPECT_EQ(back.Devices, c.Devices);
  TearDownVolume(back, "1-portal");
  // A second unstage finds nothing left and still succeeds.
  EXPECT_TRUE(back.DisconnectVolume().ok());
  EXPECT_TRUE(Disconnect(back.TargetIqn, back.TargetPortals).ok());
}

TEST_F(ConnectorGuest, TheFileFindsTheDiskByWwidAfterItGotAnotherName) {
  // The volume is the one LUN of a target of its own. Between its two logins
  // the bed's target takes the first free disk names, so that the volume's
  // disk comes back under another name.
  static const bool made = Sh("bed", {"lun-add", kOtherIqn, "1", "64M"}).status == 0;
  ASSERT_TRUE(made) << "no second target";
  const auto volume = [&] {
    Connector c = Volume({P1()}, 1);
    c.TargetIqn = kOtherIqn;
    return c;
  };
  Connector c = volume();
  ASSERT_TRUE(c.Connect().second.ok());
  const std::string file = dir_ / "vol.json";
  ASSERT_TRUE(PersistConnector(c, file).ok());
  const std::string first = c.Devices.at(0).Name;
  ASSERT_TRUE(Disconnect(c.TargetIqn, c.TargetPortals).ok());
  ASSERT_TRUE(bed::WaitFor([&] { return !fs::exists("/sys/block/" + first); }));

  Connector other = Volume({P1()}, Bed().luns.at(0));
  ASSERT_TRUE(other.Connect().second.ok());
  Connector relogin = volume();
  ASSERT_TRUE(relogin.Connect().second.ok());
  const std::string now = relogin.Devices.at(0).Name;
  ASSERT_NE(now, first) << "the disk kept its name; the test proves nothing";

  auto [back, err] = GetConnectorFromFile(file);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_EQ(back.Devices.size(), 1u);
  EXPECT_EQ(back.Devices[0].Name, now);
  EXPECT_EQ(back.Devices[0].Wwn, c.Devices[0].Wwn);
  // The other target's disk stays: removal takes only the volume's disk.
  ASSERT_TRUE(back.DisconnectVolume().ok());
  EXPECT_FALSE(fs::exists("/sys/block/" + now));
  EXPECT_TRUE(fs::exists("/sys/block/" + other.Devices.at(0).Name));
}

TEST_F(ConnectorGuest, TwoPortalsWithoutMultipath) {
  Connector c = Volume({P1(), P2()}, Bed().luns.at(0));
  std::string path;
  {
    bed::Step s("2-portals:connect");
    auto [p, err] = c.Connect();
    ASSERT_TRUE(err.ok()) << err.message();
    path = p;
  }
  EXPECT_EQ(path, bed::ByPath(P1(), c.TargetIqn, c.Lun));
  ASSERT_EQ(c.Devices.size(), 2u);
  EXPECT_EQ(c.Devices[0].Name, Target(bed::ByPath(P1(), c.TargetIqn, c.Lun)));
  EXPECT_EQ(c.Devices[1].Name, Target(bed::ByPath(P2(), c.TargetIqn, c.Lun)));
  EXPECT_NE(c.Devices[0].Name, c.Devices[1].Name);
  EXPECT_EQ(c.Devices[0].Wwn, c.Devices[1].Wwn);
  EXPECT_EQ(bed::SessionCount(), 2);

  // Both stored paths carry one wwid, so both are found as the same disk;
  // the other path's disk goes with its session at logout.
  const Connector back = RoundTrip(c);
  ASSERT_EQ(back.Devices.size(), 2u);
  EXPECT_EQ(back.Devices[0].Name, back.Devices[1].Name);
  TearDownVolume(back, "2-portals");
}

TEST_F(MultipathGuest, TwoPortalsMakeOneMap) {
  Connector c = Volume({P1(), P2()}, Bed().luns.at(0), true);
  std::string path;
  {
    bed::Step s("multipath:connect");
    auto [p, err] = c.Connect();
    ASSERT_TRUE(err.ok()) << err.message();
    path = p;
  }
  ASSERT_EQ(c.Devices.size(), 2u);
  ASSERT_EQ(path.rfind("/dev/dm-", 0), 0u) << "not a multipath device: " << path;
  const std::string dm = fs::path(path).filename();
  // Connect returns once both disks are there; multipathd may add the second
  // path to the map a moment later.
  const std::set<std::string> disks{c.Devices[0].Name, c.Devices[1].Name};
  std::set<std::string> slaves;
  EXPECT_TRUE(bed::WaitFor([&] {
    slaves.clear();
    for (const auto& e : fs::directory_iterator("/sys/block/" + dm + "/slaves")) slaves.insert(e.path().filename());
    return slaves == disks;
  })) << "paths of " << dm << ": " << ::testing::PrintToString(slaves);
  EXPECT_EQ(c.Devices[0].Wwn, c.Devices[1].Wwn);
  EXPECT_EQ(bed::SizeBytes(dm), bed::SizeBytes(c.Devices[0].Name));

  const Connector back = RoundTrip(c);
  ASSERT_EQ(back.Devices.size(), 2u) << "a disk was not found again by its wwid";
  for (const auto& d : back.Devices) EXPECT_TRUE(slaves.count(d.Name)) << d.Name << " is no path of " << dm;
  TearDownVolume(back, "multipath");
}

TEST_F(ConnectorGuest, GrownLunIsRescannedThroughSysfs) {
  Connector c = Volume({P1()}, Bed().luns.at(1));
  ASSERT_TRUE(c.Connect().second.ok());
  GrowAndRescan(c);
  TearDownVolume(c, "grown");
}

TEST_F(MultipathGuest, GrownLunIsRescannedOnEveryPath) {
  Connector c = Volume(Bed().portals, Bed().luns.at(1), true);
  ASSERT_TRUE(c.Connect().second.ok());
  ASSERT_EQ(c.Devices.size(), 2u);
  GrowAndRescan(c);
  TearDownVolume(c, "grown-multipath");
}

TEST_F(ConnectorGuest, ALunThatNeverShowsUpFailsAndStaysLoggedIn) {
  Connector c = Volume({P1()}, 9);
  c.RetryCount = 2;  // two checks, one second apart
  auto [path, err] = c.Connect();
  EXPECT_EQ(path, "");
  EXPECT_TRUE(platform::IsNotExist(err)) << err.message();
  EXPECT_TRUE(c.Devices.empty());
  EXPECT_EQ(bed::SessionCount(), 1) << "Connect undoes nothing";
}

}  // namespace
}  // namespace lunbridge::tools
