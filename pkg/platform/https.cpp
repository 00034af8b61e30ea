#include "pkg/platform/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "pkg/platform/format.h"

namespace lunbridge::platform {
namespace {

std::mutex settings_mu;
HttpsLimits limits;
std::string test_ca_file;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsTokenChar(unsigned char c) {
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// "GET" -> "Get", as error texts name the method.
std::string MethodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

struct Transfer {
  HttpReply reply;
  bool status_seen = false;
  size_t kept = 0;       // bytes of headers and body taken so far
  size_t maxReply = 0;
  bool tooLarge = false;  // the reply passed maxReply; the transfer stopped
  const CallContext* ctx = nullptr;
  bool cancelled = false;

  // Whether `n` more bytes may be kept; past the bound the transfer stops.
  bool Keep(size_t n) {
    if (n > maxReply - kept) {
      tooLarge = true;
      return false;
    }
    kept += n;
    return true;
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->Keep(size * n)) return 0;  // a short count makes libcurl stop
  t->reply.body.append(data, size * n);
  return size * n;
}

// Called at least about once a second, also while nothing arrives: a call
// whose caller cancelled stops here.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->cancelled && t->ctx->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->Keep(size * n)) return 0;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: interim replies (100 Continue) leave no headers.
    t->reply.headers.clear();
    t->status_seen = true;
    return size * n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->reply.headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return size * n;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Why a call ended; a passed deadline also counts as the caller's cancel.
std::string EndedBecause(const CallContext& ctx) {
  if (ctx.deadline && CallContext::Clock::now() >= *ctx.deadline) return "context deadline exceeded";
  return "context canceled";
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

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(upper ? std::toupper(c) : std::tolower(c));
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
  GlobalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0); rc != CURLUE_OK) {
    return Errorf("parse %q: %s", RedactUrl(req.url), curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  const std::string s = scheme ? scheme : "";
  curl_free(scheme);
  if (s != "http" && s != "https") return Errorf("unsupported protocol scheme %q", s);
  for (const auto& [k, v] : req.headers) {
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
    std::lock_guard<std::mutex> lock(settings_mu);
    l = limits;
    ca = test_ca_file;
  }
  auto failure = [&](std::string_view detail, Error::Kind kind, int code) {
    return Error(Sprintf("%s %q: %s", MethodWord(req.method), RedactUrl(req.url), std::string(detail)), kind, code);
  };
  if (ctx.Done()) {
    // The caller is gone: nothing is sent.
    return {HttpReply{}, failure(EndedBecause(ctx), Error::Kind::kDeadline, 0)};
  }
  // Each fixed limit, ended early by the call's deadline; libcurl reads 0 as
  // no limit, so at least 1 ms.
  auto within = [&ctx](std::chrono::milliseconds fixed) {
    if (const auto left = ctx.Remaining()) fixed = std::min(fixed, std::chrono::ceil<std::chrono::milliseconds>(*left));
    return std::max<long>(1, static_cast<long>(fixed.count()));
  };

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpReply{}, Error("curl: cannot create a client")};
  CURL* h = curl.get();
  Transfer t;
  t.maxReply = l.maxReply;
  t.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Proxy variables of the environment are ignored: the management network
  // is reached directly.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, within(l.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, within(l.total));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (req.method == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  }
  if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&list](const std::string& line) {
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(head);
    }
  };
  for (const auto& [k, v] : req.headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    add(v.empty() ? CanonicalHeaderKey(k) + ";" : CanonicalHeaderKey(k) + ": " + v);
  }
  add("Expect:");  // no 100-continue round trip for larger bodies
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = status;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    Error::Kind kind = Error::Kind::kGeneric;
    if (t.tooLarge) {
      detail = Sprintf("reply larger than %d bytes", l.maxReply);
    } else if (t.cancelled) {
      detail = EndedBecause(ctx);
      kind = Error::Kind::kDeadline;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = Error::Kind::kDeadline;
      if (ctx.deadline && CallContext::Clock::now() >= *ctx.deadline) detail = "context deadline exceeded";
    }
    Error err = failure(detail, kind, rc);
    if (!t.status_seen || status == 0) return {HttpReply{}, err};
    t.reply.bodyError = err;
  }
  return {std::move(t.reply), Error()};
}

}  // namespace lunbridge::platform
