// What a C++ test needs of the bed's guest (test/vm/README.md): the target's
// names from the environment /init exports, host programs run directly (never
// through the code under test), the initiator's state as sysfs and iscsiadm
// show it, bounded waits for what the kernel and udev do in their own time,
// and "BED-STEP" timing lines for the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lunbridge::bed {

struct Env {
  std::string iqn;                   // BED_IQN, the target /init made
  std::vector<std::string> portals;  // BED_PORTALS, "127.0.0.1:3260" first
  std::vector<int> luns;             // BED_LUNS
  std::string target;                // BED_TARGET, "lio" or "tgt"
  bool multipath = false;            // BED_MULTIPATH: multipathd runs
};
const Env& Bed();

struct Run {
  int status = -1;  // exit status; -1 when the program did not end normally
  std::string output;
};
// Runs a program by name with standard output and standard error together.
Run Sh(const std::string& program, const std::vector<std::string>& args);

// The expected by-path link of a LUN behind a portal (transport tcp).
std::string ByPath(const std::string& portal, const std::string& iqn, int lun);

int SessionCount();                   // lines of "iscsiadm -m session"
int NodeRecordCount();                // lines of "iscsiadm -m node"
std::vector<std::string> ScsiDisks(); // sd* names under /sys/block
std::vector<std::string> DmDevices(); // dm-* names under /sys/block
std::string Wwid(const std::string& disk);          // /sys/block/<disk>/device/wwid
int64_t SizeBytes(const std::string& blockDevice);  // /sys/block/<name>/size * 512

// The mount whose mount point is `dir`, from /proc/self/mountinfo: the
// block device it is on ("sda", "dm-0", from its major:minor) and its type.
struct Mounted {
  std::string device;
  std::string fstype;
};
std::optional<Mounted> MountAt(const std::string& dir);

// The backing file of a LUN on the bed's target.
std::string LunFile(const std::string& iqn, int lun);

// Prints "BED-STEP <name> <ms>" for a figure measured some other way.
void Report(const std::string& name, int64_t ms);

// Polls `done` every 50 ms until it holds or `limit` has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Logs out of every session, deletes every node record and every multipath
// map, and waits until no SCSI disk is left: a clean initiator for the next
// test. Returns what it could not clean, empty when all is clean.
std::string ResetInitiator();

// Prints "BED-STEP <name> <ms>" when it goes out of scope.
class Step {
 public:
  explicit Step(std::string name);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace lunbridge::bed
