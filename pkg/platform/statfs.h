// Filesystem statistics of a path, as statfs(2) gives them.
//
// On failure the error is of kind kErrno and its text is the system's text
// alone ("no such file or directory"), the way the system call reports it.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

struct FsStats {
  uint64_t Bsize = 0;   // block size in bytes
  uint64_t Blocks = 0;  // total blocks
  uint64_t Bfree = 0;   // free blocks
  uint64_t Bavail = 0;  // blocks free to unprivileged users
  uint64_t Files = 0;   // total file nodes
  uint64_t Ffree = 0;   // free file nodes
};

Result<FsStats> Statfs(const std::string& path);

}  // namespace lunbridge::platform
