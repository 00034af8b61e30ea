#include "pkg/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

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

// A new file "<path>.tmp-XXXXXX" created with `mode` (umask applied);
// -1 with errno set when none can be made.
int CreateTemp(const std::string& path, mode_t mode, std::string* name) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    *name = path + ".tmp-";
    for (int i = 0; i < 6; ++i) *name += kChars[gen() % (sizeof kChars - 1)];
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, FileMode rule) {
  std::string name;
  const int fd = CreateTemp(path, rule == FileMode::kExact ? 0600 : mode, &name);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  TempFile tmp(fd, name);

  if (rule == FileMode::kExact && ::fchmod(tmp.fd(), mode) != 0) return Error::FromErrno("chmod", tmp.path(), errno);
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
