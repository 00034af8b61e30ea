// The Zarn login page: the modulus search, checked against the regular
// expression it implements (run by RE2 over bytes), and the encryption of
// a password with whatever modulus the page names.
#include <re2/re2.h>

#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/zarn_token.h"

namespace {

const RE2& Reference() {
  static const RE2* re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);  // \s and \S over bytes, as the page is read
    return new RE2(R"(\s*window\.RSAModulus\s=\s'(\S*?)')", o);
  }();
  return *re;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string_view page = fuzz::Text(data, size);
  const std::optional<std::string> got = libs::FindModulus(page);
  std::string want;
  const bool found = RE2::PartialMatch(page, Reference(), &want);
  FUZZ_CHECK(got.has_value() == found);
  if (!got) return 0;
  FUZZ_CHECK(*got == want);

  const auto [cipher, err] = libs::EncryptPassword(*got, "fuzz-password");
  if (!err.badModulus && !err.err) {
    // Lower-case hex of exactly the modulus's length in bytes.
    FUZZ_CHECK(!cipher.empty() && cipher.size() % 2 == 0);
    for (const char c : cipher) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  } else {
    FUZZ_CHECK(cipher.empty());
  }
  return 0;
}
