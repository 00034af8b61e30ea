/*
 * Checks that WriteFileAtomic replaces a file's whole content, gives it the requested mode, and
 * leaves no temporary file behind on success or failure. Each test works in a fresh directory, so
 * counting its entries reveals leftovers.
 */
#include "pkg/platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace lunbridge::platform {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "lb-atomic-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so t holds the real path only
    // after this call.
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(AtomicFileTest, ReplacesWholeWithTheAskedMode) {
  const std::string file = dir_ + "/f.json";
  // Much longer than the new text, so an overwrite without truncation would leave a tail of x.
  std::ofstream(file) << std::string(4096, 'x');
  // With mask 027, 0666 becomes 0640. The later 0644 would also shrink to 0640 if the mask applied
  // to it, so reading 0644 proves an exact mode.
  const mode_t old = umask(027);
  ASSERT_TRUE(WriteFileAtomic(file, "new\n", 0600).ok());
  EXPECT_EQ(Read(file), "new\n");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  ASSERT_TRUE(WriteFileAtomic(file, "umask\n", 0666, FileMode::kLessUmask).ok());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0640));
  ASSERT_TRUE(WriteFileAtomic(file, "exact\n", 0644).ok());
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  umask(old);
  EXPECT_EQ(Read(file), "exact\n");
  // Nothing but the file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailureNamesThePathAndLeavesNothing) {
  const Error err = WriteFileAtomic(dir_ + "/missing/f.json", "x", 0600);
  EXPECT_EQ(err.kind(), Error::Kind::kErrno);
  EXPECT_EQ(err.message(), "open " + dir_ + "/missing/f.json: no such file or directory");
  // A rename onto a directory fails after the write; the temporary file goes.
  fs::create_directory(dir_ + "/d");
  fs::create_directory(dir_ + "/d/sub");
  std::ofstream(dir_ + "/d/sub/keep") << "k";
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/d/sub", "x", 0600).ok());
  // The one entry allowed is sub itself; a temporary file left beside the target would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/d"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace lunbridge::platform
