// MkdirAll and RemoveAll on a temporary directory: modes, what counts as a
// failure, links never followed, and no descent into another filesystem.
#include "pkg/platform/file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace lunbridge::platform {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "lb-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static void Write(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
  fs::path dir_;
};

TEST_F(FileTest, MkdirAll) {
  const mode_t old = umask(022);
  const fs::path deep = dir_ / "a" / "b" / "c";
  EXPECT_TRUE(MkdirAll(deep.string() + "/", 0750).ok());
  umask(old);
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << p;
  }
  EXPECT_TRUE(MkdirAll(deep, 0750).ok()) << "an existing directory is no failure";
  Write(dir_ / "file");
  const Error err = MkdirAll((dir_ / "file" / "sub").string(), 0750);
  EXPECT_EQ(err.message(), "mkdir " + (dir_ / "file").string() + ": not a directory");
  EXPECT_EQ(err.code(), ENOTDIR);
}

TEST_F(FileTest, RemoveAllKeepsWhatLinksPointAt) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  Write(outside / "keep");
  const fs::path tree = dir_ / "stage";
  fs::create_directories(tree / "sub" / "deeper");
  Write(tree / "vol.json");
  Write(tree / "sub" / "deeper" / "f");
  fs::create_directory_symlink(outside, tree / "sub" / "link");

  EXPECT_TRUE(RemoveAll(tree).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(RemoveAll(tree).ok()) << "a missing path is no failure";
  Write(dir_ / "plain");
  EXPECT_TRUE(RemoveAll(dir_ / "plain").ok());
  EXPECT_FALSE(fs::exists(dir_ / "plain"));
}

// In a child with a mount namespace of its own, so that nothing is mounted
// on this host: a filesystem mounted below the tree stops the removal, and
// what is on it stays; so does a bind mount of a directory of the tree's own
// filesystem (same device, a mount of its own).
TEST_F(FileTest, RemoveAllNeverEntersAnotherFilesystem) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (const bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
    const fs::path tree = dir_ / (bind ? "stage-bind" : "stage");
    const fs::path source = dir_ / "bind-source";
    fs::create_directories(tree / "mnt");
    fs::create_directories(source);
    Write(tree / "vol.json");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
      const int mounted = bind ? mount(source.c_str(), (tree / "mnt").c_str(), nullptr, MS_BIND, nullptr)
                               : mount("lb-test", (tree / "mnt").c_str(), "tmpfs", 0, nullptr);
      if (mounted != 0) _exit(10);
      Write(tree / "mnt" / "data");
      const Error below = RemoveAll(tree);
      if (below.message() != "remove " + (tree / "mnt").string() + ": another filesystem is mounted there") _exit(1);
      if (!fs::exists(tree / "mnt" / "data")) _exit(2);
      const Error itself = RemoveAll(tree / "mnt");
      if (itself.message() != "remove " + (tree / "mnt").string() + ": another filesystem is mounted there") _exit(3);
      if (!fs::exists(tree / "mnt" / "data")) _exit(4);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check " << WEXITSTATUS(status);
    if (bind) EXPECT_TRUE(fs::exists(source / "data")) << "the bind mount's source lost its file";
  }
}

}  // namespace
}  // namespace lunbridge::platform
