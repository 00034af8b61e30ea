// Base64 of the standard alphabet with padding (RFC 4648 section 4).
//
// EncodeBase64 writes it on one line, however long.
//
// DecodeBase64 reads it as the common standard decoders read it: carriage
// returns and line feeds are skipped wherever they stand (a value from a
// YAML block scalar ends in one); nothing else is: no blanks, no URL
// alphabet, no missing "=". Errors read "illegal base64 data at input
// byte N", N counting the bytes of `text` as given.
#pragma once

#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

std::string EncodeBase64(std::string_view bytes);
Result<std::string> DecodeBase64(const std::string& text);

}  // namespace lunbridge::platform
