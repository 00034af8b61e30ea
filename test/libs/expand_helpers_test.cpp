// The node-expansion helpers on a fake host: their command lines, what they
// make of the programs' output, their two "could not get" texts, and the
// rescan written into the tree's sysfs.
#include <gtest/gtest.h>

#include "pkg/iscsi/libs/iscsi_util.h"
#include "test/support/fake_host.h"

namespace lunbridge::libs {
namespace {

using platform::Error;
using testing::Argv;
using testing::FakeHost;

// The fixture adds nothing to FakeHost. A test installs a program with rules (argument pattern,
// output, exit status, error output), calls a helper, then checks its result and the recorded
// arguments, which RunsOf lists without the program name.
class ExpandHelpersTest : public FakeHost {};

// Both lookups trim white space and then treat an empty answer as an error that names the path
// asked for. A non-zero exit is reported as the bare status: the program's error output, such as
// "findmnt: nothing", does not reach the message.
TEST_F(ExpandHelpersTest, DeviceAndAddressLookups) {
  struct Case {
    const char* name;
    testing::Rule answer;
    std::string result;
    std::string error;
  };
  const Case devices[] = {
      {"trimmed", {"*", "  /dev/sdc \n"}, "/dev/sdc", ""},
      {"empty", {"*", " \n"}, "", "Could not get valid device for mount path: /mnt/v"},
      {"failed", {"*", "", 1, "findmnt: nothing\n"}, "", "exit status 1"},
  };
  for (const auto& c : devices) {
    SCOPED_TRACE(c.name);
    Program("findmnt", {c.answer});
    // Installing a program again does not forget its earlier runs, so without this the second case
    // would find two findmnt runs instead of one.
    ClearRuns();
    auto [device, err] = GetDevicePath("/mnt/v");
    EXPECT_EQ(device, c.result);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(RunsOf("findmnt"), (std::vector<Argv>{{"-o", "source", "--noheadings", "--target", "/mnt/v"}}));
  }
  // For a device-mapper node lsblk can succeed and print nothing, since -S lists SCSI devices
  // only. The helper must turn that success into an error rather than return an empty address.
  const Case addresses[] = {
      {"trimmed", {"*", "3:0:0:1\n"}, "3:0:0:1", ""},
      {"no SCSI device", {"*", ""}, "", "Culd not get valid HCTL for device path: /dev/dm-0"},
      {"failed", {"*", "", 32, "lsblk: /dev/dm-0: not a block device\n"}, "", "exit status 32"},
  };
  for (const auto& c : addresses) {
    SCOPED_TRACE(c.name);
    Program("lsblk", {c.answer});
    ClearRuns();
    auto [hctl, err] = GetDeviceHCTL("/dev/dm-0");
    EXPECT_EQ(hctl, c.result);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(RunsOf("lsblk"), (std::vector<Argv>{{"-n", "-S", "/dev/dm-0", "-o", "HCTL"}}));
  }
}

TEST_F(ExpandHelpersTest, FilesystemTypeAndGrowers) {
  const Argv probe = {"-p", "-s", "TYPE", "-o", "value", "/dev/sdc"};
  Program("blkid", {{"*", "\next4\n\n"}});
  EXPECT_EQ(GetFsType("/dev/sdc").first, "ext4");
  Program("blkid", {{"*", " xfs \n"}});
  EXPECT_EQ(GetFsType("/dev/sdc").first, " xfs ") << "only line feeds are removed";
  // A status of 2 comes back as an error with an empty type, so a caller has to look at the error
  // and not only at the type.
  Program("blkid", {{"*", "", 2}});
  auto [none, err] = GetFsType("/dev/sdc");
  EXPECT_EQ(none, "");
  EXPECT_EQ(err.message(), "exit status 2");
  // The runs were not cleared in between, so all three probes are listed, each with the same
  // arguments.
  EXPECT_EQ(RunsOf("blkid"), (std::vector<Argv>{probe, probe, probe}));

  Program("resize2fs", {{"*", "resize2fs 1.47.0\n"}});
  Program("xfs_growfs", {{"*", "", 1, "xfs_growfs: not mounted\n"}});
  EXPECT_TRUE(ExtResize("/dev/sdc").ok());
  // As with the lookups, only the exit status is passed on, not the program's own text.
  EXPECT_EQ(XfsResize("/dev/sdc").message(), "exit status 1");
  EXPECT_EQ(RunsOf("resize2fs"), (std::vector<Argv>{{"-p", "/dev/sdc"}}));
  EXPECT_EQ(RunsOf("xfs_growfs"), (std::vector<Argv>{{"/dev/sdc"}}));
}

TEST_F(ExpandHelpersTest, Rescan) {
  // The rescan file has to exist beforehand, as in real sysfs: the helper opens it and writes "1",
  // but does not create it for an unknown address.
  File("/sys/class/scsi_device/3:0:0:1/device/rescan");
  EXPECT_TRUE(RescanISCSI("3:0:0:1").ok());
  EXPECT_EQ(Read("/sys/class/scsi_device/3:0:0:1/device/rescan"), "1");

  const Error err = RescanISCSI("4:0:0:9");
  EXPECT_TRUE(platform::IsNotExist(err)) << err.message();
  EXPECT_FALSE(Exists("/sys/class/scsi_device/4:0:0:9")) << "nothing is created";
  EXPECT_EQ(LogsWith("] Error while opening file /sys/class/scsi_device/4:0:0:9/device/rescan: open "
                     "/sys/class/scsi_device/4:0:0:9/device/rescan: no such file or directory")
                .size(),
            1u);
}

// A multipath map: every path disk rescanned, then multipathd resizes it.
TEST_F(ExpandHelpersTest, MultipathMap) {
  Disk("sdb", "naa.1");
  Disk("sdc", "naa.1");
  Map("dm-0", {"sdb", "sdc"}, "36001405aa00000000000000000000000");
  Link("/dev/mapper/36001405aa00000000000000000000000", "../dm-0");
  Disk("sdd", "naa.2");
  // No wwid is given for this map, and that is what sets it apart: MultipathMapOf answers "" for
  // dm-1 although it is a dm device too.
  Map("dm-1", {"sdd"});  // an LVM volume, no multipath map
  EXPECT_EQ(MultipathMapOf("/dev/mapper/36001405aa00000000000000000000000"), "dm-0");
  EXPECT_EQ(MultipathMapOf("/dev/dm-0"), "dm-0");
  EXPECT_EQ(MultipathMapOf("/dev/dm-1"), "");
  // A path disk is not its map: sdb belongs to dm-0, yet the answer is empty.
  EXPECT_EQ(MultipathMapOf("/dev/sdb"), "");

  // Each disk gets its own address, so the two rescan files show separately that sdb (2:0:0:1) and
  // sdc (3:0:0:1) were both rescanned.
  Program("lsblk", {{"-n -S /dev/sdb -o HCTL", "2:0:0:1\n"}, {"-n -S /dev/sdc -o HCTL", "3:0:0:1\n"}});
  File("/sys/class/scsi_device/2:0:0:1/device/rescan");
  File("/sys/class/scsi_device/3:0:0:1/device/rescan");
  Program("multipathd", {{"resize map 36001405aa00000000000000000000000", "ok\n"}});
  EXPECT_TRUE(RescanMultipathMap("dm-0").ok());
  EXPECT_EQ(Read("/sys/class/scsi_device/2:0:0:1/device/rescan"), "1");
  EXPECT_EQ(Read("/sys/class/scsi_device/3:0:0:1/device/rescan"), "1");
  // multipathd is given the map's own name, not the kernel name dm-0 that the caller passed in.
  EXPECT_EQ(RunsOf("multipathd"), (std::vector<Argv>{{"resize", "map", "36001405aa00000000000000000000000"}}));

  // The fake exits with status 0 here, so it is the printed answer that decides: anything like
  // "fail" in place of "ok" must become an error, with the line feed trimmed from the message.
  Program("multipathd", {{"*", "fail\n"}});
  EXPECT_EQ(RescanMultipathMap("dm-0").message(), "multipathd could not resize map 36001405aa00000000000000000000000: fail");
}

}  // namespace
}  // namespace lunbridge::libs
