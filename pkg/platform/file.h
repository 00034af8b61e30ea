// Small file helpers over file descriptors, with errors that read like
// "open /path: no such file or directory" (Kind::kErrno, errno value).
// Paths are used as given (host.h adds the host root where one applies).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

// What callers need of a file's status (links followed).
struct FileInfo {
  std::string name;  // last element of the path
  mode_t mode = 0;
  int64_t size = 0;
  bool IsDir() const;
};

// True for an error that says the file does not exist (ENOENT).
bool IsNotExist(const Error& err);

// stat(2) of `path`; errors name `shown_as` when it is given, else `path`.
Result<FileInfo> Stat(const std::string& path, std::string_view shown_as = {});

// Makes `path` and its missing parents with the permission bits `mode`
// (less the umask). An existing directory is no failure; an existing file
// that is no directory is ("mkdir /a: not a directory").
Error MkdirAll(const std::string& path, mode_t mode);

// Removes `path` with everything below it. Links are removed, never
// followed, and no other mount is entered, a bind mount of a directory of
// the same filesystem included: a mount point below `path` (or `path` itself
// being one) fails the removal and is left with what is above it. A missing
// `path` is no failure.
Error RemoveAll(const std::string& path);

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
