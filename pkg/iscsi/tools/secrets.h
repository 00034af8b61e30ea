// Secrets: one set of CHAP credentials. SecretsType "chap" (exactly) switches
// CHAP on; an empty record means CHAP is off. The mutual-CHAP fields are
// carried but nothing fills them.
#pragma once

#include <string>

#include "pkg/platform/format.h"

namespace lunbridge::tools {

struct Secrets {
  std::string SecretsType;
  std::string UserName;
  std::string Password;
  std::string UserNameIn;
  std::string PasswordIn;

  bool operator==(const Secrets&) const = default;
};

// Printed as a reference only: the record holds a CHAP password.
inline platform::Value ToValue(const Secrets& s) { return platform::RefValue(&s, "*tools.Secrets"); }

}  // namespace lunbridge::tools
