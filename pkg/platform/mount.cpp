// The host's mount helper: stat(2) for the quick and the path tests, the
// mount table for the thorough one, and the host's mount, umount and blkid
// programs.
#include "pkg/platform/mount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/platform/fd.h"
#include "pkg/platform/format.h"
#include "pkg/platform/host.h"
#include "pkg/platform/log.h"
#include "pkg/platform/path.h"
#include "pkg/platform/strings.h"

namespace lunbridge::platform {
namespace {

// How long the systemd check may take; a bus that does not answer counts
// as no systemd.
constexpr std::chrono::seconds kSystemdCheckLimit{10};

// How much of a device is read before it is probed, to know it can be read.
constexpr size_t kProbeReadBytes = 4096;

// A mount-table field with its octal escapes ("\040" for a blank) undone.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The mount points of /proc/self/mountinfo (its fifth field), in order.
Result<std::vector<std::string>> MountPoints() {
  auto [text, err] = HostReadFile("/proc/self/mountinfo");
  if (err) return {{}, err};
  std::vector<std::string> points;
  for (const auto& line : Split(text, "\n")) {
    const auto f = Fields(line);
    if (f.size() >= 5) points.push_back(Unescape(f[4]));
  }
  return {points, Error()};
}

// `dir` with every link resolved, as the mount table names it.
Result<std::string> Resolved(const std::string& dir) {
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return {"", Error::FromErrno("stat", dir, errno)};
  return {buf, Error()};
}

bool IsCorruptedMount(int err) { return err == ENOTCONN || err == ESTALE || err == EIO || err == EHOSTDOWN; }

// The error of a failed run with what the program printed.
Error RunError(const std::string& what, const Error& err, const std::string& output) {
  const std::string_view out = TrimSpace(output);
  return err.WithMessage(out.empty() ? Sprintf("%s: %v", what, err) : Sprintf("%s: %v: %s", what, err, out));
}

bool RunsSystemd() {
  const auto deadline = std::chrono::steady_clock::now() + kSystemdCheckLimit;
  auto [out, err] = CombinedOutput("systemd-run", {"--description=lunbridge systemd check", "--scope", "--", "true"},
                                   {.deadline = deadline});
  if (err && err.kind() != Error::Kind::kNotFound && logging::V(4)) {
    logging::Infof("no systemd scope for mounts: %v", RunError("systemd-run", err, out));
  }
  return err.ok();
}

class HostMounter : public Mounter {
 public:
  explicit HostMounter(bool systemd) : systemd_(systemd) {}

  Result<bool> QuickIsNotMountPoint(const std::string& dir) override {
    struct stat st {}, parent {};
    if (::stat(dir.c_str(), &st) != 0) return {true, Error::FromErrno("stat", dir, errno)};
    const std::string up = CleanPath(dir) + "/..";
    if (::stat(up.c_str(), &parent) != 0) return {true, Error::FromErrno("stat", up, errno)};
    // Another device than its parent's, or the root of the tree.
    if (st.st_dev != parent.st_dev || st.st_ino == parent.st_ino) return {false, Error()};
    return {true, Error()};
  }

  Result<bool> TableIsNotMountPoint(const std::string& dir) override {
    auto [mounted, err] = IsMountPoint(dir);
    return {!mounted, err};
  }

  Result<std::vector<std::string>> MountPointsBelow(const std::string& dir) override {
    auto [path, err] = Resolved(dir);
    if (err) return {{}, err};
    auto [points, tableErr] = MountPoints();
    if (tableErr) return {{}, tableErr};
    std::vector<std::string> below;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (auto& p : points) {
      if (p == path || p.starts_with(prefix)) below.push_back(std::move(p));
    }
    return {below, Error()};
  }

  Result<bool> ProbePath(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {true, Error()};
    const int e = errno;
    if (e == ENOENT) return {false, Error()};
    return {IsCorruptedMount(e), Error::FromErrno("stat", path, e)};
  }

  Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
              const std::vector<std::string>& options) override {
    std::vector<std::string> args;
    if (!fstype.empty()) args.insert(args.end(), {"-t", fstype});
    if (!options.empty()) args.insert(args.end(), {"-o", Join(options, ",")});
    // The paths come from the request: "--" keeps one that starts with a
    // dash from being read as an option.
    args.insert(args.end(), {"--", source, target});
    auto [out, err] = Run("mount", args);
    if (err) return RunError(Sprintf("mount %s on %s", source, target), err, out);
    return Error();
  }

  Error Unmount(const std::string& target) override {
    auto [out, err] = CombinedOutput("umount", {"--", target});
    if (err) return RunError(Sprintf("umount %s", target), err, out);
    return Error();
  }

  Result<std::string> ProbeFormat(const std::string& device) override {
    // blkid answers "nothing found" also for a device it could not read, so
    // the device is read here first: only a device that was read can be
    // called blank.
    if (Error err = CanRead(device)) return {"", err};
    auto [out, err] = CombinedOutput("blkid", {"-p", "-s", "TYPE", "-s", "PTTYPE", "-o", "export", device});
    if (err) {
      // Exit status 2 without a word: no signature at all.
      if (err.kind() == Error::Kind::kExitStatus && err.code() == 2 && TrimSpace(out).empty()) return {"", Error()};
      return {"", RunError(Sprintf("probe of %s", device), err, out)};
    }
    std::string type, ptType;
    for (const auto& line : Split(out, "\n")) {
      if (line.starts_with("TYPE=")) type = line.substr(5);
      if (line.starts_with("PTTYPE=")) ptType = line.substr(7);
    }
    if (!type.empty()) return {type, Error()};
    if (!ptType.empty()) return {kPartitionedFormat, Error()};
    return {"", Errorf("probe of %s: a signature without a type", device)};
  }

 private:
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
    if (!systemd_) return CombinedOutput(program, args);
    std::vector<std::string> scoped = {"--description=lunbridge mount", "--scope", "--", program};
    scoped.insert(scoped.end(), args.begin(), args.end());
    return CombinedOutput("systemd-run", scoped);
  }

  static Error CanRead(const std::string& device) {
    auto [fd, err] = HostOpenFile(device, O_RDONLY, 0);
    if (err) return err.WithMessage(Sprintf("could not read device %s: %v", device, err));
    char buf[kProbeReadBytes];
    ssize_t n;
    do {
      n = ::pread(fd.get(), buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const Error readErr = Error::FromErrno("read", device, errno);
      return readErr.WithMessage(Sprintf("could not read device %s: %v", device, readErr));
    }
    if (n == 0) return Errorf("could not read device %s: no data", device);
    return Error();
  }

  const bool systemd_;
};

}  // namespace

Result<bool> IsMountPoint(const std::string& dir) {
  auto [path, err] = Resolved(dir);
  if (err) return {false, err};
  auto [points, tableErr] = MountPoints();
  if (tableErr) return {false, tableErr};
  return {std::find(points.begin(), points.end(), path) != points.end(), Error()};
}

std::shared_ptr<Mounter> NewHostMounter() { return std::make_shared<HostMounter>(RunsSystemd()); }

}  // namespace lunbridge::platform
