/*
 * Serves session tokens from a file-backed cache and logs in when none is usable. getToken hands
 * libs::CachedOrLogin three steps: read the cached token, probe it for expiry, and log in afresh.
 * The login fetches the public key, encrypts the password, fetches the nonce, posts the record and
 * writes the cache, each step needing the one before. File access goes through the one Cache()
 * object, which is given muxToken, and logins share the one Logins() gate.
 */
#include "pkg/iscsi/vesk/token.h"

#include "pkg/iscsi/libs/login_gate.h"
#include "pkg/iscsi/libs/token_cache.h"
#include "pkg/iscsi/vesk/api.h"
#include "pkg/platform/log.h"
#include "pkg/platform/rsa.h"

namespace lunbridge::vesk {

std::shared_mutex muxToken;

namespace {

// The names the expiry probe asks for; only the reply's message matters.
constexpr const char* kProbeName = "csi-test";

// The function-local static is built once, on first use, and shared by the whole process, so a
// directory set through SetTokenCacheDirForTest applies to later reads and writes alike.
libs::TokenCacheFile& Cache() {
  static libs::TokenCacheFile cache("/etc/vesk/", "qv-sdk.json", muxToken);
  return cache;
}

// The password encrypted with the key of the public-key reply, as
// lower-case hexadecimal, or "" after logging why not.
std::string EncryptedPassword(const std::string& publicKey, const std::string& passwd) {
  const std::optional<platform::PemBlock> block = platform::FirstPemBlock(publicKey);
  if (!block) {
    logging::Errorf("decode publickey failed");
    return "";
  }
  auto [key, parseErr] = platform::PublicKey::ParsePkix(block->bytes);
  if (parseErr) {
    logging::Errorf("x509 parse publickey failed");
    return "";
  }
  // A PKIX structure can also carry other kinds of key, such as an elliptic curve key, which PKCS
  // #1 v1.5 encryption cannot use.
  if (!key.IsRsa()) {
    logging::Errorf("publickey is not an RSA key");
    return "";
  }
  auto [cipher, encErr] = key.EncryptPkcs1v15(passwd);
  if (encErr) {
    logging::Errorf("encrypted password failed");
    return "";
  }
  return platform::LowerHex(cipher);
}

// There is one gate for the process, because calls can share a login only when they meet at the
// same object.
libs::LoginGate<std::string>& Logins() {
  static libs::LoginGate<std::string> gate;
  return gate;
}

// A fresh login of `user`, cached under `cacheKey`; "" when it failed.
std::string login(const platform::CallContext& ctx, const std::string& base, const std::string& user,
                  const std::string& passwd, const std::string& cacheKey) {
  getPubRes pub;
  // The token argument is empty because no session exists yet. A failed request and a reply whose
  // Code is not 0 both end the login here.
  if (platform::Error err = httpVeskGet(ctx, base + kPublicKeyPath, "", getPubReq{}, pub); err || pub.Code != 0) {
    logging::Errorf("get token has error:%v", err);
    return "";
  }
  const std::string auth = EncryptedPassword(pub.Data.PublicKey, passwd);
  // EncryptedPassword has already logged the reason, so nothing is logged again.
  if (auth.empty()) return "";
  auto [rand, randErr] = getLoginRand(ctx, base);
  if (randErr) {
    logging::Errorf("get login rand num failed");
    return "";
  }

  // The values are matched to loginReq by position, so their order has to follow its fields.
  const loginReq req{rand, user, kClientCompany, kClientProduct, kClientVersion, kClientId, auth};
  loginRes res;
  if (platform::Error err = httpVeskPost(ctx, base + kLoginPath, "", req, res)) {
    // The error names a status or the storage system's code, never the body.
    logging::Errorf("login failed:%v", err);
    return "";
  }
  // The write's result is not needed: a token that could not be cached still serves this call, and
  // a later one logs in again.
  writeTmpTokenFile(cacheKey, res.Data.Token);
  return res.Data.Token;
}

}  // namespace

std::string getToken(const platform::CallContext& ctx, const std::string& base, const std::string& user,
                     const std::string& passwd) {
  const std::string cacheKey = libs::TokenCacheKey(user, base, passwd);
  return libs::CachedOrLogin(Logins(), ctx, cacheKey,
                             libs::TokenSource<std::string>{
                                 .cached = [&]() -> std::optional<std::string> {
                                   std::string token = getTokenToFile(cacheKey);
                                   // A login may have cached an empty token; treating it as a miss
                                   // keeps it from being reused.
                                   if (token.empty()) return std::nullopt;
                                   return token;
                                 },
                                 .expired = [&](const std::string& t) { return detectToken(ctx, base, t); },
                                 .login = [&] { return login(ctx, base, user, passwd, cacheKey); },
                                 .reusedLog = "get cache info of token success",
                             });
}

platform::Result<std::string> getLoginRand(const platform::CallContext& ctx, const std::string& base) {
  getRandRes res;
  platform::Error err = httpVeskGet(ctx, base + kRandPath, "", getRandReq{}, res);
  if (!err && res.Code == 0) return {res.Data.Rand, {}};
  logging::Errorf("get login rand num has error:%v", err);
  return {"", std::move(err)};
}

// The probe is an ordinary volume lookup made for its message alone. Code and data are ignored, so
// "csi-test" does not have to exist on the storage system.
bool detectToken(const platform::CallContext& ctx, const std::string& base, const std::string& token) {
  auto [res, err] = getVolumeIdPolicyId(ctx, base, token, kProbeName, kProbeName);
  platform::IgnoreError(err);  // only the expiry text counts; a failed probe keeps the token
  return isTimeoutToken(res.Message);
}

bool isTimeoutToken(const std::string& message) { return message.find(kExpiredText) != std::string::npos; }

std::string getTmpTokenPath() { return Cache().Path(); }

platform::Result<std::optional<nlohmann::json>> readTmpTokenFile() { return Cache().Read(); }

bool writeTmpTokenFile(const std::string& key, const std::string& token) { return Cache().Write(key, token); }

std::string getTokenToFile(const std::string& key) {
  if (getTmpTokenPath().empty()) return "";
  auto [content, err] = readTmpTokenFile();
  if (err) {
    logging::Errorf("read file failed:%v", err);
    return "";
  }
  // A file that is absent, or whose top level is something else than an object, such as an array,
  // is a plain miss and is not logged.
  if (!content || !content->is_object()) return "";
  const auto it = content->find(key);
  // The type is checked first because get<std::string> throws on a JSON value of another type, for
  // example a number.
  if (it == content->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string SetTokenCacheDirForTest(std::string dir) { return Cache().SetDirForTest(std::move(dir)); }

}  // namespace lunbridge::vesk
