// The StorageClass parameters of a create that are parsed as text: the
// Base64 storage policy name, the description's length in code points, the
// Zarn access list split at commas, and the Vesk decimal integers. Each is
// checked against an independent reading of the same rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/platform/base64.h"
#include "pkg/platform/strings.h"

namespace {

// One code point per valid UTF-8 sequence, one per byte otherwise: decode
// the sequence a lead byte announces and judge the value it gives.
size_t CodePointsReference(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = len != 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    i += valid ? len : 1;
  }
  return count;
}

bool IsDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString(256);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  // Every standard encoding decodes to its bytes; a text that decodes holds
  // whole groups of four (line ends aside), each worth three bytes.
  const auto [decoded, decodeErr] = platform::DecodeBase64(platform::EncodeBase64(bytes));
  FUZZ_CHECK(!decodeErr && decoded == bytes);
  const auto [out, err] = platform::DecodeBase64(text);
  if (!err) {
    std::string groups;
    for (const char c : text) {
      if (c != '\r' && c != '\n') groups += c;
    }
    FUZZ_CHECK(groups.size() % 4 == 0);
    const size_t pad = groups.ends_with("==") ? 2 : groups.ends_with("=") ? 1 : 0;
    FUZZ_CHECK(out.size() == groups.size() / 4 * 3 - pad);
  }

  FUZZ_CHECK(platform::CountCodePoints(text) == CodePointsReference(text));

  const auto acl = platform::Split(text, ",");
  std::string joined;
  for (size_t i = 0; i < acl.size(); ++i) joined += (i ? "," : "") + acl[i];
  FUZZ_CHECK(joined == text);

  const auto [v, perr] = platform::ParseInt(text);
  if (!IsDecimal(text)) {
    FUZZ_CHECK(perr);
  } else {
    errno = 0;
    char* end = nullptr;
    const long long want = std::strtoll(text.c_str(), &end, 10);
    FUZZ_CHECK(perr ? errno == ERANGE : (errno == 0 && v == want));
  }
  return 0;
}
