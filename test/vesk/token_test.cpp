/*
 * Runs getToken against the in-process simulator and checks how a session token is obtained,
 * cached, probed and renewed. A login fetches the public key, encrypts the password, asks for a
 * nonce and posts both; the token then goes into a JSON cache file under a key made of user,
 * system address and password. Later calls probe with the cached token and log in again only when
 * the reply says it expired. That file is the state shared by the calls, so tables reset it before
 * each row, and the last tests stress it with threads and a killed writer.
 */
#include "pkg/iscsi/vesk/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/iscsi/vesk/api.h"
#include "test/sim/test_certs.h"
#include "test/support/kill_writer.h"
#include "test/vesk/vesk_fixture.h"

namespace lunbridge::vesk {
namespace {

using VeskTokenTest = VeskTest;
using json = nlohmann::json;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. If stat
// fails, the expectation reports it and the zeroed struct gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Flattens requests to "METHOD path?query", without the question mark when the query is empty, so
// that a whole sequence can be compared at once.
std::vector<std::string> Calls(const std::vector<sim::RecordedRequest>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

// Built with the JSON library because a PEM text contains newlines, which have to be escaped
// inside a JSON string.
std::string PublicKeyReply(const std::string& publickey) {
  return json{{"code", 0}, {"data", {{"publickey", publickey}}}}.dump();
}

// Makes a well-formed public key that is not RSA. It passes the PEM and key parsing and so reaches
// the check of the key type.
std::string EcPublicKeyPem() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return out;
}

TEST_F(VeskTokenTest, LoginProvesTheEncryptionAndCachesTheToken) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(sim_.Tokens(), std::vector<std::string>{token});
  EXPECT_EQ(sim_.LoginPasswords(), std::vector<std::string>{password_}) << "the simulator decrypted the password";

  const auto sent = sim_.Requests();
  // The order matters: the password can be encrypted only once the key is there, and the login
  // body carries the nonce.
  EXPECT_EQ(Calls(sent), (std::vector<std::string>{"GET /open/api/v1/auth/publickey", "GET /open/api/v1/auth/rand",
                                                   "POST /open/api/v1/auth/login"}));
  for (const auto& r : sent) EXPECT_FALSE(r.HasHeader("Token")) << r.path;
  const std::string cipher = sim_.LoginCiphertexts().at(0);
  // Two hex digits per byte: 128 bytes make 256 characters.
  EXPECT_EQ(cipher.size(), 256u) << "a 1024-bit key gives 128 bytes";
  EXPECT_EQ(cipher.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The nonce is the simulator's choice, so it is taken from the body sent. Comparing the rest as
  // text also fixes the order of the fields.
  const std::string nonce = json::parse(sent[2].body).at("rand").get<std::string>();
  EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(sent[2].body, R"({"rand":")" + nonce +
                              R"(","userName":"csi","clientCompany":"Quorvel","clientProduct":"eKOL-CSI",)"
                              R"("clientVersion":"v1.0.0","clientId":10099,"auth":")" +
                              cipher + R"("})");
  EXPECT_EQ(sent[2].Header("Content-Type"), "application/json");

  // The file and its directory are made with their modes; one entry.
  EXPECT_EQ(ModeOf(CachePath()), 0600u);
  EXPECT_EQ(ModeOf(CachePath().substr(0, CachePath().rfind('/'))), 0755u);
  EXPECT_EQ(ReadCache(), json({{Key(), token}}).dump());

  // Cached: the next call probes with it and keeps it.
  sim_.ClearRequests();
  EXPECT_EQ(Login(), token);
  // The count is still 1, so the second call did not log in.
  EXPECT_EQ(sim_.Logins(), 1);
  EXPECT_FALSE(log_.Ending("get cache info of token success").empty());
  const auto probe = sim_.Requests();
  ASSERT_EQ(probe.size(), 1u);
  // The probe is an ordinary volume lookup; what counts is whether its reply reports an expired
  // token.
  EXPECT_EQ(Calls(probe)[0], std::string("GET ") + kVolumePolicyPath + "?policyName=csi-test&volumeName=csi-test");
  EXPECT_EQ(probe[0].Header("Token"), token);

  // Expired (the simulator's reply holds the text inside a longer message):
  // a fresh login, padded afresh, replaces the entry.
  sim_.ExpireTokens();
  const std::string again = Login();
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again, token);
  ASSERT_EQ(sim_.LoginCiphertexts().size(), 2u);
  EXPECT_NE(sim_.LoginCiphertexts()[0], sim_.LoginCiphertexts()[1]);
  EXPECT_EQ(ReadCache(), json({{Key(), again}}).dump());
}

TEST_F(VeskTokenTest, ExpiryIsTheTextOnly) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string name;
    sim::Fault probe;
    bool wantLogin;
  };
  // The text must stand in the message of a JSON reply with exactly this case; the HTTP status
  // does not decide. Any other failed probe keeps the cached token.
  const Case cases[] = {
      {"text inside another message, HTTP 200", sim::Fault{200, R"({"code":9,"message":"会话Token已过期!"})"}, true},
      {"rejected for another reason", sim::Fault{500, R"({"code":9,"message":"busy"})"}, false},
      {"no JSON", sim::Fault{502, "Token已过期"}, false},
      {"another case of the text", sim::Fault{200, R"({"code":9,"message":"token已过期"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored for each row, since the row that logs in replaces the entry with a new token.
    writeTmpTokenFile(Key(), token);
    sim_.SetFault("GET", kVolumePolicyPath, c.probe);
    const int before = sim_.Logins();
    const std::string got = getToken(ctx_, base_, kUser, password_);
    EXPECT_EQ(sim_.Logins() - before, c.wantLogin ? 1 : 0);
    EXPECT_EQ(got == token, !c.wantLogin);
  }
  // A storage system that cannot be reached: the cached token is returned.
  const std::string away = "http://127.0.0.1:1";
  // The address is part of the key, so the entry has to be written under the unreachable one to be
  // found.
  writeTmpTokenFile(libs::TokenCacheKey(kUser, away, password_), "tok-away");
  EXPECT_EQ(getToken(ctx_, away, kUser, password_), "tok-away");
  EXPECT_TRUE(isTimeoutToken("x Token已过期 y"));
  EXPECT_FALSE(isTimeoutToken(""));
}

TEST_F(VeskTokenTest, LoginFailuresGiveNoToken) {
  struct Case {
    std::string name;
    std::function<void(sim::VeskSim&)> arrange;
    std::string password;  // "" for the right one
    std::string wantLog;
    // Shows how far the login got. Key and encryption failures stop after the first call, before a
    // nonce is requested.
    std::vector<std::string> wantPaths;  // the calls made
  };
  const std::vector<std::string> keyOnly = {kPublicKeyPath};
  const std::vector<std::string> all = {kPublicKeyPath, kRandPath, kLoginPath};
  // The password of 118 bytes is one too many: an RSA block of a 1024-bit key has 128 bytes, and
  // even PKCS #1 v1.5 padding, which takes 11, leaves only 117.
  const Case cases[] = {
      {"public key rejected",
       [](auto& s) {
         s.SetFault("GET", kPublicKeyPath, {500, "down"});
       },
       "", "get token has error:<nil>", keyOnly},
      {"no PEM block",
       [](auto& s) {
         s.SetFault("GET", kPublicKeyPath, {200, PublicKeyReply("MIIB no pem")});
       },
       "", "decode publickey failed", keyOnly},
      {"a PEM block that is no key",
       [](auto& s) {
         s.SetFault("GET", kPublicKeyPath,
                    {200, PublicKeyReply("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n")});
       },
       "", "x509 parse publickey failed", keyOnly},
      {"not an RSA key",
       [](auto& s) {
         s.SetFault("GET", kPublicKeyPath, {200, PublicKeyReply(EcPublicKeyPem())});
       },
       "", "publickey is not an RSA key", keyOnly},
      {"password too long for the key", nullptr, std::string(118, 'x'), "encrypted password failed", keyOnly},
      {"wrong password", nullptr, "wrong", "login failed:post request has error, errno:10001", all},
      {"nonce rejected: the login goes on",
       [](auto& s) {
         s.SetFault("GET", kRandPath, {500, R"({"code":1})"});
       },
       "", "login failed:post request has error, errno:10002", all},
      {"login refused by status",
       [](auto& s) {
         s.SetFault("POST", kLoginPath, {503, "busy"});
       },
       "", "post request has error:<nil>, 503", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.ClearRequests();
    // Cleared so that the expected line can only come from this row.
    log_.Clear();
    // A cached token would lead to a probe in place of the login calls listed in wantPaths.
    std::remove(CachePath().c_str());
    if (c.arrange) c.arrange(sim_);
    EXPECT_EQ(getToken(ctx_, base_, kUser, c.password.empty() ? password_ : c.password), "");
    EXPECT_FALSE(log_.Ending(c.wantLog).empty()) << c.wantLog;
    std::vector<std::string> paths;
    for (const auto& r : sim_.Requests()) paths.push_back(r.path);
    EXPECT_EQ(paths, c.wantPaths);
    EXPECT_EQ(ReadCache(), "") << "nothing is cached";
  }
}

// A failed nonce request does not end the login. The field is still sent, as an empty string, and
// the storage system is the one to refuse.
TEST_F(VeskTokenTest, RejectedNonceIsSentEmpty) {
  sim_.SetFault("GET", kRandPath, {500, R"({"code":1})"});
  EXPECT_EQ(Login(), "");
  EXPECT_EQ(json::parse(sim_.Requests(kLoginPath).at(0).body).at("rand"), "");
}

// The key is found between other lines, and the decrypted password proves that the right block was
// used.
TEST_F(VeskTokenTest, PemBlockAfterOtherText) {
  sim_.SetFault("GET", kPublicKeyPath, {200, PublicKeyReply("key follows\n" + sim_.PublicKeyPem() + "trailer")});
  EXPECT_FALSE(Login().empty());
  EXPECT_EQ(sim_.LoginPasswords(), std::vector<std::string>{password_});
}

TEST_F(VeskTokenTest, EmptyTokenIsCachedAndCountsAsNoSession) {
  // This fault is not cleared below, yet the second login succeeds, so it must serve one answer
  // only.
  sim_.SetFault("POST", kLoginPath, {200, R"({"code":0,"data":{"token":""}})", {}, false, 1});
  EXPECT_EQ(Login(), "");
  EXPECT_EQ(ReadCache(), json({{Key(), ""}}).dump());
  // The next call logs in afresh: no probe with an empty token.
  sim_.ClearRequests();
  EXPECT_FALSE(Login().empty());
  EXPECT_TRUE(sim_.Requests(kVolumePolicyPath).empty());
}

TEST_F(VeskTokenTest, CacheFileShapes) {
  // Already quoted and escaped, ready to be spliced into the file contents below.
  const std::string key = json(Key()).dump();
  // Values of several kinds, to show that entries which are not strings survive a rewrite.
  const std::string other = R"("b":[1],"c":{"y":2},"d":"s")";
  struct Case {
    std::string name, content;
    // 1 means the first call stored a usable entry for the second; 2 means nothing could be stored
    // and both logged in.
    int wantLogins;    // over two getToken calls
    bool keepsFile;    // the file is left as it was
    bool keepsOthers;  // other entries survive
  };
  // A file that does not parse is left alone and the token is returned uncached. One that parses
  // but is no object is replaced by an object with a single entry. Within an object only this
  // key's value changes.
  const Case cases[] = {
      {"not JSON", "{oops", 2, true, false},
      {"null", "null", 1, false, false},
      {"a list", "[" + key + "]", 1, false, false},
      {"a string", "\"x\"", 1, false, false},
      {"entry is a number", "{" + key + ":5," + other + "}", 1, false, true},
      {"entry is null", "{" + key + ":null," + other + "}", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.content);
    const int before = sim_.Logins();
    const std::string first = Login();
    const std::string second = Login();
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(sim_.Logins() - before, c.wantLogins);
    if (c.keepsFile) {
      EXPECT_EQ(ReadCache(), c.content);
      EXPECT_TRUE(log_.Contains("read file failed:to json failed"));
    } else if (c.keepsOthers) {
      // Written with sorted keys.
      EXPECT_EQ(ReadCache(), json::parse("{" + key + ":" + json(second).dump() + "," + other + "}").dump());
    } else {
      EXPECT_EQ(ReadCache(), json({{Key(), second}}).dump());
    }
  }
}

// A session is reused only for the same storage system, user and password;
// another system never sees this one's token.
TEST_F(VeskTokenTest, SessionIsKeyedBySystemUserAndPassword) {
  const std::string token = Login();
  ASSERT_FALSE(token.empty());
  // Another password gives another key, so the cached session is not found and a login is tried
  // and refused. Logins() stays at 1 because it does not count refused ones.
  EXPECT_EQ(getToken(ctx_, base_, kUser, "not-the-password"), "");
  EXPECT_EQ(sim_.Logins(), 1);

  sim::VeskSim other(sim::VeskSim::Options{false, 1024});
  other.AddUser(kUser, password_);
  ASSERT_FALSE(other.Start());
  EXPECT_FALSE(getToken(ctx_, other.BaseUrl(), kUser, password_).empty());
  EXPECT_EQ(other.Logins(), 1);
  for (const auto& r : other.Requests()) EXPECT_NE(r.Header("Token"), token) << r.path;
  other.Stop();
  const auto entries = json::parse(ReadCache());
  // One entry for each system; the refused password left none.
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.at(Key()), token);
}

// Each login reads, changes and rewrites the one cache file. If two of these overlapped, the later
// write would drop the other's entry and fewer than 32 would remain.
TEST_F(VeskTokenTest, ConcurrentLoginsKeepEveryEntry) {
  constexpr int kUsers = 32;
  for (int i = 0; i < kUsers; ++i) sim_.AddUser("u" + std::to_string(i), password_ + std::to_string(i));
  // Sized before the threads start: each thread writes only its own element, so no lock is needed,
  // and the results are read after the joins.
  std::vector<std::string> tokens(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back(
        [&, i] { tokens[i] = getToken(ctx_, base_, "u" + std::to_string(i), password_ + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  const auto entries = json::parse(ReadCache());
  ASSERT_EQ(entries.size(), static_cast<size_t>(kUsers));
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_FALSE(tokens[i].empty()) << i;
    EXPECT_EQ(entries.at(libs::TokenCacheKey("u" + std::to_string(i), base_, password_ + std::to_string(i))),
              tokens[i]);
  }
}

// Calls of one user that need a session at the same time log in once and
// share it: with no cache file, and again once the cached session expired.
TEST_F(VeskTokenTest, ConcurrentCallsOfOneUserLogInOnce) {
  constexpr int kCalls = 32;
  // Starts all calls together and returns their tokens in call order once every thread has
  // finished.
  auto burst = [&] {
    std::vector<std::string> tokens(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { tokens[i] = Login(); });
    for (auto& t : threads) t.join();
    return tokens;
  };
  const auto cold = burst();
  EXPECT_EQ(sim_.Logins(), 1);
  ASSERT_FALSE(cold[0].empty());
  for (const auto& t : cold) EXPECT_EQ(t, cold[0]);

  // The cache still holds the old token, so callers may all find it expired. If each renewed it
  // alone, the count would reach 33 instead of 2.
  sim_.ExpireTokens();
  const auto renewed = burst();
  EXPECT_EQ(sim_.Logins(), 2);
  ASSERT_FALSE(renewed[0].empty());
  EXPECT_NE(renewed[0], cold[0]);
  for (const auto& t : renewed) EXPECT_EQ(t, renewed[0]);
}

// A writer killed with SIGKILL at random moments never leaves a torn file:
// it always parses and holds the last completed round or the one after it,
// with every other entry kept.
TEST(VeskTokenCacheCrash, KilledWriterLeavesOldOrNewContent) {
  const std::string dir = sim::MakeTempDir("vesk-token-crash-");
  // The setter returns the directory used before. It is put back at the end because the setting
  // holds for the whole process and other tests rely on it.
  const std::string saved = SetTokenCacheDirForTest(dir);
  auto content = [&] {
    std::ifstream f(dir + "/qv-sdk.json");
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
  };
  // Ballast, so that each rewrite takes a while.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(writeTmpTokenFile("user" + std::to_string(i), std::string(100, 'a' + i % 26)));
  // Taken before the writer first runs, so it has no "crash" entry.
  const json ballast = json::parse(content());
  // The callback gets the last round whose number the writer printed, and it prints only after the
  // write has returned.
  testing::KillWriterRepeatedly(TOKEN_CACHE_WRITER, dir, 40, [&](long last) {
    // With exceptions off, a torn file gives a discarded value, which the next line reports as a
    // test failure.
    const json parsed = json::parse(content(), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "torn file";
    const std::string crash = parsed.value("crash", "");
    // With 7 printed last, the file holds "tok-7", or "tok-8" if the kill fell after the next
    // write took effect but before its number came out.
    EXPECT_TRUE(crash == "tok-" + std::to_string(last) || crash == "tok-" + std::to_string(last + 1))
        << crash << " after round " << last;
    // With the writer's own key removed, what remains must equal the 300 entries written at the
    // start.
    json rest = parsed;
    rest.erase("crash");
    EXPECT_EQ(rest, ballast) << "other entries are kept";
  });
  SetTokenCacheDirForTest(saved);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace lunbridge::vesk
