/*
 * Checks the conversion of records to JSON text, from JSON text and to URL query strings. A record
 * lists its members once, in a static Members function that hands each key and field to a visitor,
 * and the encoder, decoder and query builder are all exercised on such records. Some tests use the
 * real request and response types, others use small local records that cover further field kinds.
 * The decoder tests compare results through the encoder, so a broken encoder can make them fail
 * too.
 */
#include "pkg/iscsi/libs/record_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pkg/iscsi/libs/zarn_api.h"
#include "pkg/platform/log.h"

namespace lunbridge::libs {
namespace {

// The template parameter S_ avoids a clash with the field S. Taking the record type as a parameter
// lets one function serve both const records being read and mutable ones being filled.
struct Inner {
  std::string S;
  int64_t I = 0;
  template <class S_, class V>
  static void Members(S_& s, V&& v) {
    v("s", s.S);
    v("i", s.I);
  }
};
// Holds each field kind the decoder cases need, including a nested record and a list of records.
// The order of the calls in Members is the order of keys in the encoded text.
struct Mixed {
  std::string Str;
  int64_t Int = 0;
  double Float = 0;
  bool Flag = false;
  uint8_t Small = 0;
  std::vector<std::string> List;
  Inner Rec;
  std::vector<Inner> Recs;
  template <class S, class V>
  static void Members(S& s, V&& v) {
    v("str", s.Str);
    v("int", s.Int);
    v("float", s.Float);
    v("flag", s.Flag);
    v("small", s.Small);
    v("list", s.List);
    v("rec", s.Rec);
    v("recs", s.Recs);
  }
};

// Defaults chosen for the query builder: a bool, a negative number and a string whose space must
// be escaped.
struct Flags {
  bool B = true;
  int64_t I = -12;
  std::string S = "a b";
  template <class S_, class V>
  static void Members(S_& s, V&& v) {
    v("b", s.B);
    v("i", s.I);
    v("s", s.S);
  }
};

TEST(EncodeJson, EveryMemberInDeclaredOrder) {
  CreateLunReq req;
  req.Name = "pvc-1";
  req.Desc = "csi_auto_<a&b>";
  req.Size = 10;
  req.Type = 2;
  req.Acl = {"10.0.0.1", ""};
  req.PolicyId = "p1";
  req.VolumeId = "v1";
  req.Cluster = 1;
  auto [text, err] = EncodeJson(req);
  ASSERT_FALSE(err);
  EXPECT_EQ(text,
            "{\"name\":\"pvc-1\",\"desc\":\"csi_auto_\\u003ca\\u0026b\\u003e\",\"size\":10,\"type\":2,"
            "\"preallocate\":0,\"acl_ip\":[\"10.0.0.1\",\"\"],\"policy_id\":\"p1\",\"vol_name\":\"v1\",\"cluster\":1}");
  // Empty lists must be written as [], not null, and default values are not left out.
  EXPECT_EQ(EncodeJson(Mixed{}).first,
            "{\"str\":\"\",\"int\":0,\"float\":0,\"flag\":false,\"small\":0,\"list\":[],\"rec\":{\"s\":\"\",\"i\":0},"
            "\"recs\":[]}");
}

// The cases sit on both sides of the switch to exponent form: 1e20 is written in full but 1e21 is
// not, and 0.000001 stays decimal while 1e-7 does not.
TEST(EncodeJson, FloatsInShortestForm) {
  const std::pair<double, std::string> cases[] = {
      {10, "10"},       {0.5, "0.5"},           {49152.5, "49152.5"}, {-3, "-3"},    {0.1, "0.1"},
      {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"},  {0.000001, "0.000001"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) {
    expandLunReq req{"l", v};
    EXPECT_EQ(EncodeJson(req).first, "{\"lun_name\":\"l\",\"expand_size\":" + want + "}") << want;
  }
  // JSON has no way to write NaN or infinity, so encoding must report an error.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    expandLunReq req{"l", bad};
    EXPECT_TRUE(EncodeJson(req).second);
  }
}

// The lone byte ff is not valid UTF-8 and is replaced by the three bytes ef bf bd, which encode
// U+FFFD; the rest of the string is kept.
TEST(EncodeJson, InvalidUtf8BecomesReplacementCharacter) {
  loginReq req{"a\xff", "x"};
  EXPECT_EQ(EncodeJson(req).first, "{\"username\":\"a\xef\xbf\xbd\",\"password\":\"x\"}");
}

TEST(DecodeJson, FillsPresentMembersAndReportsWrongTypes) {
  struct Case {
    std::string name, text;
    bool wantErr;
    Mixed want;
  };
  // Starting from non-default values makes a member that was left alone distinguishable from one
  // that was reset.
  Mixed start;
  start.Str = "keep";
  start.Int = 7;
  start.List = {"old"};
  auto with = [&](auto f) {
    Mixed m = start;
    f(m);
    return m;
  };
  // A wrong type spoils only its own member: in ["a",2,"c"] the 2 becomes an empty string and both
  // neighbours survive. Broken JSON changes nothing, even when a complete member came before the
  // break. Ranges are enforced too: 256 does not fit the uint8_t member, and 9223372036854775808
  // is one above the int64_t maximum.
  const Case cases[] = {
      {"empty object changes nothing", "{}", false, start},
      {"unknown keys ignored", "{\"other\":1,\"str\":\"new\"}", false, with([](Mixed& m) { m.Str = "new"; })},
      {"null leaves scalars, clears lists", "{\"str\":null,\"int\":null,\"list\":null}", false,
       with([](Mixed& m) { m.List.clear(); })},
      {"all kinds", "{\"int\":-5,\"float\":2,\"flag\":true,\"small\":255,\"list\":[\"a\",\"b\"],\"rec\":{\"s\":\"x\"},"
                    "\"recs\":[{\"i\":3}]}",
       false, with([](Mixed& m) {
         m.Int = -5;
         m.Float = 2;
         m.Flag = true;
         m.Small = 255;
         m.List = {"a", "b"};
         m.Rec.S = "x";
         m.Recs = {Inner{"", 3}};
       })},
      {"wrong type reported, others filled", "{\"str\":1,\"int\":9,\"rec\":\"x\",\"flag\":true}", true,
       with([](Mixed& m) {
         m.Int = 9;
         m.Flag = true;
       })},
      {"fraction into an integer", "{\"int\":1.5,\"str\":\"s\"}", true, with([](Mixed& m) { m.Str = "s"; })},
      {"integer out of range", "{\"small\":256}", true, start},
      {"int64 overflow", "{\"int\":9223372036854775808}", true, start},
      {"wrong element keeps the rest", "{\"list\":[\"a\",2,\"c\"]}", true,
       with([](Mixed& m) { m.List = {"a", "", "c"}; })},
      {"not JSON", "{\"str\":\"x\"", true, start},
      {"empty body", "", true, start},
      {"a list is no record", "[1]", true, start},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mixed m = start;
    const platform::Error err = DecodeJson(c.text, m);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << err.message();
    // Mixed has no equality operator, so both sides are compared as encoded text, which covers the
    // members listed in Members.
    EXPECT_EQ(EncodeJson(m).first, EncodeJson(c.want).first);
  }
}

// Messages give the path and types but not the value, since a reply body may hold data that must
// not reach a log. The success member is still filled despite the bad tid.
TEST(DecodeJson, ErrorNamesTheMemberNotTheBody) {
  GetLunRes res;
  const platform::Error err = DecodeJson("{\"success\":1,\"data\":{\"tid\":\"secret-ish\"}}", res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into member \"data.tid\" of type int64");
  EXPECT_EQ(res.Code, 1);
  const platform::Error syntax = DecodeJson("{\"success\":1, oops hidden}", res);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(syntax.message().find("hidden"), std::string::npos) << syntax.message();
}

TEST(BuildParameters, QueryTexts) {
  // No parameters means no question mark either, whereas empty values in the next case still send
  // their keys.
  EXPECT_EQ(BuildParameters(getPubReq{}), "");
  EXPECT_EQ(BuildParameters(getPolicyReq{}), "?policy_name=&pool_name=");
  EXPECT_EQ(BuildParameters(getPolicyReq{"gold & silver", "pool/1"}),
            "?policy_name=gold%20%26%20silver&pool_name=pool%2F1");
  // Escaping works on bytes: the two bytes c3 a9 of one character become %C3%A9. Letters, digits
  // and - . _ ~ pass unchanged, and a space becomes %20 rather than a plus sign.
  EXPECT_EQ(BuildParameters(getLunReq{"AZaz09-._~", "\xc3\xa9+=?#%"}),
            "?lun_name=AZaz09-._~&pool_id=%C3%A9%2B%3D%3F%23%25");
  EXPECT_EQ(BuildParameters(Flags{}), "?b=true&i=-12&s=a%20b");
}

// Lists and uint8 fields have no query form: the key stays with an empty value, so a cluster of 1
// is sent as "cluster=", and each such member logs one warning naming its type.
TEST(BuildParameters, OtherKindsWarnAndSendAnEmptyValue) {
  std::vector<std::string> warnings;
  const int id = logging::AddObserver([&](logging::Severity s, std::string_view line) {
    if (s == logging::Severity::kWarning) warnings.emplace_back(line);
  });
  const std::string q = BuildParameters(CreateLunReq{"n", "d", 1, 2, 0, {"x"}, "p", "v", 1});
  // Removed before the assertions, because a failing ASSERT returns at once and would leave an
  // observer that refers to the destroyed warnings vector.
  logging::RemoveObserver(id);
  EXPECT_EQ(q, "?name=n&desc=d&size=1&type=2&preallocate=0&acl_ip=&policy_id=p&vol_name=v&cluster=");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("invalidType: []string"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("invalidType: uint8"), std::string::npos) << warnings[1];
}

// Works on finished JSON text, so keys are escaped as well as values, while quotes and braces stay
// as they are.
TEST(EscapeHtmlInJson, OnlyThreeCharacters) {
  EXPECT_EQ(EscapeHtmlInJson("{\"a<b\":\"&>\"}"), "{\"a\\u003cb\":\"\\u0026\\u003e\"}");
}

}  // namespace
}  // namespace lunbridge::libs
