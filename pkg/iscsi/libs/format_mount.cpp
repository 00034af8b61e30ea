/*
 * Lets the mount attempt itself show whether a device needs a filesystem. formatAndMount runs
 * CheckFilesystem for writable mounts, tries to mount, and asks ProbeFormat what is on the device
 * after a failure, so a device that mounts at once does not come near mkfs. MkfsArgs supplies the
 * arguments when the probe finds nothing.
 */
#include "pkg/iscsi/libs/format_mount.h"

#include <algorithm>

#include "pkg/platform/log.h"

namespace lunbridge::libs {

using platform::Error;
using platform::Errorf;

namespace {

// The filesystem maker's arguments for a type: ext3 and ext4 are made
// without reserved blocks, ext4 with its tables written in full now, so
// that no background initialisation runs under the mounted filesystem.
std::vector<std::string> MkfsArgs(const std::string& type, const std::string& source) {
  // -F keeps mkfs from stopping to ask when the device is a whole disk and not a partition. For
  // xfs the list is just the device.
  if (type == "ext4") return {"-F", "-m0", "-E", "lazy_itable_init=0,lazy_journal_init=0", source};
  if (type == "ext3") return {"-F", "-m0", source};
  return {source};
}

// Runs fsck; an error only for errors it found and could not correct.
Error CheckFilesystem(const MountRunner& mounter, const std::string& source) {
  if (logging::V(4)) logging::Infof("Checking for issues with fsck on disk: %s", source);
  auto [out, err] = mounter.exec("fsck", {"-a", source});
  if (err.ok()) return Error();
  if (err.kind() == Error::Kind::kNotFound) {
    logging::Warningf("'fsck' not found on system; continuing mount without running 'fsck'.");
    return Error();
  }
  // Without an exit status there is no verdict from fsck, so the mount that follows has to decide.
  if (err.kind() != Error::Kind::kExitStatus) return Error();
  if (err.code() == 1) {
    logging::Infof("Device %s has errors which were corrected by fsck.", source);
  } else if (err.code() == 4) {
    return Errorf("'fsck' found errors on device %s but could not correct them: %s.", source, out);
  } else if (err.code() > 4) {
    logging::Infof("`fsck` error %s", out);
  }
  return Error();
}

}  // namespace

Error formatAndMount(const MountRunner& mounter, const std::string& source, const std::string& target,
                     const std::string& fstype, const std::vector<std::string>& options) {
  // The match is on a whole entry: {"ro", "noatime"} is read-only, the single string "ro,noatime"
  // is not.
  const bool readOnly = std::find(options.begin(), options.end(), "ro") != options.end();
  std::vector<std::string> opts = options;
  opts.push_back("defaults");

  if (!readOnly) {
    if (Error err = CheckFilesystem(mounter, source)) return err;
  }

  if (logging::V(4)) logging::Infof("Attempting to mount disk: %s %s %s", fstype, source, target);
  const Error mountErr = mounter.mount->Mount(source, target, fstype, opts);
  if (mountErr.ok()) return Error();

  // A probe error returns before mkfs is reached, because an unreadable device must not pass for
  // an empty one.
  auto [existing, probeErr] = mounter.mount->ProbeFormat(source);
  if (probeErr) return probeErr;
  if (!existing.empty()) {
    // The mount error goes back unchanged unless the types differ: xfs requested on a device
    // holding ext4 gets the message that names both.
    if (fstype.empty() || fstype == existing) return mountErr;
    return Errorf("failed to mount the volume as %q, it already contains %s. Mount error: %v", fstype, existing,
                  mountErr);
  }
  if (readOnly) return Error("failed to mount unformatted volume as read only");

  // Mount takes an empty type but mkfs needs a name to run, here "mkfs.ext4". The second mount
  // then uses this type too.
  const std::string type = fstype.empty() ? "ext4" : fstype;
  const std::vector<std::string> args = MkfsArgs(type, source);
  logging::Infof("Disk %q appears to be unformatted, attempting to format as type: %q with options: %v", source,
                 type, args);
  auto [out, mkfsErr] = mounter.exec("mkfs." + type, args);
  if (mkfsErr) {
    logging::Errorf("format of disk %q failed: type:(%q) target:(%q) options:(%q)error:(%v)", source, type, target,
                    opts, mkfsErr);
    return mkfsErr;
  }
  logging::Infof("Disk successfully formatted (mkfs): %s - %s %s", type, source, target);
  return mounter.mount->Mount(source, target, type, opts);
}

}  // namespace lunbridge::libs
