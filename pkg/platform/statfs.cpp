#include "pkg/platform/statfs.h"

#include <sys/vfs.h>

#include <cerrno>

namespace lunbridge::platform {

Result<FsStats> Statfs(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    return {FsStats{}, Error(Error::ErrnoText(e), Error::Kind::kErrno, e)};
  }
  FsStats out;
  out.Bsize = static_cast<uint64_t>(st.f_bsize);
  out.Blocks = st.f_blocks;
  out.Bfree = st.f_bfree;
  out.Bavail = st.f_bavail;
  out.Files = st.f_files;
  out.Ffree = st.f_ffree;
  return {out, {}};
}

}  // namespace lunbridge::platform
