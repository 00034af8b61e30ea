/*
 * Answers the attach steps' mount questions from the set `mounted`, without touching the kernel's
 * mounts. Mount adds its target and Unmount erases it, so later lookups see the change, and tests
 * can also fill or read the set directly. Each method logs its call before anything can fail, and
 * an error given for a path is answered before the set is consulted.
 */
#include "test/support/fake_mounter.h"

#include <cerrno>
#include <filesystem>

#include "pkg/platform/strings.h"

namespace lunbridge::testing {

namespace fs = std::filesystem;
using platform::Error;

platform::Result<bool> FakeMounter::QuickIsNotMountPoint(const std::string& dir) {
  calls.push_back("quick " + dir);
  if (auto it = quickErrors.find(dir); it != quickErrors.end()) return {true, it->second};
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {true, Error::FromErrno("stat", dir, ENOENT)};
  return {!mounted.count(dir), Error()};
}

platform::Result<bool> FakeMounter::TableIsNotMountPoint(const std::string& dir) {
  calls.push_back("table " + dir);
  if (auto it = tableErrors.find(dir); it != tableErrors.end()) return {true, it->second};
  return {!mounted.count(dir), Error()};
}

platform::Result<std::vector<std::string>> FakeMounter::MountPointsBelow(const std::string& dir) {
  calls.push_back("below " + dir);
  if (auto it = belowErrors.find(dir); it != belowErrors.end()) return {{}, it->second};
  std::vector<std::string> out;
  for (const auto& m : mounted) {
    // The added slash keeps siblings out: below /a/b, /a/b/c is listed but /a/bc is not. `dir`
    // itself counts too.
    if (m == dir || m.starts_with(dir + "/")) out.push_back(m);
  }
  return {out, Error()};
}

platform::Result<bool> FakeMounter::ProbePath(const std::string& path) {
  calls.push_back("path " + path);
  if (auto it = pathErrors.find(path); it != pathErrors.end()) return {true, it->second};
  std::error_code ec;
  // Looks at the link itself, so a dangling link exists.
  return {fs::exists(fs::symlink_status(path, ec)), Error()};
}

Error FakeMounter::Mount(const std::string& source, const std::string& target, const std::string& fstype,
                         const std::vector<std::string>& options) {
  calls.push_back("mount " + source + " " + target + " " + fstype + " " + platform::Join(options, ","));
  Error err;
  // Each mount uses up one queued answer; an ok entry lets one succeed before a later failure.
  if (!mountErrors.empty()) {
    err = mountErrors.front();
    mountErrors.pop_front();
  }
  if (err.ok()) mounted.insert(target);
  return err;
}

Error FakeMounter::Unmount(const std::string& target) {
  calls.push_back("unmount " + target);
  if (unmountError.ok()) mounted.erase(target);
  return unmountError;
}

platform::Result<std::string> FakeMounter::ProbeFormat(const std::string& device) {
  calls.push_back("probe " + device);
  return format;
}

}  // namespace lunbridge::testing
