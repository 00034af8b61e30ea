// Certificates for test servers, made at run time with OpenSSL: a CA and a
// server certificate it signs for 127.0.0.1 and localhost, written as PEM
// files into a directory of the caller's choosing (ca.pem, server.pem,
// server.key). Nothing here is used by production code.
#pragma once

#include <string>

#include "pkg/platform/error.h"

namespace lunbridge::sim {

struct TestCerts {
  std::string ca_pem;       // path of the CA certificate
  std::string server_pem;   // path of the server certificate
  std::string server_key;   // path of the server's private key
};

platform::Result<TestCerts> MakeTestCerts(const std::string& dir);

// A fresh private temporary directory ("/tmp/<prefix>XXXXXX").
std::string MakeTempDir(const std::string& prefix);

}  // namespace lunbridge::sim
