// A fake mount helper for the tests of the attach steps. Mount points are a
// set kept in memory; whether a path exists is asked of the real file
// system (tests use temporary directories). Every call is recorded as one
// line of text, and each answer can be replaced per path or per call.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pkg/platform/mount.h"

namespace lunbridge::testing {

class FakeMounter : public platform::Mounter {
 public:
  using Error = platform::Error;
  template <class T>
  using Result = platform::Result<T>;

  Result<bool> QuickIsNotMountPoint(const std::string& dir) override;
  Result<bool> TableIsNotMountPoint(const std::string& dir) override;
  Result<std::vector<std::string>> MountPointsBelow(const std::string& dir) override;
  Result<bool> ProbePath(const std::string& path) override;
  Error Mount(const std::string& source, const std::string& target, const std::string& fstype,
              const std::vector<std::string>& options) override;
  Error Unmount(const std::string& target) override;
  Result<std::string> ProbeFormat(const std::string& device) override;

  // Mount points, as the fake's mount table.
  std::set<std::string> mounted;
  // Errors answered by the tests of one path (the answer stays as it would
  // be without the error: not a mount point, existing for ProbePath).
  std::map<std::string, Error> quickErrors, tableErrors, belowErrors, pathErrors;
  // The answers of the next mounts, in order; a mount without one succeeds
  // and adds its target to `mounted`.
  std::deque<Error> mountErrors;
  Error unmountError;
  // The probe's answer.
  Result<std::string> format{"", Error()};

  // "quick DIR", "table DIR", "below DIR", "path P", "mount SRC TGT TYPE OPT,OPT",
  // "unmount TGT", "probe DEV", in call order.
  std::vector<std::string> calls;
};

}  // namespace lunbridge::testing
