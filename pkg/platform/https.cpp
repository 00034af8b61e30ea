#include "pkg/platform/https.h"

#include <curl/curl.h>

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
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Transfer*>(user)->reply.body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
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

}  // namespace

std::vector<std::string> HttpReply::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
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
    return Errorf("parse %q: %s", req.url, curl_url_strerror(rc));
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

Result<HttpReply> HttpsDo(const HttpRequest& req) {
  if (Error err = CheckRequest(req)) return {HttpReply{}, err};
  HttpsLimits l;
  std::string ca;
  {
    std::lock_guard<std::mutex> lock(settings_mu);
    l = limits;
    ca = test_ca_file;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {HttpReply{}, Error("curl: cannot create a client")};
  CURL* h = curl.get();
  Transfer t;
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
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(l.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(l.total.count()));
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
    const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    Error err(Sprintf("%s %q: %s", MethodWord(req.method), req.url, detail),
              rc == CURLE_OPERATION_TIMEDOUT ? Error::Kind::kDeadline : Error::Kind::kGeneric, rc);
    if (!t.status_seen || status == 0) return {HttpReply{}, err};
    t.reply.bodyError = err;
  }
  return {std::move(t.reply), {}};
}

}  // namespace lunbridge::platform
