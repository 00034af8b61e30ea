/*
 * Checks an outgoing request, passes it to Exchange with the current limits and CA file, and puts
 * the method and a redacted URL in front of the failures that come back. HttpsDo is the path
 * through it: CheckRequest first, then a copy of the shared settings taken under their mutex, then
 * the exchange. The URL and header name helpers work on their arguments alone and take no lock.
 */
#include "pkg/platform/https.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "pkg/platform/format.h"
#include "pkg/platform/http_client.h"
#include "pkg/platform/strings.h"

namespace lunbridge::platform {
namespace {

// Guards both variables below; hold it for every read or write of them.
std::mutex settings_mu;
HttpsLimits limits;
std::string test_ca_file;

bool IsTokenChar(unsigned char c) {
  // The parameter is unsigned because isalnum is undefined for negative values, which a plain char
  // above 127 can be.
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "GET" -> "Get", as error texts name the method.
std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

}  // namespace

std::vector<std::string> HttpReply::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

// Redacting comes first: a cut could remove the "@" and leave part of a password with nothing to
// mark it.
std::string ShownUrl(std::string_view url) { return CutText(RedactUrl(url)); }

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
    // A letter is raised at the start and after each "-"; the others are lowered, so "ETAG"
    // becomes "Etag".
    upper = ch == '-';
  }
  return out;
}

HttpsLimits GetHttpsLimits() {
  std::lock_guard<std::mutex> lock(settings_mu);
  return limits;
}

void SetHttpsLimitsForTest(HttpsLimits l) {
  std::lock_guard<std::mutex> lock(settings_mu);
  limits = l;
}

void TrustCaFileForTest(std::string pem_path) {
  std::lock_guard<std::mutex> lock(settings_mu);
  test_ca_file = std::move(pem_path);
}

Error CheckRequest(const HttpRequest& req) {
  if (req.method != "GET" && req.method != "POST" && req.method != "DELETE") {
    return Errorf("net/http: invalid method %q", req.method);
  }
  if (auto [url, err] = ParseHttpUrl(req.url); err) {
    if (err.message().rfind("unsupported protocol scheme", 0) == 0) return err;
    return Errorf("parse %q: %s", ShownUrl(req.url), err.message());
  }
  for (const auto& [k, v] : req.headers) {
    // A colon would shift the split: name "A:B" with value "c" reads as "A" with value "B:c". A
    // line break would start another header.
    if (k.empty() || HasLineBreak(k) || k.find(':') != std::string::npos) {
      return Errorf("net/http: invalid header field name %q", k);
    }
    if (HasLineBreak(v)) return Errorf("net/http: invalid header field value for %q", k);
  }
  return {};
}

Result<HttpReply> HttpsDo(const CallContext& ctx, const HttpRequest& req) {
  if (Error err = CheckRequest(req)) return {HttpReply{}, err};
  HttpsLimits l;
  std::string ca;
  {
    // Copied in one short lock, so no network wait holds the mutex and a later setter does not
    // change this call.
    std::lock_guard<std::mutex> lock(settings_mu);
    l = limits;
    ca = test_ca_file;
  }
  auto failure = [&](const Error& cause) {
    return cause.WithMessage(Sprintf("%s %q: %s", MethodWord(req.method), ShownUrl(req.url), cause.message()));
  };
  const auto [url, uerr] = ParseHttpUrl(req.url);
  IgnoreError(uerr);  // CheckRequest parsed the same URL
  // A call that has already ended sends nothing: Exchange looks first.
  auto [reply, err] = Exchange(ctx, req, url, {l.connect, l.total, {l.maxReply, l.maxHead, l.maxHeadLines}}, ca);
  if (err) return {HttpReply{}, failure(err)};
  // The call still succeeds here, so callers have to look at bodyError as well as the returned
  // error.
  if (reply.bodyError) reply.bodyError = failure(reply.bodyError);
  return {std::move(reply), Error()};
}

}  // namespace lunbridge::platform
