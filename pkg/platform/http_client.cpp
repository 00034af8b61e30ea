/*
 * Turns a URL into connection parameters, then carries one request and its reply over a pooled or
 * fresh connection. ParseHttpUrl validates the text and derives the endpoint, request target, Host
 * value and optional authorization. Exchange serialises these once, then loops over taking or
 * dialling a connection, writing, and reading the reply. One absolute time limit spans that loop,
 * so a second attempt gets only the time that is left. Nothing here holds state between calls;
 * kept connections live in the pool behind TakeIdle and PutIdle.
 */
#include "pkg/platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "pkg/platform/base64.h"
#include "pkg/platform/http_reply.h"
#include "pkg/platform/strings.h"

namespace lunbridge::platform {
namespace {

using Clock = CallContext::Clock;

// Gives nullopt when a '%' lacks two hex digits after it, so "%4" fails while "%41" becomes "A". A
// '+' stays a plus.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    // Both characters were checked as hex digits above, so stoi cannot throw here.
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool HostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

std::string Request(const HttpRequest& req, const HttpUrl& url) {
  std::string out = req.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader + "\r\n";
  bool auth = false;
  for (const auto& [k, v] : req.headers) {
    const std::string name = CanonicalHeaderKey(k);
    // An Authorization header from the caller, in any letter case, wins over the URL's userinfo,
    // so the two are never both sent.
    auth = auth || EqualFold(name, "Authorization");
    out += name + ": " + v + "\r\n";
  }
  if (!auth && !url.authorization.empty()) out += "Authorization: " + url.authorization + "\r\n";
  out += "Accept: */*\r\n";
  // An empty body still announces a length of 0 for methods other than GET. A body set on a GET is
  // dropped.
  if (req.method != "GET") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  if (req.method != "GET") out += req.body;
  return out;
}

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

// On an error the returned HttpUrl is only partly filled, so the error has to be checked before
// any field is used.
Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  HttpUrl u;
  // The target is later copied unescaped into the request line, where a blank or line break would
  // change the request's structure.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return {u, Error("invalid character in URL")};
  }
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {u, Error("missing protocol scheme")};
  const std::string scheme = ToLower(url.substr(0, sep));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return {u, Error("invalid protocol scheme")};
    }
  }
  if (scheme != "http" && scheme != "https") return {u, Error("unsupported protocol scheme \"" + scheme + "\"")};
  u.endpoint.tls = scheme == "https";
  std::string_view rest = url.substr(sep + 3);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (const size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);

  // The last '@' ends the userinfo and the first ':' within it splits user from password, so a
  // password may hold either character unescaped. Decoding comes after the split, so an escaped
  // "%3A" does not act as the separator.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    const auto user = PercentDecode(info.substr(0, colon));
    const auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !pass) return {u, Error("invalid userinfo")};
    u.authorization = "Basic " + EncodeBase64(*user + ":" + *pass);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {u, Error("missing ']' in host")};
    // The brackets are stripped for dialling: "[::1]:8443" gives host "::1" and port "8443". They
    // return in hostHeader below.
    u.endpoint.host = std::string(authority.substr(1, close - 1));
    for (unsigned char c : u.endpoint.host) {
      if (!std::isxdigit(c) && c != ':' && c != '.') return {u, Error("invalid IPv6 address")};
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {u, Error("invalid port")};
    if (!after.empty()) port = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    u.endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (unsigned char c : u.endpoint.host) {
      if (!HostChar(c)) return {u, Error("invalid host")};
    }
  }
  if (u.endpoint.host.empty()) return {u, Error("no host in URL")};
  u.endpoint.port = u.endpoint.tls ? 443 : 80;
  if (!port.empty()) {
    // The length cap keeps stoi within int: at most 99999 reaches the range check. An empty port,
    // as in "host:", skips this block and keeps the scheme's default.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {u, Error("invalid port")};
    }
    const int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return {u, Error("invalid port")};
    u.endpoint.port = p;
  }
  const bool v6 = u.endpoint.host.find(':') != std::string::npos;
  u.hostHeader = v6 ? "[" + u.endpoint.host + "]" : u.endpoint.host;
  if (u.endpoint.port != (u.endpoint.tls ? 443 : 80)) u.hostHeader += ":" + std::to_string(u.endpoint.port);
  return {u, {}};
}

Result<HttpReply> Exchange(const CallContext& ctx, const HttpRequest& req, const HttpUrl& url,
                           const ExchangeLimits& limits, const std::string& caFile) {
  const auto start = Clock::now();
  const Wait total{start + limits.total, "request timed out after " + Ms(limits.total), &ctx};
  // The CA file is part of the pool key, so a connection verified against one CA file is not
  // reused for a request that names another.
  Endpoint ep = url.endpoint;
  ep.caFile = caFile;
  const std::string bytes = Request(req, url);

  for (int attempt = 0;; ++attempt) {
    // A call that has ended sends nothing.
    if (Error err = total.Over()) return {HttpReply{}, err};
    // Only the first attempt looks in the pool. The second always dials, so a run of stale kept
    // connections cannot prolong the loop.
    std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle(ep) : nullptr;
    if (!conn) {
      // Each dial has its connect limit, within what is left of the whole.
      const auto now = Clock::now();
      // The earlier limit applies, along with its own error text. With 5 s to connect and 30 s in
      // total, a dial begun at 27 s gets the remaining 3 s and reports the request timeout.
      const Wait connect = now + limits.connect < total.limit
                               ? Wait{now + limits.connect, "connection timed out after " + Ms(limits.connect), &ctx}
                               : total;
      auto [fresh, err] = Conn::Dial(ep, connect);
      if (err) return {HttpReply{}, err};
      conn = std::move(fresh);
    }
    // True at most once per call, which bounds the loop to two attempts.
    const bool retryable = conn->reused && attempt == 0;
    // Until the reply has been read whole, each way out destroys the connection without sending a
    // TLS close.
    conn->clean = false;
    if (Error err = conn->WriteAll(bytes, total)) {
      // A kept connection the server closed: the request did not get there.
      if (retryable && err.kind() != Error::Kind::kDeadline) continue;
      return {HttpReply{}, err};
    }
    ReplyRead got = ReadReply([&](char* buf, size_t n) { return conn->ReadSome(buf, n, total); }, limits.reply);
    if (got.err) {
      if (retryable && req.method == "GET" && got.received == 0 && got.err.kind() != Error::Kind::kDeadline) continue;
      return {HttpReply{}, got.err};
    }
    // Must be set before the connection is moved into the pool. One that is not keepable is closed
    // at the end of this scope, and this flag then decides whether its TLS close is sent.
    conn->clean = !got.reply.bodyError;
    if (got.keepable) PutIdle(ep, std::move(conn));
    return {std::move(got.reply), {}};
  }
}

}  // namespace lunbridge::platform
