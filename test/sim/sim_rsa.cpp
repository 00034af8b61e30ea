/*
 * Holds an RSA key pair for the simulator by way of OpenSSL. Generate has to succeed first; the
 * public half then goes out as a hex modulus or as PEM, and Decrypt opens hex ciphertext made with
 * it under PKCS#1 v1.5 padding. Without a key the first two give an empty string and Decrypt gives
 * no value.
 */
#include "test/sim/sim_rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <random>

namespace lunbridge::sim {
namespace {

// Reads two digits per byte, in either case: "4f" gives 4 * 16 + 15 = 79. An odd length or any
// other character gives no value, while empty input gives an empty string.
std::optional<std::string> FromHex(const std::string& h) {
  if (h.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < h.size(); i += 2) {
    const int a = nib(h[i]), b = nib(h[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out += static_cast<char>(a * 16 + b);
  }
  return out;
}

}  // namespace

void SimRsaKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

platform::Error SimRsaKey::Generate(int bits) {
  // Frees a key held from before; if generation fails, none is left.
  key_.reset(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key_) return platform::Error("simulator: RSA key generation failed");
  return {};
}

std::string SimRsaKey::ModulusHex() const {
  // Has to start as null, so that OpenSSL allocates the number; it is then ours to free.
  BIGNUM* n = nullptr;
  if (!key_ || !EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n)) return "";
  char* hex = BN_bn2hex(n);
  std::string out = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(n);
  return out;
}

std::string SimRsaKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  std::string out;
  if (key_ && PEM_write_bio_PUBKEY(bio, key_.get()) == 1) {
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    // The data lies inside the BIO without a closing NUL, so it is copied by length before the BIO
    // is freed.
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return out;
}

std::optional<std::string> SimRsaKey::Decrypt(const std::string& cipherHex) const {
  const auto bytes = FromHex(cipherHex);
  if (!bytes || !key_) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
  if (!ctx) return std::nullopt;
  std::optional<std::string> out;
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  // The call without an output buffer only asks for the largest possible size. The second call
  // sets len to the real length, and the text is shortened to that.
  if (EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, nullptr, &len, in, bytes->size()) > 0) {
    std::string plain(len, '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, in, bytes->size()) > 0) {
      plain.resize(len);
      out = plain;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Gives two characters per byte, so RandomHex(8) is 16 long. Each thread has its own generator,
// which needs no lock.
std::string RandomHex(size_t bytes) {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xff);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace lunbridge::sim
