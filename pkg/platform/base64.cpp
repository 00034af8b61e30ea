/*
 * Wraps OpenSSL's block functions, which turn three bytes into four characters and back. Decoding
 * first drops line breaks and checks alphabet, padding and length itself, because the decoder
 * reports only that it failed, not where.
 */
#include "pkg/platform/base64.h"

#include <openssl/evp.h>

#include <vector>

#include "pkg/platform/format.h"

namespace lunbridge::platform {

// Every started group of three bytes takes four characters: 4 bytes need 4 * ((4 + 2) / 3) = 8,
// plus one for the NUL that the resize cuts off.
std::string EncodeBase64(std::string_view bytes) {
  // The encoder ends its output with a NUL of its own.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> DecodeBase64(const std::string& given) {
  auto isAlphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // The text without line breaks, and where each of its bytes stood.
  std::string text;
  // For "QU\nJD" this holds 0, 1, 3, 4, so a bad character at index 2 of the stripped text is
  // reported as byte 3 of the input.
  std::vector<size_t> at;
  for (size_t i = 0; i < given.size(); ++i) {
    if (given[i] == '\r' || given[i] == '\n') continue;
    text += given[i];
    at.push_back(i);
  }
  auto illegal = [&](size_t i) {
    return Result<std::string>{"", Errorf("illegal base64 data at input byte %d", i < at.size() ? at[i] : given.size())};
  };
  // At most two "=" count as padding; a third stays in the text and fails the alphabet check.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i + pad < text.size(); ++i) {
    if (!isAlphabet(text[i])) return illegal(i);
  }
  // Points at the start of the incomplete group: 6 characters give index 4.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  if (text.empty()) return {"", {}};
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {"", Error("illegal base64 data")};
  // "QQ==" decodes to 3 bytes, of which 3 - 2 = 1 is real.
  out.resize(static_cast<size_t>(n) - pad);  // the decoder counts the padding's bytes too
  return {std::move(out), Error()};
}

}  // namespace lunbridge::platform
