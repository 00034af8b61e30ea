// The host seams of the node side.
//
// Every fixed host path the node side reads or writes under "/dev", "/sys"
// and "/proc" is written as the real host names it ("/dev/disk/by-path/...",
// "/sys/block/sdb/device/wwid", "/proc/self/mountinfo"). The functions below
// reach it through Host().root, a directory prefixed to every such path:
// empty on a real host, a temporary tree in tests. Errors and results name
// the host path, never the prefixed one, so messages read the same either
// way. Paths that come in a request (target and staging paths) are used as
// given, without the prefix.
//
// Host().kubelet is the kubelet's directory ("/var/lib/kubelet"), the one
// fixed place of the kubelet's tree that the node side builds paths in.
//
// The pauses of the waits go through Host().sleep, which tests replace to
// count or shorten them. osStat and osOpenFile are the replaceable stat and
// open used by the device operations. All of these are set before the first
// request and only read afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/file.h"

namespace lunbridge::platform {

struct HostSettings {
  // Prefix of every host path; empty for the real host.
  std::string root;
  // The kubelet's directory.
  std::string kubelet;
  // One pause of a wait; by default really sleeps that long.
  std::function<void(std::chrono::seconds)> sleep;
};

// The process-wide settings.
HostSettings& Host();

// The host path as this process opens it (root + path).
std::string HostPath(const std::string& path);

// The function types of the seams.
using statFunc = std::function<Result<FileInfo>(const std::string& path)>;
// Matching paths in sorted order; a malformed pattern is an error.
using globFunc = std::function<Result<std::vector<std::string>>(const std::string& pattern)>;
using openFileFunc =
    std::function<Result<UniqueFd>(const std::string& path, int flags, mode_t perm)>;

// Host operations on host paths. Errors read "stat /dev/sdb: no such file
// or directory" and carry Kind::kErrno with the errno value.
Result<FileInfo> HostStat(const std::string& path);
Result<std::vector<std::string>> HostGlob(const std::string& pattern);
Result<std::string> HostReadlink(const std::string& path);
Result<std::string> HostReadFile(const std::string& path);
// The entry names of a directory, sorted.
Result<std::vector<std::string>> HostReadDirNames(const std::string& path);
// open(2) with O_CLOEXEC added.
Result<UniqueFd> HostOpenFile(const std::string& path, int flags, mode_t perm);

// Whether `name` matches the shell pattern (`*`, `?`, `[...]`, `\`); a
// malformed pattern gives the error "syntax error in pattern".
Result<bool> MatchPattern(const std::string& pattern, const std::string& name);

// The pattern that matches `text` literally.
std::string EscapePattern(const std::string& text);

// Replaceable stat and open; by default HostStat and HostOpenFile.
extern statFunc osStat;
extern openFileFunc osOpenFile;

}  // namespace lunbridge::platform
