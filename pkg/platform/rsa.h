// RSA public keys and PKCS #1 v1.5 encryption, over OpenSSL 3.
//
// A key comes either from a bare hexadecimal modulus (with the public
// exponent 65537) or from the DER bytes of an X.509 SubjectPublicKeyInfo,
// usually taken from the first PEM block of a text. Encryption draws its
// padding from OpenSSL's default random source, a CSPRNG, so the same
// message gives a different ciphertext every time. Keys are immutable and
// may be used from any number of threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace lunbridge::platform {

class PublicKey {
 public:
  // Modulus in hexadecimal digits only (no sign, no prefix), exponent 65537.
  static Result<PublicKey> FromRsaModulusHex(std::string_view hex);
  // A DER SubjectPublicKeyInfo of any algorithm; trailing bytes are an error.
  static Result<PublicKey> ParsePkix(std::string_view der);

  bool IsRsa() const;
  // Size of the modulus in bytes (0 for a key that is not RSA).
  size_t Size() const;
  // RSA with PKCS #1 v1.5 padding; the ciphertext is Size() bytes. A message
  // longer than Size() - 11 bytes is refused.
  Result<std::string> EncryptPkcs1v15(std::string_view message) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::shared_ptr<EVP_PKEY> key_;
};

struct PemBlock {
  std::string type;   // the label after "BEGIN ", e.g. "PUBLIC KEY"
  std::string bytes;  // the decoded content
};
// The first PEM block in `text`; text before it is skipped. None when the
// text holds no well-formed block.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// Two lower-case hexadecimal digits per byte, no separators.
std::string LowerHex(std::string_view bytes);

}  // namespace lunbridge::platform
