// The Node service on the real kernel: the real lunbridge binary runs in the
// guest and is driven over its socket the way the kubelet drives it, with
// the Zarn simulator (in this process) answering the target description and
// the guest's target asking for session CHAP. After every call the kernel's
// state is checked (sessions, node records, disks, maps, mounts, sizes), not
// the driver's answers alone. Each call is timed, and the driver's own
// pauses (its path checks 1 s apart, its map-removal retries) are counted
// from its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "csi.grpc.pb.h"
#include "test/sim/zarn_sim.h"
#include "test/vm/bed.h"

namespace lunbridge {
namespace {

namespace fs = std::filesystem;
namespace v1 = csi::v1;
using bed::Bed;
using bed::Sh;
using std::chrono::seconds;

constexpr const char* kUser = "bed-admin";
constexpr const char* kPassword = "Bed-Zarn-Pw-31";
constexpr const char* kPool = "bed-pool";
constexpr const char* kChapUser = "bed-chap-user";
constexpr const char* kChapSecret = "BedChapSecret42";
constexpr const char* kSocket = "/run/lunbridge/csi.sock";
constexpr const char* kDriverLog = "/bed/work/lunbridge.log";
constexpr int64_t kMiB = int64_t{1} << 20;

// The driver's target IQN is the context's "iqn", ":" and the volume id, so
// the bed's target "<base>:target" is the volume "target".
std::string IqnBase() { return Bed().iqn.substr(0, Bed().iqn.rfind(':')); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Random(size_t n) {
  static std::mt19937_64 gen{std::random_device{}()};
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The real lunbridge, started as the node role starts it.
class Driver {
 public:
  bool Start() {
    fs::create_directories(fs::path(kSocket).parent_path());
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(kDriverLog, O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(log, 1);
      dup2(log, 2);
      const std::string endpoint = std::string("--endpoint=unix://") + kSocket;
      execl("/bed/bin/lunbridge", "lunbridge", "--nodeid=bed-node", endpoint.c_str(), "--drivername=bed.lunbridge.csi",
            "--v=5", nullptr);
      _exit(127);
    }
    channel_ = grpc::CreateChannel(std::string("unix:") + kSocket, grpc::InsecureChannelCredentials());
    return bed::WaitFor(
        [&] {
          v1::ProbeResponse r;
          auto ctx = Context(seconds(2));
          return v1::Identity::NewStub(channel_)->Probe(ctx.get(), {}, &r).ok();
        },
        seconds(30));
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  std::unique_ptr<v1::Node::Stub> Node() const { return v1::Node::NewStub(channel_); }
  static std::unique_ptr<grpc::ClientContext> Context(seconds limit = seconds(120)) {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + limit);
    return c;
  }
  static std::string Log() { return ReadAll(kDriverLog); }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<grpc::Channel> channel_;
};

// One volume's road.
struct Volume {
  std::string id;     // the volume id: the last part of its target's IQN
  int lun = 1;        // its LUN on that target
  bool namesLun;      // the volume context gives "Lun"; else the driver looks it up
  std::string fsType;
  std::vector<std::string> portals;
  std::string staging() const { return "/var/lib/kubelet/plugins/kubernetes.io/csi/pv/" + id + "/globalmount"; }
  std::string target() const { return "/var/lib/kubelet/pods/pod-" + id + "/volumes/kubernetes.io~csi/" + id + "/mount"; }
  std::string iqn() const { return IqnBase() + ":" + id; }
};

class NodeGuest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // CHAP credentials: no log line of the run may carry them.
    testing::AddSecret(kChapUser);
    testing::AddSecret(kChapSecret);
    sim_ = new sim::ZarnSim();
    sim_->AddUser(kUser, kPassword);
    sim_->AddPool(kPool, "pid-1");
    ASSERT_FALSE(sim_->Start());
    driver_ = new Driver();
    ASSERT_TRUE(driver_->Start()) << Driver::Log();
  }
  static void TearDownTestSuite() {
    driver_->Stop();
    delete driver_;
    delete sim_;
    // No secret of the run (CHAP credentials, the storage password, what
    // the simulator handed out) may reach the driver's log.
    const std::string log = Driver::Log();
    for (const auto& secret : testing::SecretsSeen()) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the driver's log: " << secret;
    }
  }
  void SetUp() override { ASSERT_EQ(bed::ResetInitiator(), ""); }
  void TearDown() override {
    if (HasFailure()) {
      const std::string log = Driver::Log();
      std::printf("----- the driver's log (last 12000 bytes) -----\n%s\n----- end -----\n",
                  log.substr(log.size() > 12000 ? log.size() - 12000 : 0).c_str());
    }
    EXPECT_EQ(bed::ResetInitiator(), "") << "the test left this behind";
  }

  // A target of its own for a volume, asking for CHAP.
  static void Target(const Volume& v, const std::string& size) {
    if (v.iqn() != Bed().iqn) ASSERT_EQ(Sh("bed", {"lun-add", v.iqn(), std::to_string(v.lun), size}).status, 0);
    ASSERT_EQ(Sh("bed", {"chap", v.iqn(), kChapUser, kChapSecret}).status, 0);
  }

  v1::NodePublishVolumeRequest Publish(const Volume& v) const {
    v1::NodePublishVolumeRequest r;
    r.set_volume_id(v.id);
    r.set_staging_target_path(v.staging());
    r.set_target_path(v.target());
    r.mutable_volume_capability()->mutable_mount()->set_fs_type(v.fsType);
    r.mutable_volume_capability()->mutable_access_mode()->set_mode(
        v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
    auto& ctx = *r.mutable_volume_context();
    ctx["targetPortal"] = v.portals.at(0);
    if (v.portals.size() > 1) ctx["portals"] = "[\"" + v.portals.at(1) + "\"]";
    ctx["iqn"] = IqnBase();
    if (v.namesLun) ctx["Lun"] = std::to_string(v.lun);
    ctx["sessionCHAPAuth"] = "true";
    auto& s = *r.mutable_secrets();
    s["driver"] = "zarn";
    s["restfulurl"] = sim_->BaseUrl();
    s["restfulusername"] = kUser;
    s["restfulpassword"] = kPassword;
    s["restfulvolumeid"] = kPool;
    s["chapusername"] = kChapUser;
    s["chappassword"] = kChapSecret;
    return r;
  }

  // Runs one call, timed as "<name>", and reports the driver's own pauses
  // during it as "<name>:waits".
  grpc::Status Timed(const std::string& name, const std::function<grpc::Status()>& call) {
    const size_t from = Driver::Log().size();
    grpc::Status st;
    {
      bed::Step step(name);
      st = call();
    }
    const std::string lines = Driver::Log().substr(from);
    int64_t pauses = 0;
    for (const char* mark : {"] Device not found for: ", "] Multipath map "}) {
      for (size_t at = 0; (at = lines.find(mark, at)) != std::string::npos; ++at) ++pauses;
    }
    // Each failed path check but a last one, and each map retry, pauses 1 s.
    bed::Report(name + ":waits", pauses * 1000);
    return st;
  }
  grpc::Status Call(const std::string& name, const v1::NodePublishVolumeRequest& r) {
    return Timed(name, [&] {
      v1::NodePublishVolumeResponse resp;
      return driver_->Node()->NodePublishVolume(Driver::Context().get(), r, &resp);
    });
  }
  grpc::Status Unpublish(const std::string& name, const Volume& v) {
    return Timed(name, [&] {
      v1::NodeUnpublishVolumeRequest r;
      r.set_volume_id(v.id);
      r.set_target_path(v.target());
      v1::NodeUnpublishVolumeResponse resp;
      return driver_->Node()->NodeUnpublishVolume(Driver::Context().get(), r, &resp);
    });
  }
  grpc::Status Unstage(const std::string& name, const Volume& v) {
    return Timed(name, [&] {
      v1::NodeUnstageVolumeRequest r;
      r.set_volume_id(v.id);
      r.set_staging_target_path(v.staging());
      v1::NodeUnstageVolumeResponse resp;
      return driver_->Node()->NodeUnstageVolume(Driver::Context().get(), r, &resp);
    });
  }
  // NodeExpandVolume of the volume's target, or of `path` when one is given.
  grpc::Status Expand(const std::string& name, const Volume& v, const std::string& path = "") {
    return Timed(name, [&] {
      v1::NodeExpandVolumeRequest r;
      r.set_volume_id(v.id);
      r.set_volume_path(path.empty() ? v.target() : path);
      v1::NodeExpandVolumeResponse resp;
      return driver_->Node()->NodeExpandVolume(Driver::Context().get(), r, &resp);
    });
  }

  // The disk the volume's first portal gave, and the device that must be
  // mounted: that disk, or the multipath map that holds it.
  static std::string PathDisk(const Volume& v) {
    std::error_code ec;
    return fs::canonical(bed::ByPath(v.portals.at(0), v.iqn(), v.lun), ec).filename();
  }
  static std::string MountedDevice(const Volume& v) {
    const std::string disk = PathDisk(v);
    if (!Bed().multipath) return disk;
    for (const auto& e : fs::directory_iterator("/sys/block/" + disk + "/holders")) return e.path().filename();
    return "";
  }

  // Publishes and checks what the kernel shows: a session and a node record
  // per portal, the filesystem of the volume's type mounted at the target
  // from the expected device, the persistence file in the staging path.
  void PublishAndCheck(const std::string& name, const Volume& v) {
    const grpc::Status st = Call(name, Publish(v));
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(bed::SessionCount(), static_cast<int>(v.portals.size()));
    EXPECT_EQ(bed::NodeRecordCount(), static_cast<int>(v.portals.size()));
    const auto m = bed::MountAt(v.target());
    ASSERT_TRUE(m) << v.target() << " is not mounted";
    EXPECT_EQ(m->fstype, v.fsType.empty() ? "ext4" : v.fsType);
    EXPECT_EQ(m->device, MountedDevice(v));
    if (Bed().multipath) {
      EXPECT_EQ(m->device.rfind("dm-", 0), 0u) << "the multipath map is mounted, not a path";
    }
    const std::string file = ReadAll(v.staging() + "/" + v.id + ".json");
    EXPECT_NE(file.find("\"devices\":[{\"name\":\"" + PathDisk(v) + "\""), std::string::npos) << file;
    EXPECT_EQ(file.find(kChapSecret), std::string::npos);
  }

  // NodeGetVolumeStats against statvfs(2) of the same mount.
  void StatsAgree(const Volume& v) {
    v1::NodeGetVolumeStatsRequest r;
    r.set_volume_id(v.id);
    r.set_volume_path(v.target());
    v1::NodeGetVolumeStatsResponse resp;
    ASSERT_TRUE(Timed("stats", [&] {
                  return driver_->Node()->NodeGetVolumeStats(Driver::Context().get(), r, &resp);
                }).ok());
    struct statvfs k {};
    ASSERT_EQ(statvfs(v.target().c_str(), &k), 0);
    ASSERT_EQ(resp.usage_size(), 2);
    const auto& bytes = resp.usage(0);
    const auto& inodes = resp.usage(1);
    EXPECT_EQ(bytes.unit(), v1::VolumeUsage_Unit_BYTES);
    EXPECT_EQ(bytes.total(), static_cast<int64_t>(k.f_blocks * k.f_frsize));
    EXPECT_EQ(bytes.available(), static_cast<int64_t>(k.f_bavail * k.f_frsize));
    EXPECT_EQ(bytes.used(), static_cast<int64_t>((k.f_blocks - k.f_bfree) * k.f_frsize));
    EXPECT_EQ(inodes.unit(), v1::VolumeUsage_Unit_INODES);
    EXPECT_EQ(inodes.total(), static_cast<int64_t>(k.f_files));
    EXPECT_EQ(inodes.available(), static_cast<int64_t>(k.f_ffree));
    EXPECT_EQ(inodes.used(), static_cast<int64_t>(k.f_files - k.f_ffree));
  }

  static int64_t FsBytes(const std::string& dir) {
    struct statvfs k {};
    return statvfs(dir.c_str(), &k) == 0 ? static_cast<int64_t>(k.f_blocks * k.f_frsize) : -1;
  }

  // The whole road of one volume, the kernel checked after every step.
  void Road(const std::string& tag, const Volume& v, int64_t size) {
    {
      v1::NodeStageVolumeResponse resp;
      ASSERT_TRUE(driver_->Node()->NodeStageVolume(Driver::Context().get(), {}, &resp).ok());
    }
    ASSERT_NO_FATAL_FAILURE(PublishAndCheck(tag + ":publish", v));
    ASSERT_NO_FATAL_FAILURE(StatsAgree(v));

    // Data written survives an unpublish and a publish.
    const std::string data = Random(kMiB);
    {
      std::ofstream(v.target() + "/data", std::ios::binary) << data;
      const int fd = open((v.target() + "/data").c_str(), O_RDONLY);
      fsync(fd);
      close(fd);
    }
    ASSERT_TRUE(Unpublish(tag + ":unpublish", v).ok());
    EXPECT_FALSE(bed::MountAt(v.target())) << "still mounted after unpublish";
    EXPECT_EQ(bed::SessionCount(), static_cast<int>(v.portals.size())) << "unpublish logs nothing out";
    ASSERT_NO_FATAL_FAILURE(PublishAndCheck(tag + ":publish-again", v));
    EXPECT_EQ(ReadAll(v.target() + "/data"), data);

    // The LUN grows on the target; the node grows the filesystem.
    const int64_t grown = size + 512 * kMiB;
    const int64_t before = FsBytes(v.target());
    ASSERT_EQ(Sh("bed", {"lun-grow", v.iqn(), std::to_string(v.lun), std::to_string(grown)}).status, 0);
    if (v.portals.size() == 1) {
      // A directory inside the volume is no volume path: the mount that
      // holds it is not looked for, nothing is rescanned or grown.
      fs::create_directories(v.target() + "/dir");
      const grpc::Status inside = Expand(tag + ":expand-inside", v, v.target() + "/dir");
      EXPECT_EQ(inside.error_code(), grpc::StatusCode::NOT_FOUND) << inside.error_message();
      EXPECT_EQ(inside.error_message(), "volume path " + v.target() + "/dir is not a mount point");
      EXPECT_EQ(bed::SizeBytes(MountedDevice(v)), size) << "the disk was rescanned";
      EXPECT_EQ(FsBytes(v.target()), before) << "the filesystem was grown";
    }
    const grpc::Status expanded = Expand(tag + ":expand", v);
    ASSERT_TRUE(expanded.ok()) << expanded.error_message();
    EXPECT_EQ(bed::SizeBytes(MountedDevice(v)), grown);
    EXPECT_GT(FsBytes(v.target()), before + 400 * kMiB) << "the filesystem did not grow";
    ASSERT_NO_FATAL_FAILURE(StatsAgree(v));
    EXPECT_EQ(ReadAll(v.target() + "/data"), data);

    if (v.portals.size() == 1) {
      // An unstage while the disk is still mounted (an unpublish that never
      // came) tears nothing down: the disk is not deleted under its
      // filesystem. (A map in use is the held-map case below.)
      const std::string disk = MountedDevice(v);
      const grpc::Status busy = Unstage(tag + ":unstage-mounted", v);
      EXPECT_EQ(busy.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_NE(busy.error_message().find("disk /dev/" + disk + " is in use"), std::string::npos)
          << busy.error_message();
      EXPECT_TRUE(bed::MountAt(v.target()));
      EXPECT_TRUE(fs::exists("/sys/block/" + disk)) << "the mounted disk was deleted";
      EXPECT_EQ(bed::SessionCount(), 1);
      EXPECT_EQ(bed::NodeRecordCount(), 1);
      EXPECT_TRUE(fs::exists(v.staging()));
      EXPECT_EQ(ReadAll(v.target() + "/data"), data);
    }
    ASSERT_TRUE(Unpublish(tag + ":unpublish-last", v).ok());
    EXPECT_FALSE(bed::MountAt(v.target()));

    // Data written through the page cache, then at once the unstage: it
    // must be on the target's backing file when the unstage is done. The
    // kernel writes a block device's dirty pages back at its last close, so
    // on one portal the disk stays open until the unstage has returned:
    // then only the driver's flush (or the kernel's own removal of the
    // disk, which on the bed's kernel did not) brings the data to the
    // target. A multipath map held open cannot be removed (the unstage
    // fails as in use), so there it is closed before the unstage, and the
    // check shows only that no data was lost on the way, not that the
    // driver flushed.
    const std::string device = "/dev/" + MountedDevice(v);
    const std::string tail = Random(kMiB);
    const off_t at = grown - 2 * kMiB;
    struct Held {
      int fd;
      ~Held() {
        if (fd >= 0) close(fd);
      }
    } disk{open(device.c_str(), O_WRONLY)};
    ASSERT_GE(disk.fd, 0) << device;
    ASSERT_EQ(pwrite(disk.fd, tail.data(), tail.size(), at), static_cast<ssize_t>(tail.size()));
    if (Bed().multipath) {
      close(disk.fd);
      disk.fd = -1;
    }
    const grpc::Status unstaged = Unstage(tag + ":unstage", v);
    ASSERT_TRUE(unstaged.ok()) << unstaged.error_message();
    EXPECT_EQ(bed::SessionCount(), 0);
    EXPECT_EQ(bed::NodeRecordCount(), 0);
    EXPECT_TRUE(bed::DmDevices().empty()) << "a map is left: " << ::testing::PrintToString(bed::DmDevices());
    EXPECT_TRUE(bed::WaitFor([] { return bed::ScsiDisks().empty(); }))
        << "SCSI disks left: " << ::testing::PrintToString(bed::ScsiDisks());
    EXPECT_FALSE(fs::exists(v.staging()));
    std::ifstream backing(bed::LunFile(v.iqn(), v.lun), std::ios::binary);
    std::string written(tail.size(), '\0');
    backing.seekg(at);
    backing.read(written.data(), static_cast<std::streamsize>(written.size()));
    EXPECT_TRUE(written == tail) << "data written before the unstage did not reach the target";
    close(disk.fd);  // the disk is gone: nothing is left to write back
    disk.fd = -1;

    // The kubelet's retry of an unstage whose answer it lost.
    EXPECT_TRUE(Unstage(tag + ":unstage-again", v).ok());
  }

  static inline sim::ZarnSim* sim_;
  static inline Driver* driver_;
};

class NodeOnePortalGuest : public NodeGuest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bed().multipath) << "runs in a guest without --multipath";
    NodeGuest::SetUp();
  }
};

// Both portals of the bed, without multipathd: each path's disk is a name
// of its own for the same LUN.
class NodeTwoPathsGuest : public NodeGuest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Bed().multipath) << "runs in a guest without --multipath";
    ASSERT_EQ(Bed().portals.size(), 2u);
    NodeGuest::SetUp();
  }
  // The links under /dev/disk/by-id that lead to one of `disks`.
  static std::vector<std::string> LinksTo(const std::vector<std::string>& disks) {
    std::vector<std::string> links;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/disk/by-id", ec)) {
      const std::string to = fs::canonical(e.path(), ec).filename();
      if (std::find(disks.begin(), disks.end(), to) != disks.end()) links.push_back(e.path());
    }
    return links;
  }
  // The kernel's log lines past `from` bytes that tell of a filesystem or
  // I/O error.
  static std::string KernelTrouble(size_t from) {
    const std::string log = Sh("dmesg", {}).output;
    std::string trouble;
    std::istringstream lines(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(lines, line);) {
      for (const char* mark : {"EXT4-fs error", "I/O error", "Aborting journal", "aborted journal"}) {
        if (line.find(mark) != std::string::npos) {
          trouble += line + "\n";
          break;
        }
      }
    }
    return trouble;
  }
};

class NodeMultipathGuest : public NodeGuest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Bed().multipath) << "runs in a guest with --multipath";
    NodeGuest::SetUp();
  }
};

const int64_t kGiB = 1024 * kMiB;

TEST_F(NodeOnePortalGuest, Ext4WhoseContextNamesItsLun) {
  const Volume v{"target", Bed().luns.at(0), true, "ext4", {Bed().portals.at(0)}};
  ASSERT_NO_FATAL_FAILURE(Target(v, ""));
  Road("1p-ext4", v, kGiB);
}

TEST_F(NodeOnePortalGuest, XfsWhoseLunIsLookedUp) {
  const Volume v{"pvc-lookup", 3, false, "xfs", {Bed().portals.at(0)}};
  ASSERT_NO_FATAL_FAILURE(Target(v, std::to_string(kGiB)));
  // The storage system knows the LUN under the volume's name: its number
  // is the low byte of the target id.
  sim_->PutLun(sim::SimLun::Of("pid-1", v.id, 256 + v.lun, 1));
  Road("1p-xfs", v, kGiB);
}

// The first path's disk is mounted; udev reads the other disk again (as a
// coldplug or a rule reload does), so the LUN's by-id links name that one,
// and the unstage's wwid lookup finds the disk that is not mounted, or
// nothing once the links are gone. An unstage before the unpublish must
// then touch nothing: the logout would take the mounted disk away under its
// filesystem.
TEST_F(NodeTwoPathsGuest, AnUnstageWhileMountedOnAnyPathTouchesNothing) {
  const Volume v{"two-paths", 5, true, "ext4", Bed().portals};
  ASSERT_NO_FATAL_FAILURE(Target(v, std::to_string(kGiB)));
  const size_t logFrom = Sh("dmesg", {}).output.size();
  ASSERT_NO_FATAL_FAILURE(PublishAndCheck("2p:publish", v));
  const std::string mounted = PathDisk(v);
  std::error_code ec;
  const std::string other = fs::canonical(bed::ByPath(v.portals.at(1), v.iqn(), v.lun), ec).filename();
  ASSERT_NE(other, "") << ec.message();
  ASSERT_NE(other, mounted);
  ASSERT_EQ(bed::Wwid(other), bed::Wwid(mounted)) << "two names of one LUN";
  EXPECT_EQ(bed::ScsiDisks().size(), 2u);

  const std::string data = Random(kMiB);
  {
    std::ofstream(v.target() + "/data", std::ios::binary) << data;
    const int fd = open((v.target() + "/data").c_str(), O_RDONLY);
    fsync(fd);
    close(fd);
  }
  ASSERT_EQ(Sh("udevadm", {"trigger", "--action=change", "/sys/block/" + other}).status, 0);
  Sh("udevadm", {"settle", "--timeout=30"});
  ASSERT_TRUE(bed::WaitFor([&] {
    const auto links = LinksTo({mounted, other});
    return !links.empty() && LinksTo({other}).size() == links.size();
  })) << "the by-id links do not all name " << other << ": " << Sh("ls", {"-l", "/dev/disk/by-id"}).output;

  const auto refusedAndIntact = [&](const std::string& step) {
    SCOPED_TRACE(step);
    const grpc::Status st = Unstage(step, v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_NE(st.error_message().find("disk /dev/" + mounted + " is in use"), std::string::npos)
        << st.error_message();
    EXPECT_EQ(bed::SessionCount(), 2);
    EXPECT_EQ(bed::NodeRecordCount(), 2);
    EXPECT_TRUE(fs::exists("/sys/block/" + mounted)) << "the mounted disk was deleted";
    EXPECT_TRUE(fs::exists("/sys/block/" + other)) << "the other path's disk was deleted";
    const auto m = bed::MountAt(v.target());
    ASSERT_TRUE(m) << "no longer mounted";
    EXPECT_EQ(m->device, mounted);
    EXPECT_TRUE(fs::exists(v.staging() + "/" + v.id + ".json"));
    // Read from the disk itself, not from the page cache.
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
    EXPECT_EQ(ReadAll(v.target() + "/data"), data);
    EXPECT_EQ(KernelTrouble(logFrom), "");
  };
  refusedAndIntact("2p:unstage-mounted");
  for (const auto& link : LinksTo({mounted, other})) fs::remove(link);
  ASSERT_TRUE(LinksTo({mounted, other}).empty());
  refusedAndIntact("2p:unstage-mounted-no-links");

  ASSERT_TRUE(Unpublish("2p:unpublish", v).ok());
  EXPECT_FALSE(bed::MountAt(v.target()));
  const grpc::Status unstaged = Unstage("2p:unstage", v);
  ASSERT_TRUE(unstaged.ok()) << unstaged.error_message();
  EXPECT_EQ(bed::SessionCount(), 0);
  EXPECT_EQ(bed::NodeRecordCount(), 0);
  EXPECT_TRUE(bed::WaitFor([] { return bed::ScsiDisks().empty(); }))
      << "SCSI disks left: " << ::testing::PrintToString(bed::ScsiDisks());
  EXPECT_FALSE(fs::exists(v.staging()));
}

TEST_F(NodeMultipathGuest, Ext4ThroughTwoPortals) {
  const Volume v{"target", Bed().luns.at(0), true, "ext4", Bed().portals};
  ASSERT_NO_FATAL_FAILURE(Target(v, ""));
  Road("mp-ext4", v, kGiB);
}

// A map that something else holds open cannot be removed: the unstage
// fails and keeps the paths and sessions (a map without paths would queue
// the holder's I/O), and succeeds once it is let go.
TEST_F(NodeMultipathGuest, AMapHeldOpenKeepsItsPaths) {
  const Volume v{"held", 4, true, "ext4", Bed().portals};
  ASSERT_NO_FATAL_FAILURE(Target(v, std::to_string(kGiB)));
  ASSERT_TRUE(Call("held:publish", Publish(v)).ok());
  ASSERT_TRUE(Unpublish("held:unpublish", v).ok());
  const std::string map = MountedDevice(v);
  ASSERT_EQ(map.rfind("dm-", 0), 0u) << map;
  const int holder = open(("/dev/" + map).c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  const grpc::Status held = Unstage("held:unstage-in-use", v);
  EXPECT_EQ(held.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_NE(held.error_message().find("could not be removed"), std::string::npos) << held.error_message();
  EXPECT_EQ(bed::SessionCount(), 2) << "the sessions stay while the map is in use";
  EXPECT_EQ(bed::DmDevices(), std::vector<std::string>{map});
  EXPECT_EQ(bed::ScsiDisks().size(), 2u) << "the disks stay: " << ::testing::PrintToString(bed::ScsiDisks());
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator("/sys/block/" + map + "/slaves", ec), fs::directory_iterator()), 2)
      << "the map keeps both its paths";
  EXPECT_TRUE(fs::exists(v.staging() + "/" + v.id + ".json"));
  close(holder);
  const grpc::Status st = Unstage("held:unstage", v);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(bed::SessionCount(), 0);
  EXPECT_TRUE(bed::DmDevices().empty());
}

}  // namespace
}  // namespace lunbridge
