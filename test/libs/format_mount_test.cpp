// formatAndMount on a fake mount helper and a fake runner: the fsck
// statuses, when the probe and the filesystem maker run (and with which
// arguments), the read-only rules and the texts of every failure.
#include "pkg/iscsi/libs/format_mount.h"

#include <gtest/gtest.h>

#include "test/support/fake_mounter.h"
#include "test/support/log_capture.h"

namespace lunbridge::libs {
namespace {

using platform::Error;
using Argv = std::vector<std::string>;

// A runner that records each run and answers by program name.
struct FakeRunner {
  // A program without an entry succeeds with empty output, so a test names only the programs whose
  // answer matters; the mkfs runs below mostly rely on this.
  std::map<std::string, platform::Result<std::string>> answers;
  std::vector<Argv> runs;
  // The returned function points back to this object, which must outlive it. Runs are recorded
  // with the program name first.
  platform::CommandRunner Runner() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      Argv run{program};
      run.insert(run.end(), args.begin(), args.end());
      runs.push_back(run);
      auto it = answers.find(program);
      return it == answers.end() ? platform::Result<std::string>{"", Error()} : it->second;
    };
  }
};

// Builds an error with the kind and the numeric status as well as the text, because the fsck
// handling has to tell one exit status from another.
Error Exit(int status) { return Error("exit status " + std::to_string(status), Error::Kind::kExitStatus, status); }
const Error kMountFailed("mount failed: wrong fs type", Error::Kind::kExitStatus, 32);

class FormatMountTest : public ::testing::Test {
 protected:
  // Device and target are fixed, so the expected command lines can be written out. The mount
  // helper and the runner are shared with the fixture, which lets a test prepare answers before
  // the call and read the records after it.
  Error Run(const std::string& fstype, const std::vector<std::string>& options) {
    return formatAndMount(MountRunner{mount_, runner_.Runner()}, "/dev/sdb", "/target", fstype, options);
  }
  std::shared_ptr<testing::FakeMounter> mount_ = std::make_shared<testing::FakeMounter>();
  FakeRunner runner_;
  testing::LogCapture log_;
};

// Only status 4 stops the mount, with fsck's output placed in the error as it came, line feed
// included. Status 1 counts as repaired, 5 and 12 are logged with the output, and a missing fsck
// is no obstacle.
TEST_F(FormatMountTest, FsckStatuses) {
  struct Case {
    const char* name;
    platform::Result<std::string> fsck;
    std::string error;  // "" when the mount follows
    // An empty text means the log is not checked for that case, not that nothing was logged.
    std::string logged;
  } cases[] = {
      {"clean", {"", Error()}, "", ""},
      {"corrected", {"fixed\n", Exit(1)}, "", "] Device /dev/sdb has errors which were corrected by fsck."},
      {"uncorrected", {"bad inode\n", Exit(4)}, "'fsck' found errors on device /dev/sdb but could not correct them: "
                                                "bad inode\n.",
       ""},
      {"status 5", {"odd\n", Exit(5)}, "", "] `fsck` error odd"},
      {"status 12", {"cancelled\n", Exit(12)}, "", "] `fsck` error cancelled"},
      {"status 2", {"", Exit(2)}, "", ""},
      {"missing", {"", Error("exec: \"fsck\": executable file not found in $PATH", Error::Kind::kNotFound)}, "",
       "] 'fsck' not found on system; continuing mount without running 'fsck'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *mount_ = {};
    // Runs, answers and log lines would otherwise carry over, and runs.front() below would be the
    // first case's fsck.
    runner_ = {};
    log_.Clear();
    runner_.answers["fsck"] = c.fsck;
    EXPECT_EQ(Run("ext4", {"rw"}).message(), c.error);
    EXPECT_EQ(runner_.runs.front(), (Argv{"fsck", "-a", "/dev/sdb"}));
    if (c.error.empty()) {
      // "defaults" is appended to the caller's options: {"rw"} becomes "rw,defaults". A first
      // mount that succeeds ends the work, so the device is never probed.
      EXPECT_EQ(mount_->calls, Argv{"mount /dev/sdb /target ext4 rw,defaults"}) << "mounted once, no probe";
    } else {
      EXPECT_TRUE(mount_->calls.empty()) << "nothing mounted after fsck found errors";
    }
    if (!c.logged.empty()) EXPECT_TRUE(log_.Contains(c.logged)) << c.logged;
  }
}

// The first mount fails; the probe decides.
TEST_F(FormatMountTest, WhatTheProbeLeadsTo) {
  const Error probeFailed("could not read device /dev/sdb: read /dev/sdb: input/output error");
  struct Case {
    const char* name;
    std::string fstype;
    platform::Result<std::string> probe;
    std::string error;
    Argv mkfs;  // empty: no filesystem is made
  } cases[] = {
      {"blank, ext4", "ext4", {"", Error()}, "",
       {"mkfs.ext4", "-F", "-m0", "-E", "lazy_itable_init=0,lazy_journal_init=0", "/dev/sdb"}},
      {"blank, no type", "", {"", Error()}, "",
       {"mkfs.ext4", "-F", "-m0", "-E", "lazy_itable_init=0,lazy_journal_init=0", "/dev/sdb"}},
      {"blank, ext3", "ext3", {"", Error()}, "", {"mkfs.ext3", "-F", "-m0", "/dev/sdb"}},
      {"blank, ext2", "ext2", {"", Error()}, "", {"mkfs.ext2", "/dev/sdb"}},
      {"blank, xfs", "xfs", {"", Error()}, "", {"mkfs.xfs", "/dev/sdb"}},
      {"blank, btrfs", "btrfs", {"", Error()}, "", {"mkfs.btrfs", "/dev/sdb"}},
      {"same type", "ext4", {"ext4", Error()}, kMountFailed.message(), {}},
      {"any type, no type asked", "", {"xfs", Error()}, kMountFailed.message(), {}},
      {"other type", "xfs", {"ext4", Error()},
       "failed to mount the volume as \"xfs\", it already contains ext4. Mount error: mount failed: wrong fs type", {}},
      {"partitions", "ext4", {platform::kPartitionedFormat, Error()},
       "failed to mount the volume as \"ext4\", it already contains unknown data, probably partitions. Mount error: "
       "mount failed: wrong fs type",
       {}},
      {"partitions, no type asked", "", {platform::kPartitionedFormat, Error()}, kMountFailed.message(), {}},
      {"probe failed", "ext4", {"", probeFailed}, probeFailed.message(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *mount_ = {};
    runner_ = {};
    // One queued error fails the first mount only; the mount after a format finds the queue used
    // up and succeeds.
    mount_->mountErrors = {kMountFailed};
    mount_->format = c.probe;
    EXPECT_EQ(Run(c.fstype, {"rw", "noatime"}).message(), c.error);
    // With no type asked for, the first mount passes the empty type on, which leaves two spaces in
    // this text.
    const std::string first = "mount /dev/sdb /target " + c.fstype + " rw,noatime,defaults";
    if (c.mkfs.empty()) {
      // The whole list of runs is compared, so any mkfs on a device that is not known to be blank
      // fails the test.
      EXPECT_EQ(runner_.runs, (std::vector<Argv>{{"fsck", "-a", "/dev/sdb"}})) << "no filesystem made";
      EXPECT_EQ(mount_->calls, (Argv{first, "probe /dev/sdb"}));
    } else {
      EXPECT_EQ(runner_.runs, (std::vector<Argv>{{"fsck", "-a", "/dev/sdb"}, c.mkfs}));
      // Cuts off "mkfs.": "mkfs.ext4" gives "ext4". For the case without a type this shows that
      // the second mount names the filesystem just made, not the empty type of the first.
      const std::string type = c.mkfs.front().substr(5);
      EXPECT_EQ(mount_->calls,
                (Argv{first, "probe /dev/sdb", "mount /dev/sdb /target " + type + " rw,noatime,defaults"}));
      EXPECT_TRUE(mount_->mounted.count("/target"));
    }
  }
}

TEST_F(FormatMountTest, ReadOnly) {
  // "ro" anywhere in the options: no fsck, and a blank device is not made.
  mount_->mountErrors = {kMountFailed};
  // The "ro" stands second in the list, so the search has to go past the first option. The message
  // replaces the mount's own error, since the device was blank and could not be formatted.
  EXPECT_EQ(Run("ext4", {"noatime", "ro"}).message(), "failed to mount unformatted volume as read only");
  EXPECT_TRUE(runner_.runs.empty());
  EXPECT_EQ(mount_->calls, (Argv{"mount /dev/sdb /target ext4 noatime,ro,defaults", "probe /dev/sdb"}));

  *mount_ = {};
  EXPECT_TRUE(Run("xfs", {"ro"}).ok());
  // The runner was not reset, so this covers both halves of the test: neither fsck nor a mkfs ran
  // in either.
  EXPECT_TRUE(runner_.runs.empty());
}

// The first half fails in mkfs, the second in the mount that follows a successful mkfs. Each time
// the caller gets the error of the step that failed last, not that of the first mount.
TEST_F(FormatMountTest, FailedFormatAndSecondMount) {
  const Error mkfsFailed("exit status 1", Error::Kind::kExitStatus, 1);
  mount_->mountErrors = {kMountFailed};
  runner_.answers["mkfs.xfs"] = {"mkfs.xfs: cannot open /dev/sdb\n", mkfsFailed};
  const Error err = Run("xfs", {"rw"});
  EXPECT_EQ(err.message(), "exit status 1");
  EXPECT_EQ(err.kind(), Error::Kind::kExitStatus) << "the runner's error, unchanged";
  EXPECT_TRUE(log_.Contains("] Disk \"/dev/sdb\" appears to be unformatted, attempting to format as type: \"xfs\" "
                            "with options: [/dev/sdb]"));
  EXPECT_TRUE(log_.Contains("] format of disk \"/dev/sdb\" failed: type:(\"xfs\") target:(\"/target\") "
                            "options:([\"rw\" \"defaults\"])error:(exit status 1)"));
  // The two calls are the first mount and the probe.
  EXPECT_EQ(mount_->calls.size(), 2u) << "no second mount";

  *mount_ = {};
  const Error second("mount failed again");
  mount_->mountErrors = {kMountFailed, second};
  // The failing answer for mkfs.xfs is still set but does not matter: an empty type leads to
  // mkfs.ext4, which has no entry and succeeds. The second queued error then meets the second
  // mount, after the format has been logged as done.
  EXPECT_EQ(Run("", {"rw"}).message(), "mount failed again");
  EXPECT_TRUE(log_.Contains("] Disk successfully formatted (mkfs): ext4 - /dev/sdb /target"));
}

}  // namespace
}  // namespace lunbridge::libs
