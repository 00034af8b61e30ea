#include "pkg/platform/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/platform/fd.h"

namespace lunbridge::platform {

Result<std::string> ReadFile(const std::string& path, std::string_view shown_as) {
  const std::string_view name = shown_as.empty() ? std::string_view(path) : shown_as;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {"", Error::FromErrno("open", name, errno)};
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return {out, Error()};
    if (n < 0) {
      if (errno == EINTR) continue;
      return {out, Error::FromErrno("read", name, errno)};
    }
    out.append(buf, static_cast<size_t>(n));
  }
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
