#include "pkg/platform/rsa.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdint>
#include <vector>

namespace lunbridge::platform {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The error of a failed OpenSSL step, with OpenSSL's own reason when it
// left one. The queue is emptied so that the next call starts clean.
Error OpenSslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string("crypto/rsa: ") + what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string("crypto/rsa: ") + what + ": " + buf);
}

}  // namespace

void PublicKey::Free::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

Result<PublicKey> PublicKey::FromRsaModulusHex(std::string_view hex) {
  if (hex.empty()) return {PublicKey{}, Error("crypto/rsa: empty modulus")};
  for (unsigned char c : hex) {
    if (!std::isxdigit(c)) return {PublicKey{}, Error("crypto/rsa: modulus is no hexadecimal number")};
  }
  const std::string text(hex);
  BIGNUM* raw = nullptr;
  if (BN_hex2bn(&raw, text.c_str()) == 0) return {PublicKey{}, OpenSslError("modulus")};
  std::unique_ptr<BIGNUM, BnFree> n(raw);
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  if (!e || !BN_set_word(e.get(), 65537)) return {PublicKey{}, OpenSslError("exponent")};

  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return {PublicKey{}, OpenSslError("key parameters")};
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return {PublicKey{}, OpenSslError("public key")};
  }
  PublicKey out;
  out.key_.reset(key, Free{});
  return {std::move(out), {}};
}

Result<PublicKey> PublicKey::ParsePkix(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!key) return {PublicKey{}, OpenSslError("parse public key")};
  PublicKey out;
  out.key_.reset(key, Free{});
  if (p != end) return {PublicKey{}, Error("crypto/rsa: trailing data after the public key")};
  return {std::move(out), {}};
}

bool PublicKey::IsRsa() const { return key_ && EVP_PKEY_is_a(key_.get(), "RSA"); }

size_t PublicKey::Size() const { return IsRsa() ? static_cast<size_t>(EVP_PKEY_get_size(key_.get())) : 0; }

Result<std::string> PublicKey::EncryptPkcs1v15(std::string_view message) const {
  if (!IsRsa()) return {"", Error("crypto/rsa: not an RSA key")};
  const size_t k = Size();
  if (k < 11 || message.size() > k - 11) return {"", Error("crypto/rsa: message too long for RSA key size")};
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return {"", OpenSslError("encryption set-up")};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(message.data());
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, message.size()) <= 0) return {"", OpenSslError("encryption")};
  std::string out(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, message.size()) <= 0) {
    return {"", OpenSslError("encryption")};
  }
  out.resize(len);
  return {std::move(out), {}};
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  std::optional<PemBlock> out;
  if (ok == 1) out = PemBlock{name, std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();  // "no start line" and the like are answered by the empty result
  return out;
}

std::string LowerHex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace lunbridge::platform
