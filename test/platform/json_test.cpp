/*
 * Feeds ParseJson generated and literal texts and compares the exact error message, with an empty
 * message standing for success.
 */
#include "pkg/platform/json.h"

#include <gtest/gtest.h>

#include <string>

namespace lunbridge::platform {
namespace {

// Arrays(2) gives [[]], so the depth equals the argument.
std::string Arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Objects(2) gives {"a":{"a":1}}; the innermost 1 is a scalar, and the case at the bound expects
// it not to count as a further level.
std::string Objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  return s + std::string(depth, '}');
}

TEST(ParseJson, DepthBoundAndErrors) {
  struct Case {
    std::string name, text, wantErr;  // wantErr empty: parses
  };
  // The inputs follow kMaxJsonDepth but this text spells out 256, so a changed bound has to be
  // matched here.
  const std::string tooDeep = "invalid JSON: nested deeper than 256 levels";
  // In the syntax case the byte is counted from 1: the brace is 1, the quoted key 2 to 13, the
  // space 14 and the unexpected digit 15.
  const Case cases[] = {
      {"arrays at the bound", Arrays(kMaxJsonDepth), ""},
      {"objects at the bound", Objects(kMaxJsonDepth), ""},
      {"arrays past the bound", Arrays(kMaxJsonDepth + 1), tooDeep},
      {"objects past the bound", Objects(kMaxJsonDepth + 1), tooDeep},
      {"mixed, far past the bound", "{\"x\":" + Arrays(100000) + "}", tooDeep},
      {"brackets inside a string do not count", "[\"" + Arrays(1000) + "\"]", ""},
      {"blank", " \n", "unexpected end of JSON input"},
      {"syntax", "{\"secret-ish\" 1}", "invalid JSON at byte 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [doc, err] = ParseJson(c.text);
    EXPECT_EQ(err.message(), c.wantErr);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(doc.is_null());
    }
  }
  // nlohmann::json keeps object keys sorted, so b before a in the input comes out as a before b.
  auto [plain, err] = ParseJson<nlohmann::json>(R"({"b":1,"a":[2]})");
  ASSERT_FALSE(err);
  EXPECT_EQ(plain.dump(), R"({"a":[2],"b":1})");
}

}  // namespace
}  // namespace lunbridge::platform
