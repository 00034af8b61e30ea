// Vesk login and token cache.
//
// getToken returns a session token for the user of the request secrets: the
// one cached for that user, storage system and password while the storage
// system does not report it expired, otherwise a fresh login. The login
// takes the RSA key from the first PEM block of the public-key reply (an
// X.509 SubjectPublicKeyInfo), encrypts the password with PKCS #1 v1.5
// (fresh random padding each time), fetches a one-time nonce and posts the
// login record; the reply's token is cached, also when it is empty. Calls
// of one session key that need a login at the same time share one
// (libs::LoginGate). Every failure is logged and gives an empty token; there
// is no error value.
//
// Expiry: the probe asks for the storage volume and policy "csi-test" with
// the cached token; only a reply whose "message" holds "Token已过期" (byte
// for byte, anywhere) counts as expired. A probe that gets no reply, or any
// other rejection, leaves the token in use.
//
// Cache file "/etc/vesk/qv-sdk.json" (libs::TokenCacheFile, guarded within
// the process by muxToken): one JSON object from TokenCacheKey(user,
// storage URL, password) to that session's token as a JSON string. Other
// entries are kept as they are. No log line carries a password, nonce,
// ciphertext or token.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace lunbridge::vesk {

// Guards the Vesk token cache file within the process.
extern std::shared_mutex muxToken;

// The login record's fixed client fields.
inline constexpr const char* kClientCompany = "Quorvel";
inline constexpr const char* kClientProduct = "eKOL-CSI";
inline constexpr const char* kClientVersion = "v1.0.0";
inline constexpr int64_t kClientId = 10099;

// The text of the storage system's reply to an expired token.
inline constexpr const char* kExpiredText = "Token已过期";

// Every request ends with the CSI call `ctx`.
std::string getToken(const platform::CallContext& ctx, const std::string& base, const std::string& user,
                     const std::string& passwd);

// The login nonce. A rejected reply gives an empty nonce and no error; only
// a request that could not be made is an error.
platform::Result<std::string> getLoginRand(const platform::CallContext& ctx, const std::string& base);

// True when the storage system reports `token` expired.
bool detectToken(const platform::CallContext& ctx, const std::string& base, const std::string& token);
// True when `message` holds the expiry text.
bool isTimeoutToken(const std::string& message);

// The cache file's path, or "" when its directory cannot be checked or made.
std::string getTmpTokenPath();
// The cache file's decoded content (absent when there is no file).
platform::Result<std::optional<nlohmann::json>> readTmpTokenFile();
// Sets the entry of `key` (a TokenCacheKey) to `token`; true when written.
bool writeTmpTokenFile(const std::string& key, const std::string& token);
// The token cached under `key`, or "".
std::string getTokenToFile(const std::string& key);

// Test hook: the directory of the cache file ("" restores "/etc/vesk/").
// Returns the previous setting.
std::string SetTokenCacheDirForTest(std::string dir);

}  // namespace lunbridge::vesk
