#include "pkg/platform/format.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace lunbridge::platform {
namespace {

struct Inner {
  std::string Name;
};
struct Outer {
  std::string Name;
  int Count;
  const Inner* Ref;
};
Value ToValue(const Outer& o) {
  return RecordValue("pkg.Outer").Field("Name", o.Name).Field("Count", o.Count).Field("Ref", RefValue(o.Ref, "*pkg.Inner"));
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"a", "b", "c"};
  const std::map<std::string, std::string> m{{"k2", "v2"}, {"k1", "v1"}};
  const Case cases[] = {
      {Sprintf("Driver: %v version: %v", std::string("x"), "1.0.0"), "Driver: x version: 1.0.0"},
      {Sprintf("%d and %s", 42, "s"), "42 and s"},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v", m), "map[k1:v1 k2:v2]"},
      {Sprintf("%v", std::unordered_map<std::string, std::string>{{"k2", "v2"}, {"k1", "v1"}}), "map[k1:v1 k2:v2]"},
      {Sprintf("%#v", list), R"([]string{"a", "b", "c"})"},
      {Sprintf("%#v", std::vector<std::string>{}), "[]string{}"},
      {Sprintf("%#v", m), R"(map[string]string{"k1":"v1", "k2":"v2"})"},
      {Sprintf("%q", std::string("a\"b\n\t\\")), "\"a\\\"b\\n\\t\\\\\""},
      {Sprintf("%q", std::string("\xff" "ok")), "\"\\xffok\""},
      {Sprintf("%q", std::string("\x01")), "\"\\x01\""},
      {Sprintf("%q", std::string("\u200b")), "\"\\u200b\""},
      {Sprintf("%q", std::string("é")), "\"é\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", Error("boom")), "boom"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 10.0), "10"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, Records) {
  const Inner in{"secret-inside"};
  const Outer o{"n", 3, &in};
  const std::string plus = Sprintf("%+v", o);
  EXPECT_EQ(plus.rfind("{Name:n Count:3 Ref:0x", 0), 0u) << plus;
  EXPECT_EQ(plus.find("secret-inside"), std::string::npos);
  const std::string hash = Sprintf("%#v", o);
  EXPECT_EQ(hash.rfind("pkg.Outer{Name:\"n\", Count:3, Ref:(*pkg.Inner)(0x", 0), 0u) << hash;
  const Outer nil{"n", 0, nullptr};
  EXPECT_EQ(Sprintf("%+v", nil), "{Name:n Count:0 Ref:<nil>}");
}

TEST(Error, Errno) {
  const Error e = Error::FromErrno("open", "/x", ENOENT);
  EXPECT_EQ(e.message(), "open /x: no such file or directory");
  EXPECT_EQ(e.kind(), Error::Kind::kErrno);
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_TRUE(static_cast<bool>(e));
  EXPECT_FALSE(static_cast<bool>(Error()));
}

}  // namespace
}  // namespace lunbridge::platform
