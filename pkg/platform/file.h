// Small whole-file helpers over file descriptors, with errors that read
// like "open /path: no such file or directory" (Kind::kErrno, errno value).
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

// The whole content of the file at `path`. Errors name `shown_as` when it
// is given (a path as the caller knows it), else `path`.
Result<std::string> ReadFile(const std::string& path, std::string_view shown_as = {});

// Like ReadFile, for a file that only a regular file may stand in for: the
// open never blocks (a FIFO at the path would wait for a writer for ever)
// and anything but a regular file fails with "read <path>: not a regular
// file".
Result<std::string> ReadRegularFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes; errors name `path`.
Error WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace lunbridge::platform
