#include "pkg/platform/strings.h"

#include <gtest/gtest.h>

#include <cstdint>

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
  EXPECT_EQ(RemoveChar("a\nb\r\n", '\n'), "ab\r");
}

TEST(StringsTest, ParseInt) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  const Case cases[] = {
      {"5", 5, ""},
      {"-1", -1, ""},
      {"+7", 7, ""},
      {"00", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, R"(parsing "9223372036854775808": value out of range)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"+", 0, R"(parsing "+": invalid syntax)"},
      {"+-5", 0, R"(parsing "+-5": invalid syntax)"},
      {"--5", 0, R"(parsing "--5": invalid syntax)"},
      {" 5", 0, R"(parsing " 5": invalid syntax)"},
      {"5x", 0, R"(parsing "5x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto [v, err] = ParseInt(c.in);
    EXPECT_EQ(v, c.want) << c.in;
    EXPECT_EQ(err.message(), c.err) << c.in;
  }
}

}  // namespace
}  // namespace lunbridge::platform
