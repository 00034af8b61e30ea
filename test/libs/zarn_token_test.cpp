/*
 * Checks the login to the storage system and the cache file that keeps its sessions. getToken
 * looks up the entry for URL, user and password, probes it with an empty pool query and returns it
 * unless the probe shows a 401. Otherwise it takes the RSA modulus from /login, posts the
 * encrypted password to /token, builds the token from the Set-Cookie values and writes it to the
 * cache. The simulator tests compare the login count with the text of the file, while others call
 * the cookie, key and path helpers directly. The last test kills a separate writer process to show
 * that the file is replaced as a whole.
 */
#include "pkg/iscsi/libs/zarn_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "test/libs/zarn_fixture.h"
#include "test/sim/test_certs.h"
#include "test/support/kill_writer.h"

namespace lunbridge::libs {
namespace {

// getToken probes a cached session on this same path, so a fault set here hits the probe, and the
// requests recorded here include the probes.
constexpr const char* kPoolPath = "/api/pools/kt_get_pool_and_policy_id";

using ZarnTokenTest = ZarnTest;

// Takes the directory as an argument because the crash test works outside the fixture, in a
// directory of its own. A file that cannot be opened gives "".
std::string ReadCacheAt(const std::string& dir) {
  std::ifstream f(dir + "/qv-sdk.json");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The mask keeps the set-id and sticky bits too, so a stray special bit also fails the comparison.
// If stat fails, the zeroed struct gives mode 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(ZarnTokenTest, LoginProvesTheEncryptionAndCachesTheToken) {
  const Token token = Login();
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].rfind(kCookiePrefix, 0), 0u);
  EXPECT_EQ(token[0].back(), ' ') << "a one-value Cookie text ends in a blank";
  // The simulator records the password it decrypted, so equality with the clear text proves that
  // padding, modulus and hex form all fit.
  EXPECT_EQ(sim_.LoginPasswords(), std::vector<std::string>{password_});

  // The login sent the ciphertext as lower-case hex of the key's size, and
  // no session headers.
  const auto logins = sim_.Requests("/token");
  ASSERT_EQ(logins.size(), 1u);
  const std::string cipher = sim_.LoginCiphertexts().at(0);
  // The fixture's key has 1024 bits, which is 128 bytes or 256 hex digits; a shorter text would
  // mean that leading zeros were dropped.
  EXPECT_EQ(cipher.size(), 256u);
  EXPECT_EQ(cipher.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(logins[0].body, R"({"username":"admin","password":")" + cipher + R"("})");
  EXPECT_EQ(logins[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(logins[0].HasHeader("Cookie"));
  EXPECT_FALSE(sim_.Requests("/login")[0].HasHeader("Cookie"));

  // Cached: the next call probes and reuses it.
  EXPECT_EQ(Login(), token);
  // Still one login after two calls, so the second token came from the file.
  EXPECT_EQ(sim_.Logins(), 1);
  EXPECT_FALSE(log_.Ending("getToken: get cache info of token success").empty());
  GetPolicyRes res;
  EXPECT_FALSE(httpGet(ctx_, base_ + kPoolPath, token, getPolicyReq{"", kPool}, res));
  EXPECT_EQ(res.Code, 1);

  // The directory and the file are made with their modes; the file holds one entry.
  const std::string dir = CachePath().substr(0, CachePath().rfind('/'));
  EXPECT_EQ(ModeOf(dir), 0755u);
  // The file holds live session cookies, so only its owner may read it, although the directory is
  // open to others.
  EXPECT_EQ(ModeOf(CachePath()), 0600u);
  // nlohmann turns a list of string and value pairs into an object, so this is
  // {"<key>":["<cookie>"]} without blanks.
  EXPECT_EQ(ReadCache(), nlohmann::json({{Key(), token}}).dump());

  // A second login pads afresh: another ciphertext for the same password.
  sim_.ExpireTokens();
  // The cached entry is still in the file here, but its session has expired, so the probe is
  // refused and a new login follows.
  const Token again = Login();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again, token);
  ASSERT_EQ(sim_.LoginCiphertexts().size(), 2u);
  EXPECT_NE(sim_.LoginCiphertexts()[0], sim_.LoginCiphertexts()[1]);
  EXPECT_EQ(sim_.LoginPasswords(), (std::vector<std::string>{password_, password_}));
  EXPECT_EQ(ReadCache(), nlohmann::json({{Key(), again}}).dump()) << "the entry is replaced";
}

TEST_F(ZarnTokenTest, TwoValueLoginSendsCookieAndCsrfToken) {
  // Must come before the login, since it decides how many cookies the reply sets.
  sim_.SetCookieValues(2);
  const Token token = Login();
  ASSERT_EQ(token.size(), 2u);
  GetPolicyRes res;
  EXPECT_FALSE(httpGet(ctx_, base_ + kPoolPath, token, getPolicyReq{"", kPool}, res));
  EXPECT_EQ(res.Code, 1) << "the simulator checks the session cookie and X-Csrf-Token";
  const auto sent = sim_.Requests(kPoolPath).back();
  // token[1] is the bare CSRF value, while token[0] is the complete Cookie text, which contains
  // both cookies.
  EXPECT_EQ(sent.Header("X-Csrf-Token"), token[1]);
  EXPECT_EQ(sent.Header("Cookie"), token[0]);
}

TEST(GetCookie, BothShapes) {
  const std::string p = kCookiePrefix;
  struct Case {
    std::vector<std::string> in;
    Token want;
  };
  // The first cookie keeps its ";" if it has one and is followed by a blank; the second is cut
  // before its ";". The CSRF value is what stands between the first and second "=" of that cut
  // text: "t=a=b;c" gives the cookie "t=a=b" and the value "a". In "novalue; x=1" the "=" comes
  // only after the ";", so there is no value and the whole result is empty. No cookie or three
  // cookies also give an empty token.
  const Case cases[] = {
      {{"SID=abc; Path=/; HttpOnly"}, {p + "SID=abc; "}},
      {{"SID=abc"}, {p + "SID=abc "}},
      {{"SID=abc; Path=/", "csrftoken=xyz; Path=/"}, {p + "SID=abc; csrftoken=xyz", "xyz"}},
      {{"SID=abc", "csrftoken=xyz"}, {p + "SID=abc csrftoken=xyz", "xyz"}},
      {{"SID=abc;", "t=a=b;c"}, {p + "SID=abc; t=a=b", "a"}},
      {{"SID=abc", "novalue; x=1"}, {}},
      {{"SID=abc", ""}, {}},
      {{}, {}},
      {{"a=1", "b=2", "c=3"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(getCookie(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST_F(ZarnTokenTest, LoginFailuresGiveNoToken) {
  struct Case {
    std::string name;
    // May be null, for the rows where the password alone causes the failure.
    std::function<void(sim::ZarnSim&)> arrange;
    std::string password;  // "" for the right one
    std::string wantLog;
  };
  // The 128 bytes of the modulus less 11 bytes of PKCS #1 v1.5 padding leave 117, so 118 is the
  // shortest password that fails.
  const std::string tooLong(118, 'x');  // a 1024-bit key takes at most 117 bytes
  // The log text tells at which step each row stops. One white-space character of any kind may
  // stand on either side of "=", so the row with a tab and a newline gets past the match and fails
  // only when "12G4" is read as hex. An empty modulus matches as well and is refused after that.
  const Case cases[] = {
      {"no modulus", [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{0, "<html>none</html>"}); }, "",
       "Do not match rsa rsa"},
      {"two blanks before =",
       [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{0, "window.RSAModulus  = 'AB'"}); }, "",
       "Do not match rsa rsa"},
      {"blank inside the modulus",
       [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{0, "window.RSAModulus = 'AB CD'"}); }, "",
       "Do not match rsa rsa"},
      {"empty modulus", [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{0, "window.RSAModulus = ''"}); },
       "", "getToken: get token has error:, res.Code is 0"},
      {"modulus not hex",
       [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{0, "x\twindow.RSAModulus\t=\n'12G4'"}); }, "",
       "getToken: SetString rsakey failed, false"},
      {"login page 500", [](sim::ZarnSim& s) { s.SetFault("GET", "/login", sim::Fault{500}); }, "",
       "getToken: get token has error:, res.Code is -2"},
      {"password too long", nullptr, tooLong, "getToken: Encrypt failed, crypto/rsa: message too long for RSA key size"},
      {"wrong password", nullptr, "wrong", "getToken: get token failed, token counts: 0, login status: 0"},
      {"login 500", [](sim::ZarnSim& s) { s.SetFault("POST", "/token", sim::Fault{500}); }, "",
       "getLoginToken: post request has errno, StatusCode is 500"},
      {"login reply no JSON", [](sim::ZarnSim& s) { s.SetFault("POST", "/token", sim::Fault{0, "<html>"}); }, "",
       "httpPost: Unmarshal error:invalid JSON at byte"},
      {"three cookies", [](sim::ZarnSim& s) { s.SetCookieValues(3); }, "",
       "getToken: get token failed, token counts: 3, login status: 1"},
      {"no Set-Cookie", [](sim::ZarnSim& s) { s.SetLoginCookies({}); }, "",
       "getLoginToken: res.Header has no Set-Cookie. res.Header is :map["},
      {"second cookie without =", [](sim::ZarnSim& s) { s.SetLoginCookies({"SID=zz9; Path=/", "nocsrf; Path=/"}); }, "",
       "getToken: build cookie failed, cookie counts: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and the cookie count outlive a row, so both are reset before the row arranges its
    // own.
    sim_.ClearFaults();
    sim_.SetCookieValues(1);
    if (c.arrange) c.arrange(sim_);
    // Several rows expect the same text; without this, a line left by an earlier row could satisfy
    // a later one.
    log_.Clear();
    EXPECT_TRUE(getToken(ctx_, base_, kUser, c.password.empty() ? password_ : c.password).empty());
    EXPECT_TRUE(log_.Contains(c.wantLog)) << c.wantLog;
    // The rows depend on this too: a cached session would let a later row with the right password
    // succeed without reaching its fault.
    EXPECT_EQ(ReadCache(), "") << "nothing is cached";
  }
}

TEST_F(ZarnTokenTest, ModulusIsTheFirstMatchOnThePage) {
  sim_.SetFault("GET", "/login",
                sim::Fault{0, "window.RSAModulus  = 'AB' window.RSAModulus = '" + sim_.ModulusHex() +
                                  "' window.RSAModulus = 'CD'"});
  EXPECT_EQ(Login().size(), 1u);
}

TEST_F(ZarnTokenTest, CacheFileShapes) {
  // Written compact and with sorted keys, the way the cache is dumped, so that untouched entries
  // come back byte for byte. The tested key begins with "admin#" and sorts before "b", which the
  // comparison below relies on.
  const std::string other = R"("b":[1,"x"],"c":{"y":2,"z":1},"d":"s")";
  const std::string key = nlohmann::json(Key()).dump();
  struct Case {
    std::string name, content;
    int wantLogins;       // over two getToken calls
    bool keepsFile;       // the file is left as it was
    bool keepsOthers;     // other users' entries survive
  };
  // A file that does not parse is left alone, so nothing is cached and both calls log in. A
  // document that parses but is no object is replaced whole. In an object only the bad entry of
  // this key is replaced, and the second call then finds the new one.
  const Case cases[] = {
      {"not JSON", "{oops", 2, true, false},
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), 2, true, false},
      {"a list", "[" + key + "]", 1, false, false},
      {"entry is a number", "{" + key + ":5," + other + "}", 1, false, true},
      {"entry holds a number", "{" + key + ":[\"x\",1]," + other + "}", 1, false, true},
      {"entry is an empty list", "{" + key + ":[]," + other + "}", 1, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteCache(c.content);
    // The simulator's count runs on over the rows, so each row compares with its own start.
    const int before = sim_.Logins();
    const Token first = Login();
    const Token second = Login();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(sim_.Logins() - before, c.wantLogins);
    if (c.keepsFile) {
      EXPECT_EQ(ReadCache(), c.content);
      EXPECT_TRUE(log_.Contains("getTokenToFile: read file failed:to json failed"));
      EXPECT_TRUE(log_.Contains("read file failed:to json failed"));
    } else if (c.keepsOthers) {
      EXPECT_EQ(ReadCache(), "{" + key + ":" + nlohmann::json(second).dump() + "," + other + "}");
    } else {
      EXPECT_EQ(ReadCache(), nlohmann::json({{Key(), second}}).dump());
    }
  }
}

// Anything but a regular file at the cache path is unreadable: the call logs
// in afresh and the path is left as it is. A FIFO held every call (and the
// cache lock) for ever, waiting for a writer.
TEST_F(ZarnTokenTest, CacheThatIsNoRegularFile) {
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;
    std::string wantLog;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, ": not a regular file"},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }, ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    ASSERT_EQ(c.make(CachePath()), 0);
    const int before = sim_.Logins();
    // Run on another thread, so that a call blocked on the path becomes a test failure instead of
    // a hang.
    auto first = std::async(std::launch::async, [&] { return Login(); });
    // The future's destructor waits for its thread, so leaving the test while the call is blocked
    // would hang here as well. Opening the FIFO for writing releases a reader stuck in open, and
    // the close gives it end of file. O_NONBLOCK keeps this thread from blocking when no reader is
    // there.
    if (first.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let every reader stuck on the FIFO go on, so that the test ends.
      while (first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        ::close(::open(CachePath().c_str(), O_WRONLY | O_NONBLOCK));
      }
      FAIL() << "the call waited on the cache path";
    }
    EXPECT_EQ(first.get().size(), 1u);
    EXPECT_EQ(Login().size(), 1u);
    // Two calls and two logins: the second call found no entry, because the first could not write
    // one.
    EXPECT_EQ(sim_.Logins() - before, 2) << "nothing could be cached";
    EXPECT_TRUE(log_.Contains("failed to read file:read " + CachePath() + c.wantLog));
    struct stat st {};
    // lstat does not follow a link, so a path replaced by a symbolic link to a regular file is not
    // mistaken for one.
    ASSERT_EQ(::lstat(CachePath().c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "the path is left as it is";
    ::remove(CachePath().c_str());
  }
}

// A session is reused only for the same storage system, user and password:
// a wrong password gets no session, another system never sees this one's
// cookie, and an entry keyed by the user name alone (the older form) is
// neither used nor removed.
TEST_F(ZarnTokenTest, SessionIsKeyedBySystemUserAndPassword) {
  const Token token = Login();
  ASSERT_EQ(token.size(), 1u);

  EXPECT_TRUE(getToken(ctx_, base_, kUser, "not-the-password").empty());
  // The count covers accepted logins only. It stays at 1 because the wrong password was refused,
  // and the result above is empty because the cached session was not handed out.
  EXPECT_EQ(sim_.Logins(), 1);

  // Same user and password, so only the URL tells the two systems apart.
  sim::ZarnSim other(sim::ZarnSim::Options{false, 1024});
  other.AddUser(kUser, password_);
  ASSERT_FALSE(other.Start());
  const Token there = getToken(ctx_, other.BaseUrl(), kUser, password_);
  EXPECT_EQ(there.size(), 1u);
  EXPECT_EQ(other.Logins(), 1);
  // Covers each request the second system saw, the login page included.
  for (const auto& r : other.Requests()) EXPECT_FALSE(r.HasHeader("Cookie")) << r.method << " " << r.path;
  other.Stop();
  const auto all = nlohmann::json::parse(ReadCache());
  EXPECT_EQ(all.size(), 2u);
  // The second system's entry was added beside the first one, whose token is unchanged.
  EXPECT_EQ(all.at(Key()).get<Token>(), token);

  // The token in this entry is still valid, so using it would keep the login count at 1; the count
  // of 2 below proves that it was passed over.
  const std::string old = nlohmann::json({{kUser, token}}).dump();
  WriteCache(old);
  const Token fresh = Login();
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_EQ(sim_.Logins(), 2) << "the older entry is not used";
  EXPECT_EQ(ReadCache(), nlohmann::json({{kUser, token}, {Key(), fresh}}).dump()) << "and not removed";
}

TEST(TokenCacheKey, UserThenDigestOfUrlAndPassword) {
  const std::string key = TokenCacheKey("admin", "https://a", "pw");
  EXPECT_EQ(key.rfind("admin#", 0), 0u);
  // "admin#" is 6 characters, and 64 hex digits make a digest of 256 bits.
  EXPECT_EQ(key.size(), 6u + 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(key.find("pw", 6), std::string::npos);
  // Each part changes the key, also when the same bytes move from the URL
  // into the password.
  EXPECT_NE(key, TokenCacheKey("admin", "https://b", "pw"));
  EXPECT_NE(key, TokenCacheKey("admin", "https://a", "pW"));
  EXPECT_NE(key, TokenCacheKey("admin2", "https://a", "pw"));
  EXPECT_NE(TokenCacheKey("u", "https://ap", "w"), TokenCacheKey("u", "https://a", "pw"));
  // The key must be the same on each call; with a random part a stored entry could not be found
  // again.
  EXPECT_EQ(key, TokenCacheKey("admin", "https://a", "pw"));
}

TEST_F(ZarnTokenTest, CompactSortedEscaped) {
  ASSERT_TRUE(writeTmpTokenFile("b", {"1"}));
  ASSERT_TRUE(writeTmpTokenFile("<a&>", {"2", "3"}));
  // An empty token is stored as [] and is still an entry: reading it back gives an empty Token,
  // while an unknown user gives nullopt.
  ASSERT_TRUE(writeTmpTokenFile("B", {}));
  // Sorted by the raw keys' bytes: "<" before "B" before "b".
  EXPECT_EQ(ReadCache(), R"({"\u003ca\u0026\u003e":["2","3"],"B":[],"b":["1"]})");
  EXPECT_EQ(getTokenToFile("<a&>"), (Token{"2", "3"}));
  EXPECT_EQ(getTokenToFile("B"), Token{});
  EXPECT_EQ(getTokenToFile("nobody"), std::nullopt);
}

TEST_F(ZarnTokenTest, ExpiryProbe) {
  const Token token = Login();
  ASSERT_EQ(token.size(), 1u);
  struct Case {
    std::string name;
    sim::Fault probe;
    bool stopped;
    bool wantRelogin;
  };
  // Only a Code of 401 counts as expired. The body "gone" is no JSON, so the status decides and a
  // login follows; success 0 under the same status gives -2 and the token is kept. With no reply
  // at all nothing speaks against the token, so it is returned unprobed.
  const Case cases[] = {
      {"401 without JSON", sim::Fault{401, "gone"}, false, true},
      {"401 with success 0 is no expiry", sim::Fault{401, R"({"success":0})"}, false, false},
      {"storage unreachable: the cached token is returned", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = c.stopped ? "http://127.0.0.1:1" : base_;
    // The URL is part of the key, so the row with the unreachable address needs an entry of its
    // own; under base_ it would not be found.
    const std::string key = TokenCacheKey(kUser, base, password_);
    writeTmpTokenFile(key, token);
    sim_.SetFault("GET", kPoolPath, c.probe);
    const int before = sim_.Logins();
    const Token got = getToken(ctx_, base, kUser, password_);
    EXPECT_EQ(sim_.Logins() - before, c.wantRelogin ? 1 : 0);
    if (c.wantRelogin) {
      EXPECT_NE(got, token);
      // The new token has replaced the planted one under the same key.
      EXPECT_EQ(getTokenToFile(key), got);
    } else {
      EXPECT_EQ(got, token);
    }
    const auto probe = sim_.Requests(kPoolPath);
    // In the unreachable row the probe goes to another address, so the simulator has no request of
    // that row to show.
    if (!c.stopped) {
      EXPECT_EQ(probe.back().query, "policy_name=&pool_name=");
    }
  }
}

TEST_F(ZarnTokenTest, ConcurrentLoginsKeepEveryEntry) {
  constexpr int kUsers = 32;
  // The users are registered before any thread starts, each with a password of its own.
  for (int i = 0; i < kUsers; ++i) sim_.AddUser("u" + std::to_string(i), password_ + std::to_string(i));
  // Sized in advance, so that each thread writes only its own element and the vector needs no
  // lock.
  std::vector<Token> tokens(kUsers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] { tokens[i] = getToken(ctx_, base_, "u" + std::to_string(i), password_ + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  const auto all = nlohmann::json::parse(ReadCache());
  // Adding an entry means reading the file, changing it and writing it back. If two threads did
  // this at once, the later write would drop the other's entry and fewer than 32 would remain.
  ASSERT_EQ(all.size(), static_cast<size_t>(kUsers));
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_EQ(tokens[i].size(), 1u) << i;
    const std::string key = TokenCacheKey("u" + std::to_string(i), base_, password_ + std::to_string(i));
    EXPECT_EQ(all.at(key).get<Token>(), tokens[i]);
  }
}

// Calls of one user that need a session at the same time log in once and
// share it: with no cache file, and again once the cached session expired.
TEST_F(ZarnTokenTest, ConcurrentCallsOfOneUserLogInOnce) {
  constexpr int kCalls = 32;
  // Starts all calls together and returns what each one got, after the last has ended.
  auto burst = [&] {
    std::vector<Token> tokens(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) threads.emplace_back([&, i] { tokens[i] = getToken(ctx_, base_, kUser, password_); });
    for (auto& t : threads) t.join();
    return tokens;
  };
  // No cache file exists yet, so all 32 calls find nothing at first and one of them has to log in
  // for the rest.
  const std::vector<Token> cold = burst();
  EXPECT_EQ(sim_.Logins(), 1);
  // Without this, 32 empty tokens would pass as equal.
  ASSERT_FALSE(cold[0].empty());
  for (const auto& t : cold) EXPECT_EQ(t, cold[0]);

  // The file still holds the old token. A caller that saw it refused must look again before it
  // logs in, or a burst would cost more than one login.
  sim_.ExpireTokens();
  const std::vector<Token> renewed = burst();
  EXPECT_EQ(sim_.Logins(), 2);
  ASSERT_FALSE(renewed[0].empty());
  EXPECT_NE(renewed[0], cold[0]);
  for (const auto& t : renewed) EXPECT_EQ(t, renewed[0]);
}

TEST(PathExists, Outcomes) {
  const std::string dir = sim::MakeTempDir("path-exists-");
  const std::string file = dir + "/f";
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(PathExists(dir).first);
  auto [yes, e1] = PathExists(file);
  EXPECT_TRUE(yes);
  EXPECT_FALSE(e1);
  // A missing path is an ordinary answer, false without an error.
  auto [no, e2] = PathExists(dir + "/missing");
  EXPECT_FALSE(no);
  EXPECT_FALSE(e2);
  // A path below a regular file cannot be checked at all, so false comes with an error here;
  // callers need the error to tell this from a missing path.
  auto [bad, e3] = PathExists(file + "/below");
  EXPECT_FALSE(bad);
  EXPECT_EQ(e3.message(), "stat " + file + "/below: not a directory");

  // A cache directory that cannot be checked or made gives no path.
  testing::LogCapture log;
  // The call returns the directory set before, which is put back at the end because the setting is
  // shared by the whole process.
  const std::string saved = SetTokenCacheDirForTest(file + "/zarn/");
  EXPECT_EQ(getTmpTokenPath(), "");
  EXPECT_TRUE(log.Contains("is exist path failed:stat " + file + "/zarn/: not a directory"));
  // With no cache path a write reports false and a read finds nothing; neither throws.
  EXPECT_FALSE(writeTmpTokenFile("u", {"t"}));
  EXPECT_EQ(getTokenToFile("u"), std::nullopt);
  SetTokenCacheDirForTest(dir + "/sub/");
  // The slash at the end is not doubled, and a directory that does not exist yet is no failure.
  EXPECT_EQ(getTmpTokenPath(), dir + "/sub/qv-sdk.json");
  SetTokenCacheDirForTest(saved);
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A writer killed with SIGKILL at random moments never leaves a torn file:
// it always parses and holds the last completed round or the one after it.
TEST(TokenCacheCrash, KilledWriterLeavesOldOrNewContent) {
  const std::string dir = sim::MakeTempDir("token-crash-");
  const std::string saved = SetTokenCacheDirForTest(dir);
  // Ballast: other users' entries, so that each rewrite takes a while.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(writeTmpTokenFile("user" + std::to_string(i), {std::string(100, 'a' + i % 26)}));
  // Taken before the writer first runs, as the measure for the entries it must not touch.
  const nlohmann::json ballast = nlohmann::json::parse(ReadCacheAt(dir));
  testing::KillWriterRepeatedly(TOKEN_CACHE_WRITER, dir, 40, [&](long last) {
    // With exceptions off, a torn file gives a discarded value, which the next line reports as a
    // failure.
    const auto parsed = nlohmann::json::parse(ReadCacheAt(dir), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "torn file";
    const std::string crash = parsed.at("crash").at(0).get<std::string>();
    // The writer prints a round only after its write has returned, so a kill between the two
    // leaves the file one ahead: after a last printed 7 it holds "cookie-7" or "cookie-8". An
    // older value would mean a lost write.
    EXPECT_TRUE(crash == "cookie-" + std::to_string(last) || crash == "cookie-" + std::to_string(last + 1))
        << crash << " after round " << last;
    nlohmann::json rest = parsed;
    // The writer's own entry changes with each round, so it is taken out before the rest is
    // compared.
    rest.erase("crash");
    nlohmann::json want = ballast;
    want.erase("crash");
    EXPECT_EQ(rest, want) << "other users' entries are kept";
  });
  // Put back before the directory is removed, so that the setting does not go on naming a deleted
  // path.
  SetTokenCacheDirForTest(saved);
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace lunbridge::libs
