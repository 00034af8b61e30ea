// Device identity: kernel name behind a link, wwid from sysfs, the disk
// found again by wwid, and the sysfs control-file write.
#include <fcntl.h>

#include <cerrno>

#include "pkg/iscsi/tools/devices.h"
#include "test/support/fake_host.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

// Each test lays out links, sysfs attributes and disks on the fake host, then compares both halves
// of the result: the name or wwid, and the exact error text.
class DevicesTest : public FakeHost {};

TEST_F(DevicesTest, GetDeviceByPath) {
  Link("/dev/disk/by-path/ip-a-lun-1", "../../sdc");
  Link("/dev/disk/by-path/ip-b-lun-1", "../../dm-0");
  Link("/dev/disk/by-path/ip-c-lun-1", "/dev/sdd");
  // Only a relative target of the form ../../sd… is accepted. The second link leads to a dm node
  // and is refused. The third does name an sd disk, but by the absolute path /dev/sdd, and gets
  // the same error. A link that does not exist keeps its readlink error.
  struct Case {
    std::string path, want, wantErr;
  } cases[] = {
      {"", "", "no path"},
      {"/dev/disk/by-path/ip-a-lun-1", "sdc", ""},
      {"/dev/disk/by-path/ip-b-lun-1", "", "can not find dev from /dev/disk/by-path/ip-b-lun-1"},
      {"/dev/disk/by-path/ip-c-lun-1", "", "can not find dev from /dev/disk/by-path/ip-c-lun-1"},
      {"/dev/disk/by-path/ip-gone", "", "readlink /dev/disk/by-path/ip-gone: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto [name, err] = GetDeviceByPath(c.path);
    EXPECT_EQ(name, c.want) << c.path;
    EXPECT_EQ(err.message(), c.wantErr) << c.path;
  }
}

TEST_F(DevicesTest, SysfsWwidIsNormalisedByType) {
  // The four-character prefix gives way to one type digit: naa. to 3, eui. to 2, t10. to 1, and
  // another prefix such as xyz. to 8. So xyz.1234 becomes 81234. Only the first line counts, which
  // is why naa.1 followed by naa.2 gives 31, and a missing final newline does no harm. Spaces
  // inside a t10 name are kept.
  struct Case {
    std::string content, want, wantErr;
  } cases[] = {
      {"naa.6001405abcdef0000000000000000000\n", "36001405abcdef0000000000000000000", ""},
      {"eui.0025385b71b0a1c2\n", "20025385b71b0a1c2", ""},
      {"t10.ATA     QEMU HARDDISK   QM00001\n", "1ATA     QEMU HARDDISK   QM00001", ""},
      {"xyz.1234\n", "81234", ""},
      {"naa.1\nnaa.2\n", "31", ""},
      {"naa.7", "37", ""},
      {"ab\n", "", "from file /sys/block/sdb/device/wwid invalid wwid: ab"},
  };
  for (const auto& c : cases) {
    File("/sys/block/sdb/device/wwid", c.content);
    auto [wwn, err] = getSYSfsWwn("sdb");
    EXPECT_EQ(wwn, c.want) << c.content;
    EXPECT_EQ(err.message(), c.wantErr) << c.content;
  }
  // A disk without the attribute yields the read error with the path in it, not the invalid wwid
  // message.
  EXPECT_EQ(getSYSfsWwn("sdz").second.message(),
            "Read device file /sys/block/sdz/device/wwid error: open /sys/block/sdz/device/wwid: no such file or "
            "directory");
}

TEST_F(DevicesTest, GetDeviceByIdTakesTheFirstSdLink) {
  const std::string wwn = "36001405abc0000000000000000000000";
  // This link carries the wwid too, but dm-0 has no slaves here, so the search has to go on to the
  // scsi- link.
  Link("/dev/disk/by-id/dm-uuid-mpath-" + wwn, "../../dm-0");
  Link("/dev/disk/by-id/scsi-" + wwn, "../../sdc");
  Link("/dev/disk/by-id/wwn-0x6001405abc0000000000000000000000", "../../sdb");  // does not hold the type digit
  // The partition link also holds the whole wwid, yet the answer must be the disk sdc and not
  // sdc1.
  Link("/dev/disk/by-id/scsi-" + wwn + "-part1", "../../sdc1");
  Link("/dev/disk/by-id/scsi-0other", "../../sda");
  auto [name, err] = GetDeviceById(wwn);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(name, "sdc");
  EXPECT_EQ(GetDeviceById("3nothere").second.message(), "can not find dev from 3nothere");
  // A stored wwid cannot lead the search out of the by-id directory.
  Link("/dev/disk/sneaky/x-3abc", "../../sdx");
  EXPECT_EQ(GetDeviceById("/../sneaky/x-3abc").second.message(), "can not find dev from /../sneaky/x-3abc");
}

TEST_F(DevicesTest, GetDeviceByIdTakesTheFirstPathOfAMultipathMap) {
  // With multipathd running, every link that carries the wwid leads to the map.
  const std::string wwn = "36001405abc0000000000000000000000";
  Link("/dev/disk/by-id/dm-uuid-mpath-" + wwn, "../../dm-1");
  Link("/dev/disk/by-id/scsi-" + wwn, "../../dm-1");
  // The one direct link to an sd disk does not carry the wwid, so sdc can only be found through
  // the slaves of dm-1.
  Link("/dev/disk/by-id/scsi-SLIO-ORG_IBLOCK_abc", "../../sdc");
  // sdd is created before sdc, and sdc is still expected: the first path goes by name, not by
  // order of creation.
  Dir("/sys/block/dm-1/slaves/sdd");
  Dir("/sys/block/dm-1/slaves/sdc");
  auto [name, err] = GetDeviceById(wwn);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(name, "sdc");
  // A map without paths gives no disk.
  Link("/dev/disk/by-id/dm-uuid-mpath-3ffffffffffffffffffffffffffffffff", "../../dm-2");
  Dir("/sys/block/dm-2/slaves");
  EXPECT_EQ(GetDeviceById("3ffffffffffffffffffffffffffffffff").second.message(),
            "can not find dev from 3ffffffffffffffffffffffffffffffff");
}

// A stored wwid that cannot be an identifier finds nothing, though the
// names of the node's own disks hold it: the unstage would tear those down.
TEST_F(DevicesTest, GetDeviceByIdFindsNothingForAnImplausibleWwid) {
  Link("/dev/disk/by-id/scsi-360014050000000000000000000000001", "../../sda");
  Link("/dev/disk/by-id/wwn-0x60014050000000000000000000000001", "../../sda");
  Link("/dev/disk/by-id/scsi-1ATA_QEMU_HARDDISK_QM00001", "../../sda");
  Link("/dev/disk/by-id/ata-QEMU_HARDDISK_QM00001-x*y", "../../sda");
  // Several of these would match if used as plain text or as a pattern: 36 and 3600140500000000
  // are parts of the first link's name, x6001… is part of the wwn- link's, and * matches
  // everything. They are refused for being too short, for holding pattern characters, or for
  // starting with no known type digit.
  for (const std::string wwid : {"", "3", "36", "3600140500000000", "1ATA_QEMU", "8x*y", "*", "3*",
                                 "360014050000000*", "3[6]00140500000000000000000000000001",
                                 "960014050000000000000000000000001", "x60014050000000000000000000000001"}) {
    auto [name, err] = GetDeviceById(wwid);
    EXPECT_EQ(name, "") << "\"" << wwid << "\" found " << name;
    EXPECT_EQ(err.message(), "can not find dev from " + wwid);
  }
  // The shortest plausible identifiers of each type are still sought.
  EXPECT_EQ(GetDeviceById("36001405000000000").first, "sda");
  EXPECT_EQ(GetDeviceById("1ATA_QEMU_").first, "sda");
}

TEST_F(DevicesTest, GetDeviceByIdStopsAtAnUnreadableLink) {
  // A regular file whose name holds the wwid makes readlink fail with EINVAL. The error is
  // returned as it stands, and the good scsi- link to sdb is not used instead.
  File("/dev/disk/by-id/ata-3ffffffffffffffffffffffffffffffff-not-a-link");
  Link("/dev/disk/by-id/scsi-3ffffffffffffffffffffffffffffffff", "../../sdb");
  EXPECT_EQ(GetDeviceById("3ffffffffffffffffffffffffffffffff").second.message(), "readlink /dev/disk/by-id/ata-3ffffffffffffffffffffffffffffffff-not-a-link: invalid argument");
}

TEST_F(DevicesTest, ControlFileWriteTruncatesAndNeverCreates) {
  Disk("sdb", "naa.1");
  // The old content is longer than the "offline" that replaces it, so a write without truncation
  // would leave a tail behind and fail the comparison.
  File("/sys/block/sdb/device/state", "running-and-more\n");
  const Device d{"sdb", "31"};
  EXPECT_TRUE(d.Shutdown().ok());
  EXPECT_EQ(Read("/sys/block/sdb/device/state"), "offline\n");
  EXPECT_TRUE(d.Delete().ok());
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "1");
  EXPECT_EQ(LogsWith("] Write \"1\" in \"/sys/block/sdb/device/delete\".").size(), 1u);

  // No sdq was set up. The delete must fail with ENOENT and leave no file behind, since a created
  // one would look like a successful removal.
  const Error err = Device{"sdq", ""}.Delete();
  EXPECT_TRUE(platform::IsNotExist(err));
  EXPECT_EQ(err.message(), "open /sys/block/sdq/device/delete: no such file or directory");
  EXPECT_FALSE(Exists("/sys/block/sdq/device/delete"));
  EXPECT_EQ(LogsWith("] Error while opening file /sys/block/sdq/device/delete: open").size(), 1u);

  // The open goes through the osOpenFile seam, write-only and truncating.
  int flags = 0;
  platform::osOpenFile = [&](const std::string& path, int f, mode_t perm) {
    flags = f;
    return platform::HostOpenFile(path, f, perm);
  };
  // The disk has no rescan file, so the open fails, but the flags have been recorded by then.
  EXPECT_TRUE(platform::IsNotExist(d.WriteDeviceFile("rescan", "1")));
  // O_CREAT is part of the mask, so the equality also proves that it was not passed.
  EXPECT_EQ(flags & (O_ACCMODE | O_TRUNC | O_CREAT), O_WRONLY | O_TRUNC);

  EXPECT_TRUE(d.Exists().ok());
  EXPECT_TRUE(platform::IsNotExist(Device{"sdq", ""}.Exists()));
  EXPECT_EQ(d.GetPath(), "/dev/sdb");
}

}  // namespace
}  // namespace lunbridge::tools::testing
