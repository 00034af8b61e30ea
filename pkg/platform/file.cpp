#include "pkg/platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "pkg/platform/fd.h"
#include "pkg/platform/path.h"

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

bool FileInfo::IsDir() const { return S_ISDIR(mode); }

bool IsNotExist(const Error& err) { return err.kind() == Error::Kind::kErrno && err.code() == ENOENT; }

Result<FileInfo> Stat(const std::string& path, std::string_view shown_as) {
  const std::string_view name = shown_as.empty() ? std::string_view(path) : shown_as;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {{}, Error::FromErrno("stat", name, errno)};
  FileInfo info;
  info.name = BasePath(name);
  info.mode = st.st_mode;
  info.size = st.st_size;
  return {info, Error()};
}

Error MkdirAll(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Error::FromErrno("mkdir", clean, ENOTDIR);
  }
  const std::string parent = DirPath(clean);
  if (parent != clean) {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    const int err = errno;
    // Made meanwhile by someone else: as good as made here.
    if (err == EEXIST && ::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir", clean, err);
  }
  return Error();
}

namespace {

// What RemoveAll needs of an entry: its type, and the mount it is on. The
// mount id tells a bind mount from the directory it sits in even where both
// are of one filesystem (one device); without it (kernels before 5.8) the
// device number stands in.
struct Place {
  mode_t mode = 0;
  uint64_t mount = 0;
};

int Look(int dir, const char* name, Place* p) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &sx) != 0) return errno;
  p->mode = sx.stx_mode;
  p->mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id
                                          : (uint64_t{1} << 63) | makedev(sx.stx_dev_major, sx.stx_dev_minor);
  return 0;
}

// Empties the directory open at `dir` (shown as `path`), which lies on the
// mount `mount`, and everything below it.
Error RemoveContents(int dir, const std::string& path, uint64_t mount) {
  const int fd = ::dup(dir);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(fd), closedir);
  if (!d) {
    ::close(fd);
    return Error::FromErrno("open", path, errno);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Error::FromErrno("readdir", path, errno);
      return Error();
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    Place at;
    if (const int e = Look(dir, name.c_str(), &at); e != 0) {
      if (e == ENOENT) continue;
      return Error::FromErrno("stat", child, e);
    }
    if (at.mount != mount) return Error("remove " + child + ": another filesystem is mounted there");
    if (S_ISDIR(at.mode)) {
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Error::FromErrno("open", child, errno);
      if (Error err = RemoveContents(sub.get(), child, mount)) return err;
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Error::FromErrno("remove", child, errno);
      }
    } else if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Error::FromErrno("remove", child, errno);
    }
  }
}

}  // namespace

Error RemoveAll(const std::string& path) {
  const std::string clean = CleanPath(path);
  Place top;
  if (const int e = Look(AT_FDCWD, clean.c_str(), &top); e != 0) {
    return e == ENOENT ? Error() : Error::FromErrno("stat", clean, e);
  }
  if (!S_ISDIR(top.mode)) {
    if (::unlink(clean.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", clean, errno);
    return Error();
  }
  const std::string parent = DirPath(clean);
  Place above;
  if (parent != clean && Look(AT_FDCWD, parent.c_str(), &above) == 0 && above.mount != top.mount) {
    return Error("remove " + clean + ": another filesystem is mounted there");
  }
  {
    UniqueFd dir(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return Error::FromErrno("open", clean, errno);
    if (Error err = RemoveContents(dir.get(), clean, top.mount)) return err;
  }
  if (::rmdir(clean.c_str()) != 0 && errno != ENOENT) return Error::FromErrno("remove", clean, errno);
  return Error();
}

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
