/*
 * Gives guest tests a view of the initiator that does not depend on the driver: programs run
 * through Sh, everything else is read from the environment, /sys, /proc and /run/bed. The session
 * and record counts come from Sh, the disk and map lists from one scan of /sys/block.
 * ResetInitiator combines them with WaitFor to tear the initiator down and name what is left. Bed
 * is read once and then shared.
 */
#include "test/vm/bed.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


namespace lunbridge::bed {
namespace fs = std::filesystem;

namespace {

// A null text, as getenv gives for an unset variable, yields an empty list.
std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> BlockNames(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code passed in, a directory that can't be opened gives an empty list instead of
  // an exception.
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  // Directory order is unspecified; sorting lets callers compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

int Lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// A listing that fails with 21 means "nothing there".
int ListingCount(const std::vector<std::string>& args) {
  const Run r = Sh("iscsiadm", args);
  // Other failures give -1, so a broken listing is not mistaken for an empty one.
  return r.status == 0 ? Lines(r.output) : r.status == 21 ? 0 : -1;
}

}  // namespace

const Env& Bed() {
  static const Env env = [] {
    Env e;
    e.iqn = std::getenv("BED_IQN") ? std::getenv("BED_IQN") : "";
    e.portals = Words(std::getenv("BED_PORTALS"));
    // stoi throws on a word that does not start with a number.
    for (const auto& l : Words(std::getenv("BED_LUNS"))) e.luns.push_back(std::stoi(l));
    e.target = std::getenv("BED_TARGET") ? std::getenv("BED_TARGET") : "";
    e.multipath = std::getenv("BED_MULTIPATH") && std::string(std::getenv("BED_MULTIPATH")) == "1";
    return e;
  }();
  return env;
}

// The bed's checks run programs with plain fork and exec, never through the
// project's runner, so that a fault of the runner cannot hide behind them.
Run Sh(const std::string& program, const std::vector<std::string>& args) {
  Run r;
  int fds[2];
  // The pipe's own descriptors close at exec, while the dup2 copies on 1 and 2 stay open in the
  // program.
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(program.c_str(), argv.data());
    // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent holds a write end, the read loop below would never see end of file.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  // Reads to the end before waiting: a child that filled the pipe would block, and waitpid with
  // it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal keeps the status -1.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

std::string ByPath(const std::string& portal, const std::string& iqn, int lun) {
  return "/dev/disk/by-path/ip-" + portal + "-iscsi-" + iqn + "-lun-" + std::to_string(lun);
}

int SessionCount() { return ListingCount({"-m", "session"}); }
int NodeRecordCount() { return ListingCount({"-m", "node"}); }
std::vector<std::string> ScsiDisks() { return BlockNames("sd"); }
std::vector<std::string> DmDevices() { return BlockNames("dm-"); }

std::string Wwid(const std::string& disk) {
  std::ifstream in("/sys/block/" + disk + "/device/wwid");
  std::string w;
  std::getline(in, w);
  return w;
}

int64_t SizeBytes(const std::string& blockDevice) {
  std::ifstream in("/sys/block/" + blockDevice + "/size");
  // Stays -1 when the file can't be opened. The kernel counts in units of 512 bytes whatever the
  // disk's block size: 2097152 gives 1 GiB.
  int64_t sectors = -1;
  in >> sectors;
  return sectors < 0 ? -1 : sectors * 512;
}

std::optional<Mounted> MountAt(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, majmin, root, point;
    f >> id >> parent >> majmin >> root >> point;
    if (point != dir) continue;
    std::string word;
    // A varying number of optional fields precedes the lone "-"; the filesystem type is the word
    // after it.
    while (f >> word && word != "-") {
    }
    Mounted m;
    f >> m.fstype;
    std::error_code ec;
    // The link's last part is the device's name, so 8:0 typically gives "sda".
    m.device = fs::read_symlink("/sys/dev/block/" + majmin, ec).filename();
    return m;
  }
  return std::nullopt;
}

std::string LunFile(const std::string& iqn, int lun) {
  std::ifstream in("/run/bed/luns-of/" + iqn + "/" + std::to_string(lun));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("file=", 0) == 0) return line.substr(5);
  }
  return "";
}

void Report(const std::string& name, int64_t ms) {
  std::printf("BED-STEP %s %lld\n", name.c_str(), static_cast<long long>(ms));
  std::fflush(stdout);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ResetInitiator() {
  // Maps go first because they hold the disks open, and records last because the node logout works
  // from them.
  if (Bed().multipath) Sh("multipath", {"-F"});
  if (SessionCount() > 0) Sh("iscsiadm", {"-m", "node", "-u"});
  if (NodeRecordCount() > 0) Sh("iscsiadm", {"-m", "node", "-o", "delete"});
  std::string left;
  // multipathd cannot flush a map that udev is still probing: try again.
  if (!WaitFor([] {
        if (!DmDevices().empty()) Sh("multipath", {"-F"});
        return ScsiDisks().empty() && DmDevices().empty();
      })) {
    for (const auto& d : ScsiDisks()) left += " disk " + d;
    for (const auto& d : DmDevices()) left += " map " + d;
  }
  // A count of -1 skips the cleanup step above but is still reported here.
  if (SessionCount() != 0) left += " sessions";
  if (NodeRecordCount() != 0) left += " node records";
  return left;
}

Step::Step(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

// Also reports when a failed assertion leaves the scope early.
Step::~Step() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  Report(name_, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace lunbridge::bed
