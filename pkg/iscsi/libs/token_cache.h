// The storage backends' token cache files and their keys.
//
// A cache file is one JSON object: a key per cached session, its value the
// backend's session token in the backend's own shape. Entries of every
// other key are kept as they are, whatever their shape, when the file is
// rewritten.
//
// TokenCacheKey gives an entry's key: the user name, "#", then the lower-case
// hex SHA-256 of the storage URL and the password. A session is so reused
// only for the same storage system, user and password, and the file shows
// neither the URL nor the password. Entries keyed by the bare user name
// (the older form) are never read nor removed: after an upgrade every user
// logs in once more.
//
// TokenCacheFile is one backend's file "<dir><name>" (the directory is made
// 0755 when missing) with the process-wide lock that guards it:
// - Path: the file's path, or "" when its directory cannot be checked or made;
// - Read: the decoded content (absent when there is no file) under the
//   shared side of the lock. Anything but a regular file at the path is
//   unreadable, and the open never blocks; a text that is no JSON, or nests
//   too deep (pkg/platform/json.h), does not decode;
// - Write: sets one key, reading, changing and atomically replacing the
//   file (mode 0600) as one section under the write side of the lock, so
//   that concurrent logins keep each other's entries and a crash never
//   leaves a torn file. A file that cannot be read or decoded is left as it
//   is and nothing is written.
// Failures are logged with the texts both backends share ("is exist path
// failed:", "failed to read file:", "to json failed:", "read file failed:",
// "to str failed:", "write file failed:", "failed to mkdir %s, error").
// The lock works within the process only.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/platform/error.h"

namespace lunbridge::libs {

std::string TokenCacheKey(std::string_view user, std::string_view url, std::string_view password);

// True when the path exists; false without error when it does not; false
// and the error when that cannot be told.
platform::Result<bool> PathExists(const std::string& path);

class TokenCacheFile {
 public:
  // `dir` ends in "/"; `mu` outlives the object.
  TokenCacheFile(std::string dir, std::string name, std::shared_mutex& mu);

  std::string Path() const;
  platform::Result<std::optional<nlohmann::json>> Read() const;
  bool Write(const std::string& key, nlohmann::json value) const;

  // Test hook: another directory ("" restores the real one). Returns the
  // previous setting.
  std::string SetDirForTest(std::string dir);

 private:
  std::string Dir() const;
  platform::Result<std::optional<nlohmann::json>> ReadLocked(const std::string& path) const;

  const std::string dir_;
  const std::string name_;
  std::shared_mutex& mu_;
  mutable std::mutex testDirMu_;
  std::string testDir_;
};

}  // namespace lunbridge::libs
