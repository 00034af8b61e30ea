// The host's mount helper on a temporary host tree: the systemd check and
// the command lines it leads to, the probe's answers (a device that could
// not be read is never blank), and the mount-point tests against a mount
// table in the tree.
#include "pkg/platform/mount.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/platform/file.h"
#include "test/support/fake_host.h"

namespace lunbridge::platform {
namespace {

using testing::Argv;
using testing::FakeHost;
using testing::Rule;

// The answer `want` without an error.
::testing::AssertionResult Answers(const Result<bool>& r, bool want) {
  // The failure text shows both halves of the result, so a right answer that came with an error
  // can be told from a wrong answer.
  if (r.first == want && r.second.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered " << r.first << " with error \"" << r.second.message() << "\"";
}

// Each test builds its host from files and fake programs in a temporary tree. Real() turns a host
// path into its place in that tree, and Runs() gives back the command lines the programs were
// started with.
class MountTest : public FakeHost {
 protected:
  // PATH holds only the fake programs, so that a missing one is missing.
  void OnlyFakePrograms() { setenv("PATH", Real("/.bin").c_str(), 1); }
};

// Two mounts through one mounter must show a single check, ahead of the first mount, whether or
// not that check succeeds. A check that fails, or a systemd-run that is missing, leaves both
// mounts to run directly.
TEST_F(MountTest, SystemdIsCheckedOnceAndScopesEveryMount) {
  struct Case {
    const char* name;
    std::vector<Rule> systemdRun;  // none: systemd-run is missing
    bool scoped;
  } cases[] = {
      {"missing", {}, false},
      {"no bus", {{"--description=lunbridge systemd check --scope -- true", "", 1, "Failed to connect to bus"}}, false},
      {"systemd", {{"--description=lunbridge systemd check --scope -- true"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty program directory, so that a systemd-run from another row
    // cannot be found, whatever the order of the rows.
    std::filesystem::remove_all(Real("/.bin"));
    std::filesystem::create_directories(Real("/.bin"));
    ClearRuns();
    OnlyFakePrograms();
    if (!c.systemdRun.empty()) Program("systemd-run", c.systemdRun);
    Program("mount", {});
    auto m = NewHostMounter();
    ASSERT_TRUE(m->Mount("/dev/sdb", "/t1", "ext4", {"rw", "defaults"}).ok());
    // An empty type and an empty option list leave out -t and -o altogether. The "--" keeps a
    // source that starts with a dash from being read as an option.
    ASSERT_TRUE(m->Mount("-odd", "/t2", "", {}).ok());
    const Argv first = {"mount", "-t", "ext4", "-o", "rw,defaults", "--", "/dev/sdb", "/t1"};
    const Argv second = {"mount", "--", "-odd", "/t2"};
    std::vector<Argv> want;
    if (!c.systemdRun.empty()) want.push_back({"systemd-run", "--description=lunbridge systemd check", "--scope", "--", "true"});
    // The loop works on copies, so the scope prefix goes in front of the whole mount command: the
    // second one becomes systemd-run, its three arguments, then mount -- -odd /t2.
    for (Argv a : {first, second}) {
      if (c.scoped) a.insert(a.begin(), {"systemd-run", "--description=lunbridge mount", "--scope", "--"});
      want.push_back(a);
    }
    EXPECT_EQ(Runs(), want);
  }
}

TEST_F(MountTest, MountAndUnmountFailuresCarryTheOutput) {
  // No systemd-run can be found, so mount runs directly and the status in the message is its own.
  OnlyFakePrograms();
  Program("mount", {{"*", "", 32, "mount: /t: wrong fs type.\n"}});
  Program("umount", {{"*", "", 32, "umount: /t: not mounted.\n"}});
  auto m = NewHostMounter();
  const Error mountErr = m->Mount("/dev/sdb", "/t", "xfs", {"ro"});
  EXPECT_EQ(mountErr.message(), "mount /dev/sdb on /t: exit status 32: mount: /t: wrong fs type.");
  // The text put in front of the error, naming source and target, must not cost it its kind.
  EXPECT_EQ(mountErr.kind(), Error::Kind::kExitStatus);
  EXPECT_EQ(m->Unmount("/t").message(), "umount /t: exit status 32: umount: /t: not mounted.");
  EXPECT_EQ(RunsOf("umount"), (std::vector<Argv>{{"--", "/t"}}));
}

TEST_F(MountTest, ProbeTellsBlankFromUnreadable) {
  const Argv probe = {"-p", "-s", "TYPE", "-s", "PTTYPE", "-o", "export", "/dev/sdb"};
  // blkid ends with status 2 both when it finds no signature and when it could get nothing from
  // the device. So only a silent 2 on a device that gave data counts as blank; output beside the 2
  // makes it an error.
  struct Case {
    const char* name;
    bool readable;
    Rule blkid;
    std::string format;
    std::string error;  // "" for success
  } cases[] = {
      {"blank", true, {"*", "", 2}, "", ""},
      {"ext4", true, {"*", "DEVNAME=/dev/sdb\nTYPE=ext4\n"}, "ext4", ""},
      {"partitions", true, {"*", "DEVNAME=/dev/sdb\nPTTYPE=dos\n"}, kPartitionedFormat, ""},
      {"filesystem beside a table", true, {"*", "PTTYPE=gpt\nTYPE=xfs\n"}, "xfs", ""},
      {"not read", false, {"*", "", 2}, "", "could not read device /dev/sdb: open /dev/sdb: no such file or directory"},
      {"exit 2 with words", true, {"*", "", 2, "error: /dev/sdb: Input/output error\n"}, "",
       "probe of /dev/sdb: exit status 2: error: /dev/sdb: Input/output error"},
      {"ambivalent", true, {"*", "", 8}, "", "probe of /dev/sdb: exit status 8"},
      {"no type", true, {"*", "DEVNAME=/dev/sdb\nUUID=x\n"}, "", "probe of /dev/sdb: a signature without a type"},
  };
  OnlyFakePrograms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the file of the row before would still be there, and the "not read" row would
    // find a readable device.
    std::filesystem::remove(Real("/dev/sdb"));
    if (c.readable) File("/dev/sdb", std::string(8192, '\0'));
    Program("blkid", {c.blkid});
    ClearRuns();
    auto [format, err] = NewHostMounter()->ProbeFormat("/dev/sdb");
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(err.message(), c.error);
    // The device is read before blkid is started: where that read fails, blkid must not have run
    // at all.
    EXPECT_EQ(RunsOf("blkid"), c.readable ? std::vector<Argv>{probe} : std::vector<Argv>{});
  }
  // A device that gives no data cannot be told blank either.
  File("/dev/sdb");
  EXPECT_EQ(NewHostMounter()->ProbeFormat("/dev/sdb").second.message(), "could not read device /dev/sdb: no data");
}

TEST_F(MountTest, MountPointTests) {
  OnlyFakePrograms();
  auto m = NewHostMounter();
  const std::string dir = Real("/target");
  Dir("/target/inner");
  Link("/link", dir);

  // Quick test: the device against the parent's.
  EXPECT_TRUE(Answers(m->QuickIsNotMountPoint(dir), true));
  // These are the machine's own paths, not ones in the tree. The root is its own parent, so
  // comparing devices alone would miss it; it needs a case of its own.
  EXPECT_FALSE(m->QuickIsNotMountPoint("/").first);
  EXPECT_FALSE(m->QuickIsNotMountPoint("/proc").first);
  auto [missing, missingErr] = m->QuickIsNotMountPoint(Real("/none"));
  // A missing path answers true but brings a not-exist error, so a caller has to look at the error
  // before using the answer.
  EXPECT_TRUE(missing);
  EXPECT_TRUE(IsNotExist(missingErr));

  // Thorough test and the mounts below a directory, from the table; names
  // with blanks are escaped there.
  Dir("/my dir");
  // The fifth field of a row is the mount point. The rows hold paths inside the tree because the
  // calls below pass such paths.
  File("/proc/self/mountinfo", "22 1 0:21 / /proc rw - proc proc rw\n"
                               "30 22 8:16 / " + dir + " rw - ext4 /dev/sdb rw\n"
                               "31 30 0:40 / " + dir + "/inner rw - tmpfs tmpfs rw\n"
                               "32 22 8:32 / " + Real("/my\\040dir") + " rw - xfs /dev/sdc rw\n");
  EXPECT_TRUE(Answers(m->TableIsNotMountPoint(dir), false));
  // The table knows only the target's name, so the link has to be resolved before the lookup.
  EXPECT_TRUE(Answers(m->TableIsNotMountPoint(Real("/link")), false));
  EXPECT_TRUE(Answers(m->TableIsNotMountPoint(Real("/my dir")), false));
  EXPECT_EQ(m->TableIsNotMountPoint(Real("/")).first, true);
  // The directory itself counts when it is a mount point, and it comes before the mounts below it.
  EXPECT_EQ(m->MountPointsBelow(dir).first, (std::vector<std::string>{dir, dir + "/inner"}));
  EXPECT_EQ(m->MountPointsBelow(dir + "/inner").first, std::vector<std::string>{dir + "/inner"});
  Dir("/target-2");
  EXPECT_TRUE(m->MountPointsBelow(Real("/target-2")).first.empty()) << "a name that only starts alike";
  EXPECT_TRUE(IsNotExist(m->TableIsNotMountPoint(Real("/none")).second));
  // The table is read again on each call: once the file is gone the same mounter fails, and the
  // error names the host path rather than the one in the tree.
  std::filesystem::remove(Real("/proc/self/mountinfo"));
  EXPECT_EQ(m->TableIsNotMountPoint(dir).second.message(), "open /proc/self/mountinfo: no such file or directory");
  EXPECT_TRUE(m->MountPointsBelow(dir).second);

  // Path test.
  EXPECT_TRUE(Answers(m->ProbePath(dir), true));
  // Here a missing path is a plain false, not an error as in the two mount-point tests.
  EXPECT_TRUE(Answers(m->ProbePath(Real("/none")), false));
}

}  // namespace
}  // namespace lunbridge::platform
