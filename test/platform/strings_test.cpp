#include "pkg/platform/strings.h"

#include <gtest/gtest.h>

namespace lunbridge::platform {
namespace {

using V = std::vector<std::string>;

TEST(StringsTest, TrimFieldsSplit) {
  EXPECT_EQ(TrimSpace(" \t\v\f\r\n a b \n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Fields(" a  b\tc\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields("   "), V{});
  EXPECT_EQ(Split("a,,b,", ","), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("../../sdb", "../../"), (V{"", "sdb"}));
}

}  // namespace
}  // namespace lunbridge::platform
