// Base64 of the standard alphabet with padding (RFC 4648 section 4), and
// nothing else: no blanks, no line breaks, no URL alphabet, no missing "=".
// Errors read "illegal base64 data at input byte N".
#pragma once

#include <string>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

Result<std::string> DecodeBase64(const std::string& text);

}  // namespace lunbridge::platform
