// HTTPS transport for the storage systems' management APIs.
//
// HTTP/1.1 over TCP or TLS (http_client.h). Connections are kept and reused
// within and across calls (http_conn.h: bounded in number and idle time,
// never across another trust setting); nothing else is remembered between
// calls: no cookie is kept, no proxy is used whatever the environment says,
// no client certificate is sent, redirects are not followed. The server's
// certificate is verified against the host's trusted authorities and must
// name the URL's host. Custom header names are written in canonical
// capitalisation ("x-csrf-token" -> "X-Csrf-Token").
//
// A call fails (returns an error) only when no reply arrived: the request
// could not be built, the connection or TLS handshake failed, or a limit
// passed before the status line came. Once a status line has arrived the
// call succeeds and a failure to read the rest shows in HttpReply::bodyError.
//
// Bounds, so that no storage system can hang or exhaust a CSI call:
// - connecting (TCP and TLS handshake; counted afresh for a request sent
//   once more) and the whole request each have a fixed limit
//   (HttpsLimits), and both end at the call's deadline;
// - a call whose deadline has passed, or whose caller has cancelled, sends
//   nothing; a cancel during the request ends it within about 100 ms (the
//   waits look at it that often, http_conn.h);
// - at most HttpsLimits::maxReply bytes of a reply (headers and body) are
//   kept, and its head is at most maxHead bytes and maxHeadLines lines:
//   past that the reply counts as one that cannot be read.
// A request that the call ends fails with kind kDeadline, like one past a
// fixed limit; its text ends in "context deadline exceeded" or "context
// canceled".
// URLs in error texts never show their userinfo, and are cut like any
// outside text (ShownUrl): a path or query may carry ids from a reply.
//
// Tests may shorten the limits and may trust a CA of their own; production
// never calls those hooks. Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/context.h"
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

// Sends one request (CheckRequest first) on a kept connection to the URL's
// endpoint when there is one, else on a new one, within the bounds above and
// the deadline of `ctx`.
Result<HttpReply> HttpsDo(const CallContext& ctx, const HttpRequest& request);

// `url` without its userinfo, for every text that shows a URL:
// "https://u:p@h/x" -> "https://h/x". Everything between the scheme (or the
// start, without one) and the last "@" goes, since a password that breaks
// the URL's syntax may hold any character; a later "@" costs the text only
// some of its host and path.
std::string RedactUrl(std::string_view url);
// A URL as error texts and log lines show it: RedactUrl, then cut to
// kMaxOutsideText like any outside text (CutText).
std::string ShownUrl(std::string_view url);

// "content-type" -> "Content-Type"; a name holding a character that cannot be
// part of a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

struct HttpsLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
  // Far beyond any real reply of a management API.
  size_t maxReply = size_t{4} << 20;
  // The head of a reply (http_reply.h), well below maxReply: a reply of
  // thousands of tiny headers costs far more memory than its bytes.
  size_t maxHead = size_t{64} << 10;
  size_t maxHeadLines = 256;
};

HttpsLimits GetHttpsLimits();
// Test hooks: shorter limits; an extra CA file (PEM) to trust in place of the
// host's store ("" restores the host's store).
void SetHttpsLimitsForTest(HttpsLimits limits);
void TrustCaFileForTest(std::string pem_path);

}  // namespace lunbridge::platform
