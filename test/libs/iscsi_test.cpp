/*
 * Checks that the session and discovery CHAP parsers turn a secret map into the same credentials
 * but differ in what they accept, and that a printed disk shows its address fields without its
 * credentials. The parser cases sit in one table that feeds each map to both functions, so a
 * difference between them shows up within a single row. The print test fills a disk and searches
 * the formatted text.
 */
#include "pkg/iscsi/libs/iscsi.h"

#include <gtest/gtest.h>

#include "test/support/secrets_seen.h"

namespace lunbridge::libs {
namespace {

using tools::Secrets;

// CHAP credentials: no log line of the run may carry them.
const std::string kUser = testing::Secret("chap-parse-user-2m");
const std::string kPass = testing::Secret("chap-parse-pass-2m");

// Builds the expected parser result. The type is set even for empty values, so Chap("", "") stands
// for credentials that were found but blank, while {} in the table stands for no credentials
// returned.
Secrets Chap(std::string user, std::string password) {
  Secrets s;
  s.SecretsType = "chap";
  s.UserName = std::move(user);
  s.Password = std::move(password);
  return s;
}

// The two CHAP parsers on the same inputs: session CHAP needs both values,
// discovery CHAP only both keys.
TEST(ChapSecrets, Parsers) {
  struct Case {
    const char* name;
    SecretMap secrets;
    bool chap;
    Secrets session;
    std::string session_err;
    Secrets discovery;
    std::string discovery_err;
  };
  // The extra driver key shows that entries unrelated to CHAP do not disturb the result.
  const SecretMap both = {{"chapusername", kUser}, {"chappassword", kPass}, {"driver", "zarn"}};
  const Case cases[] = {
      {"both keys", both, true, Chap(kUser, kPass), "", Chap(kUser, kPass), ""},
      {"chap off", both, false, {}, "", {}, ""},
      {"no entries", {}, true, {}, "", {}, ""},
      {"password missing", {{"chapusername", kUser}}, true, {}, "node.session.auth.password not found in Secret", {},
       "node.sendtargets.auth.password not found in Secret"},
      {"user missing", {{"chappassword", kPass}}, true, {}, "node.session.auth.username not found in Secret", {},
       "node.sendtargets.auth.username not found in Secret"},
      {"user empty", {{"chapusername", ""}, {"chappassword", kPass}}, true, {},
       "node.session.auth.username not found in Secret", Chap("", kPass), ""},
      {"password empty", {{"chapusername", kUser}, {"chappassword", ""}}, true, {},
       "node.session.auth.password not found in Secret", Chap(kUser, ""), ""},
      {"both empty", {{"chapusername", ""}, {"chappassword", ""}}, true, {},
       "node.session.auth.username not found in Secret", Chap("", ""), ""},
      {"other keys only", {{"driver", "zarn"}}, true, {}, "node.session.auth.username not found in Secret", {},
       "node.sendtargets.auth.username not found in Secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [session, serr] = ParseSessionSecret(c.secrets, c.chap);
    EXPECT_EQ(session, c.session);
    EXPECT_EQ(serr.message(), c.session_err);
    // The error must be set exactly when a message is expected; comparing messages alone would let
    // through an error with an empty text.
    EXPECT_EQ(static_cast<bool>(serr), !c.session_err.empty());
    const auto [discovery, derr] = ParseDiscoverySecret(c.secrets, c.chap);
    EXPECT_EQ(discovery, c.discovery);
    EXPECT_EQ(derr.message(), c.discovery_err);
    EXPECT_EQ(static_cast<bool>(derr), !c.discovery_err.empty());
  }
}

TEST(IscsiDisk, PrintsNoCredentials) {
  IscsiDisk d;
  d.Portals = {"10.0.0.1:3260", "10.0.0.2:3260"};
  d.Iqn = "iqn.2001-04.com.example:vol-1";
  d.Lun = 3;
  d.Secret = {{"restfulpassword", testing::Secret("rest-secret")}, {"chappassword", testing::Secret("chap-secret")}};
  // The same plain texts sit in the raw map and in both parsed structs, so one search per text
  // covers each place it could be printed from.
  d.SessionSecret = Chap(testing::Secret("chap-user"), "chap-secret");
  d.DiscoverySecret = Chap("chap-user", "chap-secret");
  d.VolName = "vol-1";
  const std::string text = platform::Sprintf("%+v", d);
  // A search backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(text.rfind("{Portals:[10.0.0.1:3260 10.0.0.2:3260] Iqn:iqn.2001-04.com.example:vol-1 Lun:3 ", 0), 0u)
      << text;
  EXPECT_NE(text.find(" VolName:vol-1}"), std::string::npos) << text;
  for (const char* secret : {"rest-secret", "chap-secret", "chap-user"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The %#v form is checked as well, because hiding the values from %+v alone would still let
    // them out here.
    EXPECT_EQ(platform::Sprintf("%#v", d).find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace lunbridge::libs
