// A fake node host for the tests of the node side.
//
// - A temporary tree that Host().root points at (the kubelet's directory
//   is its var/lib/kubelet), with helpers to lay out /dev, /sys and
//   /dev/disk links the way udev and sysfs show them.
// - Fake host programs (iscsiadm, blockdev, ...): executable scripts in a
//   directory put first on PATH, each answering from the rules a test gives
//   and logging its argument list, so tests assert exact command lines and
//   their order across programs.
// - The pauses of the waits recorded instead of slept.
// - Every log line collected.
// Everything is restored when the fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/exec.h"
#include "pkg/platform/host.h"

namespace lunbridge::testing {

// One answer of a fake program.
struct Rule {
  std::string args;    // the arguments joined by blanks; '*' matches any text
  std::string out;     // written to standard output
  int status = 0;      // exit status
  std::string err;     // written to standard error, after `out`
  std::string action;  // shell commands run first (e.g. to make a link appear)
};

using Argv = std::vector<std::string>;

class FakeHost : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host paths ("/dev/sdb") inside the tree.
  std::string Real(const std::string& hostPath) const { return root_ + hostPath; }
  void File(const std::string& hostPath, const std::string& content = "");
  void Link(const std::string& hostPath, const std::string& target);
  void Dir(const std::string& hostPath);
  bool Exists(const std::string& hostPath) const;
  std::string Read(const std::string& hostPath) const;

  // A SCSI disk as the kernel shows it: /dev/<name> and its sysfs control
  // files (wwid, delete, state).
  void Disk(const std::string& name, const std::string& wwid);
  // A device-mapper map /sys/block/<dm> holding these disks (its slaves,
  // and the holders of each disk). With a name it is a multipath map of
  // that name (dm/name, dm/uuid "mpath-<name>").
  void Map(const std::string& dm, const std::vector<std::string>& slaves, const std::string& mpathName = "");
  // The sysfs entries of iSCSI session `id` (on SCSI host `id` + 1) whose
  // LUN `lun` is the disk `disk`, as the kernel shows them under
  // /sys/class/iscsi_session; the session listing is the fake iscsiadm's.
  void SessionSysfs(int id, int lun, const std::string& disk);
  // The shell command that makes `hostPath` a link to `target`.
  std::string LinkCmd(const std::string& hostPath, const std::string& target) const;

  // A fake iscsiadm for the target `iqn`: the interface record of
  // `transport`, the session listing `sessions` (none: exit status 21), no
  // node record yet, and `rules` first (logins that make their disk's link
  // appear, failures). Every other node command of the target succeeds.
  void FakeIscsiadm(const std::string& iqn, const std::string& transport, const std::string& sessions,
                    std::vector<Rule> rules = {});
  // A login to (iqn, portal) after which `byPath` leads to the disk `disk`.
  Rule LoginMakes(const std::string& iqn, const std::string& portal, const std::string& byPath,
                  const std::string& disk) const;

  // Installs a fake program; calls that match no rule exit with `other`.
  void Program(const std::string& name, const std::vector<Rule>& rules, int other = 0);
  // The argument lists of every fake program run so far, program name first.
  std::vector<Argv> Runs() const;
  void ClearRuns();
  // Only the runs of one program, without its name.
  std::vector<Argv> RunsOf(const std::string& name) const;

  // Log lines containing `text`.
  std::vector<std::string> LogsWith(const std::string& text) const;

  std::string root_;
  std::vector<std::chrono::seconds> sleeps_;
  std::function<void(size_t pause)> onSleep_;  // called with the pause's index
  std::vector<std::string> logs_;

 private:
  std::string bin_;
  std::string log_;
  std::string oldPath_;
  int observer_ = -1;
  platform::HostSettings oldHost_;
  platform::statFunc oldStat_;
  platform::openFileFunc oldOpen_;
};

// A session line as "iscsiadm -m session" prints it.
std::string SessionLine(const std::string& portal, const std::string& iqn, int id = 1);
// An interface record as "iscsiadm -m iface -o show -I default" prints it.
std::string IfaceRecord(const std::string& transport);

}  // namespace lunbridge::testing
