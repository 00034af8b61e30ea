/*
 * Pins down the text helpers on their edge cases: splitting and joining, white space, case,
 * parsing of booleans and integers, counting code points and cutting long text. The parsers give
 * back a value and an error together, and the tests check both, since a failed parse must also
 * leave a fixed value.
 */
#include "pkg/platform/strings.h"

#include "pkg/platform/format.h"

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
  // Split gives one empty piece for empty input, where Fields gives no pieces at all.
  EXPECT_EQ(Split("", ","), V{""});
  EXPECT_EQ(Split("../../sdb", "../../"), (V{"", "sdb"}));
  EXPECT_EQ(RemoveChar("a\nb\r\n", '\n'), "ab\r");
  EXPECT_EQ(ReplaceAll("a\nb\n", "\n", "\\n"), "a\\nb\\n");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");  // no rescan of what was put in
  EXPECT_EQ(Join({"ip", "", "lun"}, "-"), "ip--lun");
  EXPECT_EQ(Join({}, "-"), "");
}

// Two classes of white space: the usual one, and that of RE2's \s (no \v).
TEST(StringsTest, SpaceClasses) {
  // A string_view leaves out the literal's closing NUL, which a loop over the array itself would
  // visit.
  for (const char c : std::string_view(" \t\n\v\f\r")) {
    EXPECT_TRUE(IsSpace(c)) << int(c);
    EXPECT_EQ(IsPatternSpace(c), c != '\v') << int(c);
  }
  // The length is given because the text holds a NUL. The last two bytes are blanks in Latin-1 and
  // must not count as such here.
  for (const char c : std::string_view("a\0\x85\xa0", 4)) {
    EXPECT_FALSE(IsSpace(c)) << int(c);
    EXPECT_FALSE(IsPatternSpace(c)) << int(c);
  }
}

TEST(StringsTest, CaseAndBooleans) {
  EXPECT_EQ(ToLower("No Such FILE 1\xc3\x89"), "no such file 1\xc3\x89");  // ASCII letters only
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFold("Cookie", "Cookies"));

  for (const bool want : {true, false}) {
    for (const std::string& t : want ? V{"1", "t", "T", "TRUE", "true", "True"} : V{"0", "f", "F", "FALSE", "false", "False"}) {
      auto [v, err] = ParseBool(t);
      EXPECT_EQ(v, want) << t;
      EXPECT_FALSE(err) << t;
    }
  }
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    // On an error the value is false, so a caller that ignores the error cannot tell "yes" from
    // "false".
    auto [v, err] = ParseBool(bad);
    EXPECT_FALSE(v) << bad;
    EXPECT_EQ(err.message(), "invalid boolean value " + Quote(bad));
  }
}

// A byte that belongs to no valid UTF-8 sequence counts as one by itself: the three bytes of an
// encoded surrogate give 3, while the three of a euro sign give 1.
TEST(StringsTest, CountCodePoints) {
  const std::pair<std::string_view, size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 3},  // 2, 3 and 4 bytes
      {"\xff", 1},
      {"\x80\x80", 2},            // stray continuation bytes
      {"\xe2\x82", 2},            // truncated
      {"\xc0\xaf", 2},            // overlong
      {"\xed\xa0\x80", 3},        // a surrogate
      {"\xf4\x90\x80\x80", 4},    // beyond U+10FFFF
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CountCodePoints(in), want) << in;
}

TEST(StringsTest, ParseInt) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  // The lowest value has no positive counterpart in int64_t: 9223372036854775808 is one past the
  // maximum, yet valid after a minus sign. Out of range gives 0, not the nearest limit.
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

TEST(StringsTest, CutText) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The limit counts bytes of the input kept, without the note added after them. A cut never
  // splits a character: at 2 or 3 the euro sign (bytes 2 to 4) does not fit whole, so only "a"
  // stays. The note gives the full input length.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc...[cut, 4 bytes in all]"},
      {"", 0, ""},
      {"a" + euro, 2, "a...[cut, 4 bytes in all]"},
      {"a" + euro, 3, "a...[cut, 4 bytes in all]"},
      {"a" + euro + "b", 4, "a" + euro + "...[cut, 5 bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutText(c.in, c.max), c.want) << c.in << " " << c.max;
  // Without a limit argument kMaxOutsideText applies.
  EXPECT_EQ(CutText(std::string(1 << 20, 'x')), std::string(kMaxOutsideText, 'x') + "...[cut, 1048576 bytes in all]");
}

}  // namespace
}  // namespace lunbridge::platform
