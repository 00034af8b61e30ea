#include "pkg/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/platform/file.h"
#include "pkg/platform/path.h"

namespace lunbridge::platform {
namespace {

// Closes the descriptor and removes the temporary file unless committed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Commit() { committed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool committed_ = false;
};

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  TempFile tmp(fd, name.data());

  if (::fchmod(tmp.fd(), mode) != 0) return Error::FromErrno("chmod", tmp.path(), errno);
  if (Error err = WriteAll(tmp.fd(), data, tmp.path())) return err;
  if (::fsync(tmp.fd()) != 0) return Error::FromErrno("sync", tmp.path(), errno);
  if (tmp.Close() != 0) return Error::FromErrno("close", tmp.path(), errno);
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return Error::FromErrno("rename", path, errno);
  tmp.Commit();

  // The rename itself is durable only once the directory is flushed; a
  // failure here leaves a complete file either way, so it is not reported.
  const std::string dir = DirPath(path);
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace lunbridge::platform
