// formatAndMount: makes an attached block device usable at a directory.
// Unless the mount is read-only the device is checked with "fsck -a" first
// (exit status 4, errors left uncorrected, fails before any mount); then it
// is mounted. Only when that mount fails and the probe finds no signature
// at all is a filesystem of the requested type made ("ext4" when none is
// asked for) and the device mounted again. A device that carries anything
// (a filesystem of any type, a partition table) is never formatted, and
// neither is one the probe could not read. Runs on the caller's thread,
// keeps nothing, undoes nothing.
#pragma once

#include <string>
#include <vector>

#include "pkg/iscsi/libs/iscsi.h"

namespace lunbridge::libs {

// `options` are used with "defaults" appended; a read-only mount is one
// whose options hold "ro".
platform::Error formatAndMount(const MountRunner& mounter, const std::string& source, const std::string& target,
                               const std::string& fstype, const std::vector<std::string>& options);

}  // namespace lunbridge::libs
