// The Node service through the real binary on its socket, called as the
// kubelet calls it, with the host side on fakes: the binary runs in a
// private root whose /dev, /sys and kubelet directory are a fake host tree,
// and whose host programs are fakes that log their argument lists (mount
// and umount really mount a tmpfs there, so the mount table the binary reads
// is real). The Zarn simulator in this process answers the target
// description. Codes, messages and log lines of every call.
#include <gtest/gtest.h>

#include <filesystem>

#include "test/e2e/harness.h"
#include "test/sim/zarn_sim.h"
#include "test/support/fake_host.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = csi::v1;
using std::chrono::milliseconds;
using testing::Argv;

constexpr milliseconds kTimeout(30000);
constexpr const char* kUser = "node-admin";
constexpr const char* kChapUser = "chap-user";
const std::string kIqnBase = "iqn.2024-01.com.example";
// The publish request carries only kIqnBase as its IQN. The binary adds ":" and the volume id,
// which gives iqn.2024-01.com.example:vol1 for vol1.
const std::string kIqn = kIqnBase + ":vol1";
const std::string kPortal = "127.0.0.1:3260";
const std::string kWwid = "naa.6001405aa00000000000000000000000";
// SetUp names the by-id link of sdb "scsi-" plus this value, and the persistence file is expected
// to record it as the disk's wwn.
const std::string kWwn = "36001405aa00000000000000000000000";
const std::string kByPath = "/dev/disk/by-path/ip-" + kPortal + "-iscsi-" + kIqn + "-lun-1";

// Each test gets its own fake host tree, simulator, binary and client. The requests go over the
// real socket; the results are read back from the answers, the fakes' argument logs, the files in
// the tree and the binary's log.
class NodeE2E : public testing::FakeHost {
 protected:
  // The macro leaves SetUp early when there is no private root, and so does a failed ASSERT;
  // server_ is then still null, and TearDown, which gtest runs all the same, has to cope with
  // that. The simulator, the tree and the fake programs come before the binary, which is handed
  // the tree when it starts.
  void SetUp() override {
    FakeHost::SetUp();
    LUNBRIDGE_NEED_PRIVATE_ROOT("the fake node host needs the private root");
    password_ = "Node-Pw-" + std::to_string(::getpid());
    // CHAP credentials: no line of the binary's output may carry them.
    chapPassword_ = testing::Secret("Chap-Pw-" + std::to_string(::getpid()));
    testing::AddSecret(kChapUser);
    sim_.AddUser(kUser, password_);
    ASSERT_FALSE(sim_.Start());

    Disk("sdb", kWwid);
    Link("/dev/disk/by-id/scsi-" + kWwn, "../../sdb");
    // The directory is made without the kByPath link, which is only named to LoginMakes below, as
    // something that belongs to a login.
    Dir("/dev/disk/by-path");
    // Node expansion writes to this file; its path holds the same 2:0:0:1 that the fake lsblk
    // prints, and the two must stay equal.
    File("/sys/class/scsi_device/2:0:0:1/device/rescan");
    FakeIscsiadm(kIqn, "tcp", "", {LoginMakes(kIqn, kPortal, kByPath, "sdb")});
    // The last argument is the mount point: a tmpfs there stands for the disk.
    Program("mount", {{"*", "", 0, "", "for a; do t=$a; done; /usr/bin/mount -t tmpfs lb-e2e-disk \"$t\""}});
    // The loop leaves the last argument in t, so "-- TARGET" unmounts TARGET. The full path
    // matters: the fakes' directory comes first on PATH, and a bare umount could find this script
    // again.
    Program("umount", {{"*", "", 0, "", "for a; do t=$a; done; /usr/bin/umount \"$t\""}});
    // These get no scripted answer, as the tests look only at whether they ran and with which
    // arguments.
    for (const char* p : {"blockdev", "fsck", "mkfs.ext4", "resize2fs", "xfs_growfs"}) Program(p, {});
    // The answer ext4 makes resize2fs the program that grows the filesystem. Later steps put other
    // answers in place of these three to make single steps of the expansion fail.
    Program("blkid", {{"-p -s TYPE -o value *", "ext4\n"}});
    Program("findmnt", {{"*", "/dev/sdb\n"}});
    Program("lsblk", {{"*", "2:0:0:1\n"}});

    // These paths carry the root_ prefix, and the requests, the binary's messages and the fakes'
    // argument lists all show them in that form.
    staging_ = Real("/var/lib/kubelet/plugins/kubernetes.io/csi/pv/vol1/globalmount");
    target_ = Real("/var/lib/kubelet/pods/uid-1/volumes/kubernetes.io~csi/vol1/mount");
    socket_ = Real("/csi.sock");
    // The fakes' directory leads PATH so that they win over the real programs, and the usual
    // directories follow for everything that is not faked. This entry replaces the PATH inherited
    // from the test.
    server_ = std::make_unique<Lunbridge>(Options{
        .args = {"--nodeid=n1", "--endpoint=unix://" + socket_, "--drivername=node.e2e.csi", "--v=5"},
        .host = root_,
        .env = {"PATH=" + Real("/.bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"}});
    ASSERT_TRUE(server_->WaitServing(socket_, kTimeout)) << server_->Stderr();
    client_ = std::make_unique<Client>(socket_);
  }
  // The output must be read before server_ is reset, because its files lie in the temporary
  // directory that goes with the Lunbridge object. The binary must in turn be gone before
  // FakeHost::TearDown, since its mounts lie over the fake tree. The search for secrets thus
  // covers every test of the fixture that got as far as a server.
  void TearDown() override {
    if (server_) {
      const std::string out = server_->Stderr() + server_->Stdout();
      for (const auto& secret : sim::SecretsSeen()) EXPECT_EQ(out.find(secret), std::string::npos) << secret;
      server_.reset();  // its mounts end with its namespace
    }
    FakeHost::TearDown();
  }

  // A complete, valid request, built afresh at each call. The refusal cases change one thing in
  // it, so that the answer can be put down to that change.
  v1::NodePublishVolumeRequest Publish() {
    v1::NodePublishVolumeRequest req;
    req.set_volume_id("vol1");
    req.set_staging_target_path(staging_);
    req.set_target_path(target_);
    req.mutable_volume_capability()->mutable_mount()->set_fs_type("ext4");
    req.mutable_volume_capability()->mutable_access_mode()->set_mode(
        v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER);
    auto& ctx = *req.mutable_volume_context();
    ctx["targetPortal"] = "127.0.0.1";
    ctx["iqn"] = kIqnBase;
    ctx["Lun"] = "1";
    ctx["sessionCHAPAuth"] = "true";
    auto& s = *req.mutable_secrets();
    s["driver"] = "zarn";
    s["restfulurl"] = sim_.BaseUrl();
    s["restfulusername"] = kUser;
    s["restfulpassword"] = password_;
    s["restfulvolumeid"] = "pool";
    s["chapusername"] = kChapUser;
    s["chappassword"] = chapPassword_;
    return req;
  }
  grpc::Status Call(const v1::NodePublishVolumeRequest& r) {
    v1::NodePublishVolumeResponse resp;
    // The temporary context lives until the end of the full expression, which is after the
    // blocking call has returned. Each call needs a new one, as a ClientContext serves a single
    // call.
    return client_->node->NodePublishVolume(Context().get(), r, &resp);
  }
  grpc::Status Unpublish(const std::string& id, const std::string& target) {
    v1::NodeUnpublishVolumeRequest r;
    r.set_volume_id(id);
    r.set_target_path(target);
    v1::NodeUnpublishVolumeResponse resp;
    return client_->node->NodeUnpublishVolume(Context().get(), r, &resp);
  }
  grpc::Status Unstage(const std::string& id, const std::string& staging) {
    v1::NodeUnstageVolumeRequest r;
    r.set_volume_id(id);
    r.set_staging_target_path(staging);
    v1::NodeUnstageVolumeResponse resp;
    return client_->node->NodeUnstageVolume(Context().get(), r, &resp);
  }
  grpc::Status Expand(const std::string& id, const std::string& path) {
    v1::NodeExpandVolumeRequest r;
    r.set_volume_id(id);
    r.set_volume_path(path);
    v1::NodeExpandVolumeResponse resp;
    return client_->node->NodeExpandVolume(Context().get(), r, &resp);
  }
  grpc::Status Stats(const std::string& path, v1::NodeGetVolumeStatsResponse* resp) {
    v1::NodeGetVolumeStatsRequest r;
    r.set_volume_id("vol1");
    r.set_volume_path(path);
    return client_->node->NodeGetVolumeStats(Context().get(), r, resp);
  }
  // The binary's log lines ending with `message` (the text after the header).
  size_t Logged(const std::string& message) const {
    // The "] " that ends the header pins the start of the message: a line with "unpublish volume
    // success" also ends with "publish volume success", but is not counted for it. The count runs
    // over the whole log since the binary started, and ClearRuns does not reset it.
    size_t n = 0;
    for (const auto& l : LinesWith(server_->Stderr(), message)) n += l.ends_with("] " + message);
    return n;
  }
  // Read takes paths as seen inside the fake tree, so the root_ prefix is cut off again: the
  // result for vol1.json starts with /var/lib/kubelet.
  std::string Staged(const std::string& name) const { return staging_.substr(root_.size()) + "/" + name; }

  sim::ZarnSim sim_;
  std::string password_, chapPassword_;
  std::string staging_, target_, socket_;
  // Stays null until SetUp reaches the start of the binary; TearDown relies on that.
  std::unique_ptr<Lunbridge> server_;
  std::unique_ptr<Client> client_;
};

// One volume's life in order. Each step builds on the state the one before left behind: the mount,
// the persistence file, the session.
TEST_F(NodeE2E, PublishExpandStatsUnpublishUnstage) {
  v1::NodeStageVolumeResponse staged;
  // Even an empty stage request succeeds, because attaching and mounting are left to publish.
  ASSERT_TRUE(client_->node->NodeStageVolume(Context().get(), {}, &staged).ok());

  const grpc::Status published = Call(Publish());
  ASSERT_TRUE(published.ok()) << published.error_message() << server_->Stderr();
  EXPECT_EQ(Logged("NodePublishVolume: start to publish volume"), 1u);
  EXPECT_EQ(Logged(staging_ + " " + target_), 1u);
  EXPECT_EQ(Logged("NodePublishVolume: get iscsi info success"), 1u);
  // The text after 0x is an address that differs from run to run, so the line is matched by its
  // beginning and not with Logged, which needs the whole message.
  EXPECT_EQ(LinesWith(server_->Stderr(), "] NodePublishVolume: get diskMounter info success: {IscsiDisk:0x").size(),
            1u);
  EXPECT_EQ(Logged("NodePublishVolume: publish volume success"), 1u);
  // Publish leaves this file in the staging directory, and unstage opens it again to learn what to
  // detach.
  EXPECT_TRUE(Read(Staged("vol1.json")).find("\"devices\":[{\"name\":\"sdb\",\"wwn\":\"" + kWwn + "\"}]") !=
              std::string::npos)
      << Read(Staged("vol1.json"));
  // The check and the mount name the by-path link, while growing names the disk itself, /dev/sdb.
  EXPECT_EQ(RunsOf("fsck"), (std::vector<Argv>{{"-a", kByPath}}));
  EXPECT_EQ(RunsOf("mount"), (std::vector<Argv>{{"-t", "ext4", "-o", "rw,defaults", "--", kByPath, target_}}));
  EXPECT_EQ(RunsOf("resize2fs"), (std::vector<Argv>{{"-p", "/dev/sdb"}}));

  // The target is a real mount point in the binary's namespace now.
  v1::NodeGetVolumeStatsResponse stats;
  ASSERT_TRUE(Stats(target_, &stats).ok());
  // Bytes come first and inodes second; the ASSERT keeps usage(1) within range.
  ASSERT_EQ(stats.usage_size(), 2);
  EXPECT_EQ(stats.usage(0).unit(), v1::VolumeUsage_Unit_BYTES);
  EXPECT_GT(stats.usage(0).total(), 0);
  EXPECT_EQ(stats.usage(1).unit(), v1::VolumeUsage_Unit_INODES);

  // A second publish to the mounted target only connects again.
  ClearRuns();
  ASSERT_TRUE(Call(Publish()).ok());
  EXPECT_TRUE(RunsOf("mount").empty());
  EXPECT_EQ(Logged("iscsi: " + target_ + " already mounted"), 1u);

  ClearRuns();
  // Each answer feeds the next step: findmnt gives /dev/sdb for the target, lsblk gives 2:0:0:1
  // for /dev/sdb, and that names the rescan file, which must then hold "1". Only after the rescan
  // can the filesystem grow into the disk's new size.
  ASSERT_TRUE(Expand("vol1", target_).ok());
  EXPECT_EQ(RunsOf("findmnt"), (std::vector<Argv>{{"-o", "source", "--noheadings", "--target", target_}}));
  EXPECT_EQ(RunsOf("lsblk"), (std::vector<Argv>{{"-n", "-S", "/dev/sdb", "-o", "HCTL"}}));
  EXPECT_EQ(Read("/sys/class/scsi_device/2:0:0:1/device/rescan"), "1");
  EXPECT_EQ(RunsOf("resize2fs"), (std::vector<Argv>{{"-p", "/dev/sdb"}}));
  EXPECT_EQ(Logged("Finish node expand volume vol1"), 1u);
  EXPECT_EQ(LinesWith(server_->Stderr(), "] Start to node expand volume volume_id: \"vol1\" volume_path: \"" +
                                             target_ + "\"")
                .size(),
            1u);
  ClearRuns();
  // This path is written without the root_ prefix that staging_ carries. The call succeeds without
  // running even findmnt, so the path alone decides it.
  ASSERT_TRUE(Expand("vol1", "/var/lib/kubelet/plugins/kubernetes.io/csi/pv/vol1/globalmount").ok());
  EXPECT_TRUE(Runs().empty()) << "nothing is grown at a staging path";
  // A directory that is no mount point is no volume path: findmnt would
  // climb to the mount that holds it (here the mount is seen only in the
  // binary's namespace, so the directory is the target's parent).
  const std::string above = fs::path(target_).parent_path();
  const grpc::Status notMounted = Expand("vol1", above);
  EXPECT_EQ(notMounted.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(notMounted.error_message(), "volume path " + above + " is not a mount point");
  EXPECT_TRUE(Runs().empty()) << "nothing rescanned or grown";
  EXPECT_EQ(Logged("Node expand volume " + above + " error: volume path " + above + " is not a mount point"), 1u);

  ASSERT_TRUE(Unpublish("vol1", target_).ok());
  EXPECT_EQ(RunsOf("umount"), (std::vector<Argv>{{"--", target_}}));
  EXPECT_EQ(Logged("start to unpublish volume"), 1u);
  EXPECT_EQ(Logged("need handle path: " + target_), 1u);
  EXPECT_EQ(Logged("unpublish volume success"), 1u);
  // Unpublish removes the mount but not the directory, so the path can still be measured.
  EXPECT_EQ(Stats(target_, &stats).error_code(), grpc::StatusCode::OK) << "the directory stays";
  ASSERT_TRUE(Unpublish("vol1", target_).ok()) << "no longer a mount point";
  // The runs were last cleared before the first unpublish, so a count of 1 means that the second
  // one did not call umount.
  EXPECT_EQ(RunsOf("umount").size(), 1u);

  // The kernel's view of the session the publish made.
  FakeIscsiadm(kIqn, "tcp", testing::SessionLine(kPortal, kIqn));
  // The fakes have to show the session and its disk before Unstage, which starts by listing the
  // sessions; the iscsiadm of SetUp was given an empty listing.
  SessionSysfs(1, 1, "sdb");
  ClearRuns();
  const grpc::Status unstaged = Unstage("vol1", staging_);
  ASSERT_TRUE(unstaged.ok()) << unstaged.error_message();
  // Runs() keeps the order across programs. The buffers are flushed while the session is still up,
  // as after the logout there is no disk left to write to; the node record is deleted last.
  EXPECT_EQ(Runs(), (std::vector<Argv>{{"iscsiadm", "-m", "session"},
                                       {"blockdev", "--flushbufs", "/dev/sdb"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-p", kPortal, "-u"},
                                       {"iscsiadm", "-m", "node", "-T", kIqn, "-o", "delete"}}));
  EXPECT_EQ(Read("/sys/block/sdb/device/delete"), "1");
  // With the directory goes the persistence file, so the retry below has nothing left to read and
  // must still succeed. A staging directory that exists without the file is an error, as the other
  // test shows.
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_EQ(Logged("start to NodeUnstageVolume volume"), 1u);
  EXPECT_EQ(Logged("unpublish volume success"), 3u) << "the same line as the two unpublishes";
  ASSERT_TRUE(Unstage("vol1", staging_).ok()) << "a retry after a lost answer";
}

TEST_F(NodeE2E, RefusalsAndFailures) {
  // The call is stored and not made while the table is built, so that the loop can clear the
  // recorded runs and set the trace first.
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;
    std::string logged;  // an error line of the binary, if the call logs one
  };
  const auto publish = [this](const std::function<void(v1::NodePublishVolumeRequest&)>& change) {
    // The inner lambda outlives this call in the table, so it copies `change`; a reference to the
    // parameter would dangle.
    return [this, change] {
      auto r = Publish();
      change(r);
      return Call(r);
    };
  };
  // The length is given because a plain literal would end at the NUL: 5 characters of "/proc", the
  // NUL and "/x" make 8.
  const std::string nul = std::string("/proc\0/x", 8);
  const auto badId = [](const std::string& id) {
    return "volume id \"" + id + "\" cannot name a file: it must not be empty, \".\" or \"..\", or hold \"/\" or a "
           "NUL character";
  };
  // Exists, but holds no vol1.json and is no mount point, which serves one unstage case and one
  // expand case.
  Dir(staging_.substr(root_.size()) + "-empty");
  const std::vector<Case> cases = {
      {"publish: block access", publish([](auto& r) { r.mutable_volume_capability()->mutable_block(); }),
       grpc::StatusCode::INVALID_ARGUMENT, "volume capability asks for block access: volumes are filesystems only"},
      {"publish: volume id ..", publish([](auto& r) { r.set_volume_id(".."); }), grpc::StatusCode::INVALID_ARGUMENT,
       badId("..")},
      {"publish: volume id with /", publish([](auto& r) { r.set_volume_id("a/../../b"); }),
       grpc::StatusCode::INVALID_ARGUMENT, badId("a/../../b")},
      {"publish: NUL in the target", publish([&](auto& r) { r.set_target_path(nul); }),
       grpc::StatusCode::INVALID_ARGUMENT, "target path \"/proc\\x00/x\" holds a NUL character"},
      {"publish: no target", publish([](auto& r) { r.clear_target_path(); }), grpc::StatusCode::INVALID_ARGUMENT,
       "target path is empty"},
      {"publish: filesystem type with /",
       publish([](auto& r) { r.mutable_volume_capability()->mutable_mount()->set_fs_type("../../tmp/x"); }),
       grpc::StatusCode::INVALID_ARGUMENT, "filesystem type \"../../tmp/x\" is not a plain name"},
      {"publish: NUL in the IQN",
       publish([&](auto& r) { (*r.mutable_volume_context())["iqn"] = std::string("iqn.x\0y", 7); }),
       grpc::StatusCode::INVALID_ARGUMENT, "target IQN \"iqn.x\\x00y:vol1\" holds a NUL character"},
      {"publish: NUL in the CHAP password",
       publish([&](auto& r) { (*r.mutable_secrets())["chappassword"] = std::string("pw\0x", 4); }),
       grpc::StatusCode::INVALID_ARGUMENT, "a CHAP credential holds a NUL character"},
      {"publish: no driver", publish([](auto& r) { r.mutable_secrets()->erase("driver"); }),
       grpc::StatusCode::INTERNAL, "secret \"driver\" is missing"},
      {"publish: no target description", publish([](auto& r) { r.mutable_volume_context()->erase("targetPortal"); }),
       grpc::StatusCode::INTERNAL, "iSCSI target information is missing"},
      {"unpublish: no target", [&] { return Unpublish("vol1", ""); }, grpc::StatusCode::INTERNAL,
       "get target path failed", "get target path failed"},
      {"unstage: no staging path", [&] { return Unstage("vol1", ""); }, grpc::StatusCode::INTERNAL,
       "get target path failed", "get target path failed"},
      {"unstage: NUL", [&] { return Unstage("vol1", nul); }, grpc::StatusCode::INVALID_ARGUMENT,
       "staging target path \"/proc\\x00/x\" holds a NUL character"},
      {"unstage: no persistence file", [&] { return Unstage("vol1", staging_ + "-empty"); },
       grpc::StatusCode::INTERNAL, "open " + staging_ + "-empty/vol1.json: no such file or directory",
       "detach disk failed: open " + staging_ + "-empty/vol1.json: no such file or directory"},
      {"stats: NUL",
       [&] {
         v1::NodeGetVolumeStatsResponse r;
         return Stats(nul, &r);
       },
       grpc::StatusCode::INVALID_ARGUMENT, "volume path \"/proc\\x00/x\" holds a NUL character"},
      {"stats: missing path",
       [&] {
         // A missing path answers UNKNOWN here, whereas expansion answers NOT_FOUND for one.
         v1::NodeGetVolumeStatsResponse r;
         return Stats(Real("/none"), &r);
       },
       grpc::StatusCode::UNKNOWN, "no such file or directory"},
      {"expand: no id", [&] { return Expand("", target_); }, grpc::StatusCode::INVALID_ARGUMENT,
       "No volume ID provided"},
      {"expand: no path", [&] { return Expand("vol1", ""); }, grpc::StatusCode::INVALID_ARGUMENT,
       "No volume path provided"},
      {"expand: NUL", [&] { return Expand("vol1", nul); }, grpc::StatusCode::INVALID_ARGUMENT,
       "volume path \"/proc\\x00/x\" holds a NUL character"},
      {"expand: missing path", [&] { return Expand("vol1", target_); }, grpc::StatusCode::NOT_FOUND,
       "volume path " + target_ + " does not exist"},
      {"expand: no mount point", [&] { return Expand("vol1", staging_ + "-empty"); }, grpc::StatusCode::NOT_FOUND,
       "volume path " + staging_ + "-empty is not a mount point"},
  };
  // The table has to run before the first successful publish: "expand: missing path" needs target_
  // not to exist yet.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearRuns();
    const grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // At least one, not exactly one: two cases log "get target path failed", so the second finds a
    // count of 2.
    if (!c.logged.empty()) EXPECT_GE(Logged(c.logged), 1u) << c.logged;
    // A refusal must come before any host program is run, even one that only reads.
    EXPECT_TRUE(Runs().empty()) << "host work was done";
  }

  // The expansion steps that fail answer Internal with their own text.
  ASSERT_TRUE(Call(Publish()).ok());
  // findmnt succeeds but prints a blank line, which must count as no device and not as an empty
  // name to go on with.
  Program("findmnt", {{"*", "\n"}});
  grpc::Status st = Expand("vol1", target_);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Could not get valid device for mount path: " + target_);
  EXPECT_EQ(Logged("Failed to get device " + target_ + " size, err is Could not get valid device for mount path: " +
                   target_),
            1u);
  // With a device found, the failure moves one step on, to lsblk, which succeeds and prints
  // nothing.
  Program("findmnt", {{"*", "/dev/dm-0\n"}});
  Program("lsblk", {{"*", ""}});
  st = Expand("vol1", target_);
  EXPECT_EQ(st.error_message(), "Culd not get valid HCTL for device path: /dev/dm-0");
  EXPECT_EQ(Logged("Failed to get device /dev/dm-0 HCTL, err is Culd not get valid HCTL for device path: /dev/dm-0"),
            1u);

  // The type: blkid's status 2 is a device without a signature, nothing to
  // grow; any other failure of blkid is no answer, never a success.
  Program("findmnt", {{"*", "/dev/sdb\n"}});
  // Good answers again for the first two steps, so that blkid alone decides what follows.
  Program("lsblk", {{"*", "2:0:0:1\n"}});
  Program("blkid", {{"*", "", 2}});
  ClearRuns();
  st = Expand("vol1", target_);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(Logged("No need extend filesystem for volume " + target_ + " device /dev/sdb"), 1u);
  EXPECT_TRUE(RunsOf("resize2fs").empty());
  // blkid's own error text does not appear in the answer; only its exit status does.
  Program("blkid", {{"*", "", 4, "blkid: error: /dev/sdb: Input/output error\n", ""}});
  st = Expand("vol1", target_);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "exit status 4");
  EXPECT_EQ(Logged("Node expand volume " + target_ + " error: exit status 4"), 1u);
  // The runs were cleared before the first blkid case, so this covers both expansions.
  EXPECT_TRUE(RunsOf("resize2fs").empty());

  // A failed attach: Internal with the attach error's text.
  FakeIscsiadm(kIqn, "tcp", "", {{"*-l", "", 19, "iscsiadm: Could not log into all portals\n"}});
  // The target is still mounted from the publish above, but the login comes before the check for
  // that, so its failure shows. The answer joins the program's error text, without its newline,
  // and the exit status in brackets.
  st = Call(Publish());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "iscsiadm error: iscsiadm: Could not log into all portals (exit status 19)");
  EXPECT_EQ(Logged("NodePublishVolume: attach disk failed: iscsiadm error: iscsiadm: Could not log into all portals "
                   "(exit status 19)"),
            1u);
}

}  // namespace
}  // namespace lunbridge::e2e
