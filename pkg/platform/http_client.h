// HTTP/1.1 for the HTTPS transport: URLs, and one request with its reply
// over a pooled connection (http_conn.h).
//
// ParseHttpUrl accepts http:// and https:// URLs with a host (a name, an
// IPv4 address or a bracketed IPv6 address), an optional port and an
// optional userinfo, which becomes a Basic authorization as libraries
// commonly send it; the fragment is not sent. Blanks and control
// characters are refused anywhere in the URL.
//
// Exchange sends the request on a kept connection to the endpoint when there
// is one, else on a new one, and reads the reply (http_reply.h): the status
// line, the headers in the order received (names in canonical
// capitalisation), and the body framed by Content-Length, chunked coding or
// the end of the connection. Interim (1xx) replies are skipped; redirects
// are not followed. A connection whose reply ended cleanly goes back to the
// pool; any other is closed, so that no rest of a reply can answer the next
// request of whichever user takes it. The server may close a kept
// connection just as a request goes out on it; so a request of any method
// whose write fails on a kept connection is sent once more on a new one (it
// never reached the server whole), and so is a GET that was written but
// failed before any byte of its reply came. A POST or DELETE that was written whole is never sent twice: the
// server may have acted on it; nor is a request ended by a limit or its call.
//
// Limits: each connecting (name lookup, TCP and TLS handshake; the first
// and that of a request sent once more) within `connect`, the whole
// exchange within `total`, both ending at the call's deadline or cancel;
// the reply within `reply` (http_reply.h). A failure before the status line
// arrived is the returned error; after it, the reply is returned and a
// failure to read the rest is its bodyError. Error texts are the bare causes; the transport adds the method
// and URL.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_conn.h"
#include "pkg/platform/http_reply.h"
#include "pkg/platform/https.h"

namespace lunbridge::platform {

struct HttpUrl {
  Endpoint endpoint;       // caFile left empty
  std::string target;      // "/path?query", "/" when the URL has no path
  std::string hostHeader;  // "host", "host:8443", "[::1]:8443"
  std::string authorization;  // "Basic ..." from the userinfo, or ""
};

Result<HttpUrl> ParseHttpUrl(std::string_view url);

struct ExchangeLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
  ReplyLimits reply;
};

Result<HttpReply> Exchange(const CallContext& ctx, const HttpRequest& req, const HttpUrl& url,
                           const ExchangeLimits& limits, const std::string& caFile);

}  // namespace lunbridge::platform
