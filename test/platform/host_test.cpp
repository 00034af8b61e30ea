// The host seams on a temporary host tree: paths are read below the root
// and named without it, and a glob yields the entries of directories only.
#include "pkg/platform/host.h"

#include <gtest/gtest.h>

#include "test/support/fake_host.h"

namespace lunbridge::platform {
namespace {

using V = std::vector<std::string>;

class HostTest : public testing::FakeHost {};

TEST_F(HostTest, GlobYieldsEntriesNeverDotOrDotDot) {
  Link("/sys/block/dm-0/slaves/sdb", "../../sdb");
  File("/sys/block/dm-0/slaves/.hidden");
  Dir("/sys/block/dm-0/holders");
  EXPECT_EQ(HostGlob("/sys/block/dm-0/slaves/*").first,
            (V{"/sys/block/dm-0/slaves/.hidden", "/sys/block/dm-0/slaves/sdb"}));
  EXPECT_EQ(HostGlob("/sys/block/dm-0/*/sdb").first, V{"/sys/block/dm-0/slaves/sdb"});
  EXPECT_EQ(HostGlob("/sys/block/dm-0/holders/*").first, V{});
  EXPECT_EQ(HostGlob("/sys/block/dm-0/..").first, V{"/sys/block/dm-0/.."}) << "named, not matched";
  EXPECT_EQ(HostGlob("/sys/block/*[").second.message(), "syntax error in pattern");
}

}  // namespace
}  // namespace lunbridge::platform
