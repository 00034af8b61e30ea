/*
 * Turns JSON access lists into the one-line text form and checks text and error together. A case's
 * input goes through handleAclInfo, which writes the four members of an entry as key=value pairs
 * joined by commas and puts one blank between entries. Input that cannot be used gives an empty
 * text and an error naming the entry by its index from 0. The cases share no state beyond the
 * credential strings built at the top.
 */
#include "pkg/iscsi/vesk/acl.h"

#include <gtest/gtest.h>

#include "test/support/secrets_seen.h"

namespace lunbridge::vesk {
namespace {

TEST(HandleAclInfo, TextOrFault) {
  struct Case {
    std::string name, acl, text, err;
  };
  // CHAP credentials: no log line of the run may carry them.
  const std::string u = testing::Secret("chap-acl-u-9z"), p = testing::Secret("chap-acl-p-9z");
  const std::string v = testing::Secret("chap-acl-v-9z"), q = testing::Secret("chap-acl-q-9z");
  const std::string one =
      R"({"acl_ip":"10.0.0.1","acl_iqn":"iqn.a","chap_user":")" + u + R"(","password":")" + p + R"("})";
  // "null" and "[]" both mean an empty list without error, while an empty string is an error. A
  // bad element spoils the whole list: the good entry ahead of the 5 is not returned, and the
  // message names entry 1.
  const Case cases[] = {
      {"one entry", "[" + one + "]", "acl_ip=10.0.0.1,acl_iqn=iqn.a,chap_user=" + u + ",password=" + p, ""},
      {"blanks go, tabs stay, one blank between items, other members ignored",
       R"([{"acl_ip":"10.0.0.1 ","acl_iqn":" iqn.a","chap_user":")" + u + R"( 1","password":")" + p + R"(\tq","x":1},)"
       R"({"acl_ip":"10.0.0.2","acl_iqn":"iqn.b","chap_user":")" + v + R"(","password":"  "}])",
       "acl_ip=10.0.0.1,acl_iqn=iqn.a,chap_user=" + u + "1,password=" + p +
           "\tq acl_ip=10.0.0.2,acl_iqn=iqn.b,chap_user=" + v + ",password=",
       ""},
      {"empty array", "[]", "", ""},
      {"null", "null", "", ""},
      {"absent or empty", "", "", "handle acl failed:unexpected end of JSON input"},
      {"no JSON", "[{", "", "handle acl failed:invalid JSON at byte 3"},
      {"an object", one, "", "handle acl failed:json: cannot unmarshal object into the access list"},
      {"an element that is no object", "[" + one + ",5]", "",
       "handle acl failed:json: cannot unmarshal number into access entry 1"},
      {"a null element", "[null]", "", "handle acl failed:access entry 0 is null"},
      {"no password", R"([{"acl_ip":"a","acl_iqn":"b","chap_user":")" + v + R"("}])", "",
       "handle acl failed:access entry 0 has no \"password\""},
      {"a numeric acl_ip", R"([{"acl_ip":1,"acl_iqn":"b","chap_user":")" + v + R"(","password":")" + q + R"("}])", "",
       "handle acl failed:access entry 0: \"acl_ip\" is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = handleAclInfo(c.acl);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(err.message(), c.err);
  }
}

}  // namespace
}  // namespace lunbridge::vesk
