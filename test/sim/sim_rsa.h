// The storage-system simulators' side of the RSA login: a key pair made at
// start, its public half as the storage systems hand it out (a bare
// hexadecimal modulus, or a PEM SubjectPublicKeyInfo), and the decryption
// of what a client sent, so that tests prove the encryption end to end.
// Also the random texts the simulators hand out as sessions and nonces.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/platform/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace lunbridge::sim {

class SimRsaKey {
 public:
  platform::Error Generate(int bits);
  std::string ModulusHex() const;  // upper-case hexadecimal, as BN_bn2hex writes it
  std::string PublicPem() const;   // "-----BEGIN PUBLIC KEY-----" ...
  // The plain text of a PKCS #1 v1.5 ciphertext given in hexadecimal (either
  // case), or none when it does not decrypt.
  std::optional<std::string> Decrypt(const std::string& cipherHex) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const;
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// `bytes` random bytes as lower-case hexadecimal.
std::string RandomHex(size_t bytes);

}  // namespace lunbridge::sim
