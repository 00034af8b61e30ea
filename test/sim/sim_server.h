// SimServer: the HTTP plumbing the storage-system simulators share. It
// serves HTTP or HTTPS (with a CA and a server certificate made at start,
// see CaFile) on a loopback port, records every request, plays the faults
// set per method and path, and hands the rest to the simulator's routes.
// Requests under "/_sim/" go to the simulator's control routes unrecorded
// and without faults. Thread-safe; nothing here logs through the driver's
// logger.
//
// Every password, ciphertext, cookie, nonce and token that a simulator is
// given or hands out goes into the run's secrets (test/support/secrets_seen.h),
// so that tests can check that none reached a log line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "test/support/secrets_seen.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace lunbridge::sim {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::string peer;   // "address:port" of the connection it came on

  // The first value of a header (names compared without case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The exact name a header was sent with, or "".
  std::string HeaderName(std::string_view name) const;
};

struct Fault {
  int status = 0;                      // 0 keeps the normal status
  std::optional<std::string> body;     // replaces the normal body
  std::chrono::milliseconds delay{0};  // waited before answering
  bool cutBody = false;                // headers go out, then the body is cut
  int times = -1;                      // requests it applies to; -1 all
};

// How many connections are served at once (0: the HTTP library's default)
// and how many requests one kept-alive connection carries (0: the
// library's default, 5).
struct SimCapacity {
  int workers = 0;
  int keepAliveRequests = 0;
};

class SimServer {
 public:
  using Routes = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit SimServer(bool tls, SimCapacity capacity = SimCapacity());
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Serves on 127.0.0.1:`port` (0: any free port) until Stop. `name` names
  // the temporary directory of the certificates.
  platform::Error Start(int port, const std::string& name, Routes routes, Routes control);
  void Stop();
  std::string BaseUrl() const;  // "http(s)://127.0.0.1:<port>"
  int Port() const;
  std::string CaFile() const;   // the CA certificate to trust (TLS only)

  // Faults for requests of `method` to `path` (exact, without query).
  void SetFault(const std::string& method, const std::string& path, const Fault& fault);
  void ClearFaults();

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  void ClearRequests();
  // How many connections the recorded requests came on.
  size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

using testing::AddSecret;
using testing::SecretsSeen;

}  // namespace lunbridge::sim
