// Zarn login and token cache.
//
// getToken returns the session token of a user: the one cached in the token
// cache file while the storage system still accepts it (a probe answered
// 401 means expired), otherwise a fresh login. The login fetches the login
// page, takes the RSA modulus from it, encrypts the password with it
// (PKCS #1 v1.5, exponent 65537, fresh random padding each time), posts it
// and builds the token from the reply's Set-Cookie values; the new token
// replaces the user's entry in the cache file. getToken never fails
// loudly: every failure is logged and gives an empty token.
//
// Calls of one user on one storage system (one cache key) that find no
// usable cached token at the same time log in once (login_gate.h): the
// others wait for that login and share its token, failed or not.
//
// Cache file "/etc/zarn/qv-sdk.json" (token_cache.h): one JSON object from
// TokenCacheKey(user, storage URL, password) to that session's token (an
// array of one or two strings), written compact with sorted keys, mode
// 0600. Other entries are kept as they are, whatever their shape. Within the
// process muxToken guards the file.
// No log line carries a password, its ciphertext, a cookie or a token.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/iscsi/libs/token_cache.h"
#include "pkg/iscsi/libs/zarn_api.h"
#include "pkg/platform/error.h"

namespace lunbridge::libs {

// Guards the Zarn token cache file within the process.
extern std::shared_mutex muxToken;

// The texts every "Cookie" header of a login begins with.
extern const char* const kCookiePrefix;

// Every request ends with the CSI call `ctx`.
Token getToken(const platform::CallContext& ctx, const std::string& base, const std::string& user,
               const std::string& passwd);

// True when the storage system reports `token` as expired (HTTP 401).
bool detectToken(const platform::CallContext& ctx, const std::string& base, const Token& token);

// The RSA modulus on the login page at `base`, as hexadecimal text, or "".
std::string getLoginRsaKey(const platform::CallContext& ctx, const std::string& base, const getPubReq& para,
                           Response response);

// The modulus of the login page's text: the first match of
// \s*window\.RSAModulus\s=\s'(\S*?)', so exactly one whitespace character on
// each side of "=", the modulus up to the first quote and no whitespace
// inside it. Absent when the page holds no such text.
std::optional<std::string> FindModulus(std::string_view page);

// The Set-Cookie values of the login reply, in order, or an empty list.
std::vector<std::string> getLoginToken(const platform::CallContext& ctx, const std::string& base,
                                       const loginReq& para, ResponseLogin response);

// The session token made of the login's Set-Cookie values, or empty.
Token getCookie(const std::vector<std::string>& tokenRes);

// The password encrypted for the login: RSA PKCS #1 v1.5 with the modulus
// `modulusHex` and exponent 65537, as lower-case hexadecimal.
struct EncryptError {
  bool badModulus = false;  // the modulus is no hexadecimal number
  platform::Error err;      // otherwise why encryption failed
};
std::pair<std::string, EncryptError> EncryptPassword(const std::string& modulusHex, const std::string& password);

// The cache file's path, or "" when its directory cannot be checked or made.
std::string getTmpTokenPath();
// The cache file's decoded content (absent when there is no file).
platform::Result<std::optional<nlohmann::json>> readTmpTokenFile();
// Replaces the entry of `key` (a TokenCacheKey); true when the file was written.
bool writeTmpTokenFile(const std::string& key, const Token& token);
// The token cached under `key`, or absent.
std::optional<Token> getTokenToFile(const std::string& key);

// Test hook: the directory of the cache file ("" restores "/etc/zarn/").
// Returns the previous setting.
std::string SetTokenCacheDirForTest(std::string dir);

}  // namespace lunbridge::libs
