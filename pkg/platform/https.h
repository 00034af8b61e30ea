// HTTPS transport for the storage systems' management APIs.
//
// Every call builds a client of its own (one libcurl handle) and drops it
// afterwards: nothing is reused or remembered between calls, no cookie is
// kept, no proxy is used whatever the environment says, no client
// certificate is sent, redirects are not followed. The server's certificate
// is verified against the host's trusted authorities. Custom header names
// are written in canonical capitalisation ("x-csrf-token" -> "X-Csrf-Token").
//
// A call fails (returns an error) only when no reply arrived: the request
// could not be built, the connection or TLS handshake failed, or a limit
// passed before the status line came. Once a status line has arrived the
// call succeeds and a failure to read the rest shows in HttpReply::bodyError.
//
// Time limits: connecting (TCP and TLS handshake) and the whole request are
// bounded (HttpsLimits), so that no request hangs a CSI call for ever.
// Tests may shorten them and may trust a CA of their own; production never
// calls those hooks. Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST" or "DELETE"
  std::string url;             // http:// or https:// only
  HttpHeaders headers;         // written in canonical capitalisation
  std::string body;            // sent when not empty
};

struct HttpReply {
  long status = 0;
  HttpHeaders headers;  // of the final reply, in the order received
  std::string body;
  Error bodyError;      // set when the body could not be read whole

  // Every value of a header (names compared without regard to case), in order.
  std::vector<std::string> Values(std::string_view name) const;
};

// Whether the request can be built: a known method, an http:// or https://
// URL that parses, header names and values without line breaks.
Error CheckRequest(const HttpRequest& request);

// Sends one request on a fresh client (CheckRequest first).
Result<HttpReply> HttpsDo(const HttpRequest& request);

// "content-type" -> "Content-Type"; a name holding a character that cannot be
// part of a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HttpsLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};

HttpsLimits GetHttpsLimits();
// Test hooks: shorter limits; an extra CA file (PEM) to trust in place of the
// host's store ("" restores the host's store).
void SetHttpsLimitsForTest(HttpsLimits limits);
void TrustCaFileForTest(std::string pem_path);

}  // namespace lunbridge::platform
