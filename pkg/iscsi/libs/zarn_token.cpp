#include "pkg/iscsi/libs/zarn_token.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "pkg/iscsi/libs/login_gate.h"
#include "pkg/platform/log.h"
#include "pkg/platform/rsa.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {

std::shared_mutex muxToken;

const char* const kCookiePrefix =
    "QV_FIRST_ACCESS_SIGNPAGE=no; quorvel_session_hash=0; language=zh_CN; TIRV_LOGIN_POLICY_VALUE=checked; ";

// ---- login page ----

// Matched by hand so that a large page costs linear time and no recursion;
// white space is that of the RE2 pattern the line is known by (no \v).
std::optional<std::string> FindModulus(std::string_view page) {
  static constexpr std::string_view kName = "window.RSAModulus";
  for (size_t p = page.find(kName); p != std::string_view::npos; p = page.find(kName, p + 1)) {
    const size_t q = p + kName.size();
    if (q + 4 > page.size() || !platform::IsPatternSpace(page[q]) || page[q + 1] != '=' ||
        !platform::IsPatternSpace(page[q + 2]) || page[q + 3] != '\'') {
      continue;
    }
    size_t r = q + 4;
    while (r < page.size() && page[r] != '\'' && !platform::IsPatternSpace(page[r])) ++r;
    if (r < page.size() && page[r] == '\'') return std::string(page.substr(q + 4, r - q - 4));
  }
  return std::nullopt;
}

namespace {

// ---- cache file ----

TokenCacheFile& Cache() {
  static TokenCacheFile file("/etc/zarn/", "qv-sdk.json", muxToken);
  return file;
}

LoginGate<Token>& Logins() {
  static LoginGate<Token> gate;
  return gate;
}

// A fresh login of `user`, cached under `key`; empty when it failed.
Token login(const platform::CallContext& ctx, const std::string& base, const std::string& user,
            const std::string& passwd, const std::string& key) {
  getPubRes pub;
  const std::string modulus = getLoginRsaKey(ctx, base + "/login", getPubReq{}, pub);
  if (modulus.empty() || pub.Code != 0) {
    logging::Errorf("getToken: get token has error:%v, res.Code is %d", modulus, pub.Code);
    return {};
  }
  auto [cipher, encErr] = EncryptPassword(modulus, passwd);
  if (encErr.badModulus) {
    logging::Errorf("getToken: SetString rsakey failed, %v", false);
    return {};
  }
  if (encErr.err) {
    logging::Errorf("getToken: Encrypt failed, %s", encErr.err);
    return {};
  }

  loginRes res;
  const std::vector<std::string> cookies = getLoginToken(ctx, base + "/token", loginReq{user, cipher}, res);
  if ((cookies.size() == 1 || cookies.size() == 2) && res.Code == 1) {
    Token token = getCookie(cookies);
    if (token.empty()) {
      logging::Errorf("getToken: build cookie failed, cookie counts: %d", cookies.size());
    } else {
      writeTmpTokenFile(key, token);
    }
    return token;
  }
  logging::Errorf("getToken: get token failed, token counts: %d, login status: %d", cookies.size(), res.Code);
  return {};
}

}  // namespace

std::string SetTokenCacheDirForTest(std::string dir) { return Cache().SetDirForTest(std::move(dir)); }

Token getToken(const platform::CallContext& ctx, const std::string& base, const std::string& user,
               const std::string& passwd) {
  const std::string key = TokenCacheKey(user, base, passwd);
  return CachedOrLogin(Logins(), ctx, key,
                       TokenSource<Token>{
                           .cached = [&] { return getTokenToFile(key); },
                           .expired = [&](const Token& t) { return detectToken(ctx, base, t); },
                           .login = [&] { return login(ctx, base, user, passwd, key); },
                           .reusedLog = "getToken: get cache info of token success",
                       });
}

bool detectToken(const platform::CallContext& ctx, const std::string& base, const Token& token) {
  GetPolicyRes res;
  const platform::Error err = httpGet(ctx, base + "/api/pools/kt_get_pool_and_policy_id", token, getPolicyReq{}, res);
  return !err && res.Code == 401;
}

std::string getLoginRsaKey(const platform::CallContext& ctx, const std::string& base, const getPubReq& para,
                           Response response) {
  const std::string url = platform::RedactUrl(base + BuildParameters(para));
  const platform::HttpRequest req{"GET", base + BuildParameters(para), {}, ""};
  if (platform::Error err = platform::CheckRequest(req)) {
    logging::Errorf("create new request failed:%v", err);
    return "";
  }
  auto [reply, err] = platform::HttpsDo(ctx, req);
  if (err) {
    logging::Errorf("getreq %s send request reject, reson: %+v", url, err);
    return "";
  }
  if (reply.status != 200) {
    logging::Errorf("getreq %s receive response failed, errcode: %d", url, reply.status);
    response.Header().Code = -2;
    return "";
  }
  if (reply.bodyError) {
    logging::Errorf("getreq %s read body failed, reson: %+v", url, reply.bodyError);
    return "";
  }
  std::optional<std::string> modulus = FindModulus(reply.body);
  if (!modulus) {
    logging::Errorf("Do not match rsa rsa");
    return "";
  }
  return *modulus;
}

std::vector<std::string> getLoginToken(const platform::CallContext& ctx, const std::string& base,
                                       const loginReq& para, ResponseLogin response) {
  auto [body, encErr] = EncodeJson(para);
  if (encErr) {
    logging::Errorf("getLoginToken: marsha1 failed");
    return {};
  }
  const platform::HttpRequest req{"POST", base, {{"Content-Type", "application/json"}}, body};
  if (platform::Error err = platform::CheckRequest(req)) {
    logging::Errorf("getLoginToken: create new request failed:%v", err);
    return {};
  }
  auto [reply, err] = platform::HttpsDo(ctx, req);
  if (err) {
    logging::Errorf("getLoginToken: post request has errno, err is %v", err);
    return {};
  }
  if (reply.status != 200) {
    logging::Errorf("getLoginToken: post request has errno, StatusCode is %v", reply.status);
    return {};
  }
  if (reply.bodyError) {
    logging::Errorf("getLoginToken: ReadAll error:%v", reply.bodyError);
    return {};
  }
  if (platform::Error decErr = response.Decode(reply.body)) {
    logging::Errorf("httpPost: Unmarshal error:%v", decErr);
    return {};
  }
  if (response.Header().Code != 1) {
    logging::Errorf("httpPost: Unmarshal error:%v", platform::Sprintf("post request has error, errno:%v", response.Header().Code));
    return {};
  }
  std::vector<std::string> cookies = reply.Values("Set-Cookie");
  if (cookies.empty()) {
    // The headers of a reply without Set-Cookie carry no cookie values; the
    // storage system chose them, so they are cut to a few KB.
    std::map<std::string, std::vector<std::string>> headers;
    for (const auto& [k, v] : reply.headers) headers[k].push_back(v);
    logging::Errorf("getLoginToken: res.Header has no Set-Cookie. res.Header is :%s",
                    platform::CutText(platform::Sprintf("%v", headers)));
    return {};
  }
  return cookies;
}

Token getCookie(const std::vector<std::string>& tokenRes) {
  auto upTo = [](const std::string& s, char c) { return s.substr(0, s.find(c)); };
  if (tokenRes.size() == 1) return {kCookiePrefix + upTo(tokenRes[0], ' ') + " "};
  if (tokenRes.size() != 2) return {};
  const std::string a = upTo(tokenRes[0], ' ');
  const std::string b = upTo(upTo(tokenRes[1], ' '), ';');
  const size_t eq = b.find('=');
  if (eq == std::string::npos) return {};
  const std::string rest = b.substr(eq + 1);
  return {kCookiePrefix + a + " " + b, upTo(rest, '=')};
}

std::pair<std::string, EncryptError> EncryptPassword(const std::string& modulusHex, const std::string& password) {
  const bool hex = !modulusHex.empty() &&
                   std::all_of(modulusHex.begin(), modulusHex.end(), [](unsigned char c) { return std::isxdigit(c); });
  if (!hex) return {"", {true, {}}};
  auto [key, keyErr] = platform::PublicKey::FromRsaModulusHex(modulusHex);
  if (keyErr) return {"", {false, keyErr}};
  auto [cipher, err] = key.EncryptPkcs1v15(password);
  if (err) return {"", {false, err}};
  return {platform::LowerHex(cipher), {}};
}

std::string getTmpTokenPath() { return Cache().Path(); }

platform::Result<std::optional<nlohmann::json>> readTmpTokenFile() { return Cache().Read(); }

bool writeTmpTokenFile(const std::string& key, const Token& token) { return Cache().Write(key, token); }

std::optional<Token> getTokenToFile(const std::string& key) {
  if (getTmpTokenPath().empty()) return std::nullopt;
  auto [content, err] = readTmpTokenFile();
  if (err) {
    logging::Errorf("getTokenToFile: read file failed:%v", err);
    return std::nullopt;
  }
  if (!content || !content->is_object()) return std::nullopt;
  const auto it = content->find(key);
  if (it == content->end() || !it->is_array()) return std::nullopt;
  Token token;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    token.push_back(e.get<std::string>());
  }
  return token;
}

}  // namespace lunbridge::libs
