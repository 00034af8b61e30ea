#include "pkg/platform/host.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

#include "pkg/platform/file.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::platform {

HostSettings& Host() {
  static HostSettings settings{"", "/var/lib/kubelet", [](std::chrono::seconds d) { std::this_thread::sleep_for(d); }};
  return settings;
}

std::string HostPath(const std::string& path) { return Host().root + path; }

Result<FileInfo> HostStat(const std::string& path) { return Stat(HostPath(path), path); }

std::string EscapePattern(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

namespace {

// A pattern is malformed when it ends inside an escape or a character class,
// or when a class has no member.
bool PatternIsValid(const std::string& p) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
      continue;
    }
    if (p[i] != '[') continue;
    ++i;
    if (i < p.size() && (p[i] == '^' || p[i] == '!')) ++i;
    size_t members = 0;
    for (;; ++i) {
      if (i >= p.size()) return false;
      if (p[i] == ']' && members > 0) break;
      if (p[i] == '\\' && ++i >= p.size()) return false;
      ++members;
    }
  }
  return true;
}

// Whether a match of `pattern` passes through a directory's own "." or ".."
// where the pattern has a wildcard: they are no entries of the directory,
// though wildcards that may match a leading dot match them too.
bool ThroughDotEntries(const std::string& pattern, const std::string& match) {
  const auto want = Split(pattern, "/");
  const auto got = Split(match, "/");
  if (want.size() != got.size()) return false;
  for (size_t i = 0; i < got.size(); ++i) {
    if ((got[i] == "." || got[i] == "..") && want[i] != got[i]) return true;
  }
  return false;
}

const Error& BadPattern() {
  static const Error err("syntax error in pattern");
  return err;
}

}  // namespace

Result<bool> MatchPattern(const std::string& pattern, const std::string& name) {
  if (!PatternIsValid(pattern)) return {false, BadPattern()};
  return {fnmatch(pattern.c_str(), name.c_str(), 0) == 0, Error()};
}

Result<std::vector<std::string>> HostGlob(const std::string& pattern) {
  if (!PatternIsValid(pattern)) return {{}, BadPattern()};
  const std::string prefix = Host().root;
  const std::string full = EscapePattern(prefix) + pattern;
  glob_t g{};
  const int rc = ::glob(full.c_str(), GLOB_NOSORT | GLOB_PERIOD, nullptr, &g);
  std::unique_ptr<glob_t, void (*)(glob_t*)> guard(&g, globfree);
  std::vector<std::string> out;
  if (rc != 0) return {out, Error()};  // no match, or unreadable directories: nothing found
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string p = g.gl_pathv[i];
    p.erase(0, std::min(prefix.size(), p.size()));
    if (!ThroughDotEntries(pattern, p)) out.push_back(std::move(p));
  }
  std::sort(out.begin(), out.end());
  return {out, Error()};
}

Result<std::string> HostReadlink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(HostPath(path).c_str(), buf.data(), buf.size());
    if (n < 0) return {"", Error::FromErrno("readlink", path, errno)};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return {buf, Error()};
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HostReadFile(const std::string& path) { return ReadFile(HostPath(path), path); }

Result<std::vector<std::string>> HostReadDirNames(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(HostPath(path).c_str()), closedir);
  if (!dir) return {{}, Error::FromErrno("open", path, errno)};
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return {names, Error()};
}

Result<UniqueFd> HostOpenFile(const std::string& path, int flags, mode_t perm) {
  UniqueFd fd(::open(HostPath(path).c_str(), flags | O_CLOEXEC, perm));
  if (!fd.valid()) return {UniqueFd(), Error::FromErrno("open", path, errno)};
  return {std::move(fd), Error()};
}

statFunc osStat = HostStat;
openFileFunc osOpenFile = HostOpenFile;

}  // namespace lunbridge::platform
