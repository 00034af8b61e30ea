#include "pkg/iscsi/libs/token_cache.h"

#include <openssl/sha.h>

#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/platform/atomic_file.h"
#include "pkg/platform/file.h"
#include "pkg/platform/json.h"
#include "pkg/platform/log.h"
#include "pkg/platform/rsa.h"

namespace lunbridge::libs {

std::string TokenCacheKey(std::string_view user, std::string_view url, std::string_view password) {
  // The URL's length first, so that no other split of the same bytes into
  // URL and password gives the same digest.
  const std::string input = std::to_string(url.size()) + ":" + std::string(url) + std::string(password);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return std::string(user) + "#" + platform::LowerHex({reinterpret_cast<const char*>(digest), sizeof digest});
}

platform::Result<bool> PathExists(const std::string& path) {
  auto [info, err] = platform::Stat(path);
  if (!err) return {true, {}};
  if (platform::IsNotExist(err)) return {false, {}};
  return {false, std::move(err)};
}

TokenCacheFile::TokenCacheFile(std::string dir, std::string name, std::shared_mutex& mu)
    : dir_(std::move(dir)), name_(std::move(name)), mu_(mu) {}

std::string TokenCacheFile::SetDirForTest(std::string dir) {
  std::lock_guard<std::mutex> lock(testDirMu_);
  std::swap(testDir_, dir);
  return dir;
}

std::string TokenCacheFile::Dir() const {
  std::lock_guard<std::mutex> lock(testDirMu_);
  if (testDir_.empty()) return dir_;
  return testDir_.back() == '/' ? testDir_ : testDir_ + "/";
}

std::string TokenCacheFile::Path() const {
  const std::string dir = Dir();
  auto [exists, err] = PathExists(dir);
  if (err) {
    logging::Errorf("is exist path failed:%v", err);
    return "";
  }
  if (!exists) {
    if (platform::Error mkErr = platform::MkdirAll(dir, 0755)) {
      logging::Errorf("failed to mkdir %s, error", dir);
      return "";
    }
  }
  return dir + name_;
}

platform::Result<std::optional<nlohmann::json>> TokenCacheFile::ReadLocked(const std::string& path) const {
  auto [exists, existsErr] = PathExists(path);
  if (existsErr) {
    logging::Errorf("is exist path failed:%v", existsErr);
    return {std::nullopt, existsErr};
  }
  if (!exists) return {std::nullopt, {}};
  auto [text, readErr] = platform::ReadRegularFile(path);
  if (readErr) {
    logging::Errorf("failed to read file:%v", readErr);
    return {std::nullopt, platform::Error("read file failed")};
  }
  auto [j, parseErr] = platform::ParseJson<nlohmann::json>(text);
  if (parseErr) {
    logging::Errorf("to json failed:%v", parseErr);
    return {std::nullopt, platform::Error("to json failed")};
  }
  // Moved, not copied, into the result: a copy of a document recurses.
  return {std::optional<nlohmann::json>(std::move(j)), platform::Error()};
}

platform::Result<std::optional<nlohmann::json>> TokenCacheFile::Read() const {
  const std::string path = Path();
  if (path.empty()) return {std::nullopt, platform::Error("get path failed")};
  std::shared_lock<std::shared_mutex> lock(mu_);
  return ReadLocked(path);
}

bool TokenCacheFile::Write(const std::string& key, nlohmann::json value) const {
  std::unique_lock<std::shared_mutex> lock(mu_);
  const std::string path = Path();
  if (path.empty()) return false;
  auto [content, readErr] = ReadLocked(path);
  if (readErr) {
    logging::Errorf("read file failed:%v", readErr);
    return false;
  }
  nlohmann::json all = content && content->is_object() ? std::move(*content) : nlohmann::json::object();
  all[key] = std::move(value);
  std::string text;
  try {
    text = EscapeHtmlInJson(all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const nlohmann::json::exception& e) {
    logging::Errorf("to str failed:%v", std::string(e.what()));
    return false;
  }
  if (platform::Error err = platform::WriteFileAtomic(path, text, 0600)) {
    logging::Errorf("write file failed:%v", err);
    return false;
  }
  return true;
}

}  // namespace lunbridge::libs
