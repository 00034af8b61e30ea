/*
 * Runs one table of paths through CleanPath, BasePath and DirPath, then checks JoinPath on lists
 * of parts.
 */
#include "pkg/platform/path.h"

#include <gtest/gtest.h>

namespace lunbridge::platform {
namespace {

TEST(PathTest, CleanJoinBaseDir) {
  struct {
    const char* in;
    const char* clean;
    const char* base;
    const char* dir;
  } cases[] = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"//tmp/csi.sock", "/tmp/csi.sock", "csi.sock", "/tmp"},
      {"/a//b/./c/../d/", "/a/b/d", "d", "/a/b/c/../d"},
      {"/../a", "/a", "a", "/"},
      {"../../sdb", "../../sdb", "sdb", "../.."},
      {"a/../..", "..", "..", "a/.."},
      {"/var/lib//stage/", "/var/lib/stage", "stage", "/var/lib/stage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(BasePath(c.in), c.base) << c.in;
    // A trailing slash makes the last element empty, so "/var/lib//stage/" has itself as directory
    // while its base is still "stage".
    EXPECT_EQ(DirPath(c.in), CleanPath(c.dir)) << c.in;
  }
  EXPECT_EQ(JoinPath({"/sys/block", "sdb", "device", "delete"}), "/sys/block/sdb/device/delete");
  EXPECT_EQ(JoinPath({"/stage//", "", "vol.json"}), "/stage/vol.json");
  // Empty parts are skipped, and with none left the result is empty, not "." as CleanPath gives.
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace lunbridge::platform
