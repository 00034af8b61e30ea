/*
 * Builds a short certificate chain in memory and writes it out for a TLS server and its clients.
 * MakeTestCerts makes two P-256 keys, has MakeCert sign the CA with its own key and the server
 * certificate with the CA's, then stores three PEM files. The CA's private key is never written,
 * so nothing more can be signed with it after the call.
 */
#include "test/sim/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace lunbridge::sim {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

platform::Error SslError(const std::string& what) { return platform::Error("openssl: " + what); }

// Adds one extension written in OpenSSL's configuration syntax. X509_add_ext stores a copy, so
// `ext` is freed whether or not that worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero: 2 means X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly slow clock does not reject it, and for seven days from
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself. The subject must be filled in by now, because
  // the issuer name is copied from it.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (ca) {
    // The "hash" identifier is computed from the certificate's public key, which therefore has to
    // be set before this.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Clients that connect by address look for an IP entry in the alternative names; a DNS entry
    // would not match 127.0.0.1.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last, since the signature covers every field and extension set above.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  const bool ok = cert ? PEM_write_X509(f, cert) == 1 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closes the file even after a failed write, and counts a failed close as an error because
  // buffered data may be lost there.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

platform::Result<TestCerts> MakeTestCerts(const std::string& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return {{}, SslError("key generation failed")};
  Cert ca = MakeCert(ca_key.get(), "lunbridge test CA", nullptr, nullptr, true, 1);
  if (!ca) return {{}, SslError("CA certificate failed")};
  Cert server = MakeCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);
  if (!server) return {{}, SslError("server certificate failed")};
  TestCerts out{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  if (!WritePem(out.ca_pem, ca.get(), nullptr) || !WritePem(out.server_pem, server.get(), nullptr) ||
      !WritePem(out.server_key, nullptr, server_key.get())) {
    return {{}, platform::Error("cannot write certificates into " + dir)};
  }
  return {out, {}};
}

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

}  // namespace lunbridge::sim
