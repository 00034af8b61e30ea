#include "pkg/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/platform/fd.h"

namespace lunbridge::platform {
namespace {

Result<std::string> ReadAll(int fd, std::string_view name) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {std::move(out), Error()};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::move(out), Error::FromErrno("read", name, errno)};
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, std::string_view shown_as) {
  const std::string_view name = shown_as.empty() ? std::string_view(path) : shown_as;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {"", Error::FromErrno("open", name, errno)};
  return ReadAll(fd.get(), name);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return {"", Error::FromErrno("open", path, errno)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {"", Error::FromErrno("stat", path, errno)};
  if (!S_ISREG(st.st_mode)) return {"", Error("read " + path + ": not a regular file")};
  return ReadAll(fd.get(), path);
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return Error();
}

}  // namespace lunbridge::platform
