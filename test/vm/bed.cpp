#include "test/vm/bed.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/platform/exec.h"

namespace lunbridge::bed {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> Words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::vector<std::string> BlockNames(const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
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
  return r.status == 0 ? Lines(r.output) : r.status == 21 ? 0 : -1;
}

}  // namespace

const Env& Bed() {
  static const Env env = [] {
    Env e;
    e.iqn = std::getenv("BED_IQN") ? std::getenv("BED_IQN") : "";
    e.portals = Words(std::getenv("BED_PORTALS"));
    for (const auto& l : Words(std::getenv("BED_LUNS"))) e.luns.push_back(std::stoi(l));
    e.target = std::getenv("BED_TARGET") ? std::getenv("BED_TARGET") : "";
    e.multipath = std::getenv("BED_MULTIPATH") && std::string(std::getenv("BED_MULTIPATH")) == "1";
    return e;
  }();
  return env;
}

Run Sh(const std::string& program, const std::vector<std::string>& args) {
  auto [out, err] = platform::CombinedOutput(program, args);
  Run r;
  r.output = out;
  if (err.ok()) {
    r.status = 0;
  } else if (err.kind() == platform::Error::Kind::kExitStatus) {
    r.status = err.code();
  }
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
  int64_t sectors = -1;
  in >> sectors;
  return sectors < 0 ? -1 : sectors * 512;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string ResetInitiator() {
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
  if (SessionCount() != 0) left += " sessions";
  if (NodeRecordCount() != 0) left += " node records";
  return left;
}

Step::Step(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}

Step::~Step() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  std::printf("BED-STEP %s %lld\n", name_.c_str(), static_cast<long long>(ms));
  std::fflush(stdout);
}

}  // namespace lunbridge::bed
