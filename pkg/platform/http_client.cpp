#include "pkg/platform/http_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "pkg/platform/strings.h"

namespace lunbridge::platform {
namespace {

using Clock = CallContext::Clock;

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
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool HostChar(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; }

// ---- the reply ----

// Reads the reply from `c` into `in` as it arrives, keeping count of the
// bytes against the cap.
class Reader {
 public:
  Reader(Conn& c, const Wait& w, size_t cap) : c_(c), w_(w), cap_(cap) {}

  // Reads more; false at the end of the stream or on failure (err()).
  bool More() {
    if (received_ >= cap_) {
      err_ = Error("reply larger than " + std::to_string(cap_) + " bytes");
      return false;
    }
    char buf[16384];
    auto [n, err] = c_.ReadSome(buf, std::min(sizeof buf, cap_ - received_ + 1), w_);
    if (err) {
      err_ = err;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    received_ += n;
    if (received_ > cap_) {
      // Keep no byte past the cap.
      in_.append(buf, n - (received_ - cap_));
      err_ = Error("reply larger than " + std::to_string(cap_) + " bytes");
      return false;
    }
    in_.append(buf, n);
    return true;
  }

  // A line without its line end, or none when the stream ended first.
  std::optional<std::string> Line() {
    for (;;) {
      const size_t nl = in_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = in_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (!More()) return std::nullopt;
    }
  }

  // Exactly `n` more bytes appended to `out`; false when they did not come.
  bool Take(size_t n, std::string& out) {
    while (in_.size() - pos_ < n) {
      if (!More()) {
        out.append(in_, pos_, std::string::npos);
        pos_ = in_.size();
        return false;
      }
    }
    out.append(in_, pos_, n);
    pos_ += n;
    return true;
  }

  // Everything up to the end of the stream.
  bool Rest(std::string& out) {
    while (More()) {
    }
    out.append(in_, pos_, std::string::npos);
    pos_ = in_.size();
    return eof_ && !err_;
  }

  size_t received() const { return received_; }
  bool leftover() const { return pos_ < in_.size(); }
  const Error& err() const { return err_; }

 private:
  Conn& c_;
  const Wait& w_;
  const size_t cap_;
  std::string in_;
  size_t pos_ = 0;
  size_t received_ = 0;
  bool eof_ = false;
  Error err_;
};

Error CutShort(const Reader& r) { return r.err() ? r.err() : Error("unexpected EOF"); }

// The body by chunked coding; trailers are read and dropped.
Error ReadChunked(Reader& r, std::string& body) {
  for (;;) {
    const std::optional<std::string> size = r.Line();
    if (!size) return CutShort(r);
    size_t n = 0;
    size_t i = 0;
    for (; i < size->size() && std::isxdigit(static_cast<unsigned char>((*size)[i])); ++i) {
      if (n > (size_t{1} << 40)) return Error("malformed chunked encoding");
      n = n * 16 + static_cast<size_t>(std::stoi(std::string(1, (*size)[i]), nullptr, 16));
    }
    if (i == 0) return Error("malformed chunked encoding");
    if (n == 0) break;
    if (!r.Take(n, body)) return CutShort(r);
    const std::optional<std::string> end = r.Line();
    if (!end || !end->empty()) return end ? Error("malformed chunked encoding") : CutShort(r);
  }
  for (;;) {
    const std::optional<std::string> trailer = r.Line();
    if (!trailer) return CutShort(r);
    if (trailer->empty()) return {};
  }
}

struct Head {
  long status = 0;
  bool http11 = false;
  HttpHeaders headers;
};

// The status line and headers of the final reply; interim replies are read
// past. `any` tells whether a byte of the reply came.
Result<Head> ReadHead(Reader& r) {
  for (;;) {
    Head h;
    const std::optional<std::string> status = r.Line();
    if (!status) return {h, r.received() == 0 && !r.err() ? Error("EOF") : CutShort(r)};
    if (status->size() < 12 || status->compare(0, 7, "HTTP/1.") != 0 || (*status)[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>((*status)[9])) || !std::isdigit(static_cast<unsigned char>((*status)[10])) ||
        !std::isdigit(static_cast<unsigned char>((*status)[11]))) {
      return {h, Error("malformed HTTP status line")};
    }
    h.http11 = (*status)[7] == '1';
    h.status = std::stol(status->substr(9, 3));
    for (;;) {
      const std::optional<std::string> line = r.Line();
      if (!line) {
        h.headers.clear();
        return {h, CutShort(r)};  // the status came: the caller keeps it
      }
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string_view value = std::string_view(*line).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      h.headers.emplace_back(CanonicalHeaderKey(std::string_view(*line).substr(0, colon)), std::string(value));
    }
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return {h, {}};
  }
}

std::string Value(const HttpHeaders& hs, std::string_view name) {
  for (const auto& [k, v] : hs) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string Request(const HttpRequest& req, const HttpUrl& url) {
  std::string out = req.method + " " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader + "\r\n";
  bool auth = false;
  for (const auto& [k, v] : req.headers) {
    const std::string name = CanonicalHeaderKey(k);
    auth = auth || EqualFold(name, "Authorization");
    out += name + ": " + v + "\r\n";
  }
  if (!auth && !url.authorization.empty()) out += "Authorization: " + url.authorization + "\r\n";
  out += "Accept: */*\r\n";
  if (req.method != "GET") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "\r\n";
  if (req.method != "GET") out += req.body;
  return out;
}

std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

Result<HttpUrl> ParseHttpUrl(std::string_view url) {
  HttpUrl u;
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

  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const size_t colon = info.find(':');
    const auto user = PercentDecode(info.substr(0, colon));
    const auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !pass) return {u, Error("invalid userinfo")};
    u.authorization = "Basic " + Base64(*user + ":" + *pass);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {u, Error("missing ']' in host")};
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
  const Wait connect = limits.connect < limits.total
                           ? Wait{start + limits.connect, "connection timed out after " + Ms(limits.connect), &ctx}
                           : total;
  Endpoint ep = url.endpoint;
  ep.caFile = caFile;
  const std::string bytes = Request(req, url);

  for (int attempt = 0;; ++attempt) {
    // A call that has ended sends nothing.
    if (Error err = total.Over()) return {HttpReply{}, err};
    std::unique_ptr<Conn> conn = attempt == 0 ? TakeIdle(ep) : nullptr;
    if (!conn) {
      auto [fresh, err] = Conn::Dial(ep, connect);
      if (err) return {HttpReply{}, err};
      conn = std::move(fresh);
    }
    const bool retryable = conn->reused && attempt == 0;
    if (Error err = conn->WriteAll(bytes, total)) {
      // A kept connection the server closed: the request did not get there.
      if (retryable && err.kind() != Error::Kind::kDeadline) continue;
      return {HttpReply{}, err};
    }
    Reader r(*conn, total, limits.maxReply);
    auto [head, herr] = ReadHead(r);
    if (herr && head.status == 0) {
      if (retryable && req.method == "GET" && r.received() == 0 && herr.kind() != Error::Kind::kDeadline) continue;
      return {HttpReply{}, herr};
    }
    HttpReply reply;
    reply.status = head.status;
    reply.headers = std::move(head.headers);
    if (herr) {
      reply.bodyError = herr;
      return {std::move(reply), {}};
    }

    // A 204 or 304 has no body; should a server send one all the same, it
    // would stay on the connection: such a connection is not kept.
    const bool bodiless = reply.status == 204 || reply.status == 304;
    bool framed = !bodiless;
    const std::string te = ToLower(Value(reply.headers, "Transfer-Encoding"));
    const std::string cl = Value(reply.headers, "Content-Length");
    if (bodiless) {
    } else if (te.find("chunked") != std::string::npos) {
      reply.bodyError = ReadChunked(r, reply.body);
    } else if (!cl.empty()) {
      if (!std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) || cl.size() > 18) {
        reply.bodyError = Error("malformed Content-Length");
      } else if (const size_t n = std::stoull(cl); n > limits.maxReply) {
        reply.bodyError = Error("reply larger than " + std::to_string(limits.maxReply) + " bytes");
      } else if (!r.Take(n, reply.body)) {
        reply.bodyError = CutShort(r);
      }
    } else {
      framed = false;
      if (!r.Rest(reply.body)) reply.bodyError = CutShort(r);
    }
    const bool close = !head.http11 || ToLower(Value(reply.headers, "Connection")).find("close") != std::string::npos;
    if (framed && !close && !reply.bodyError && !r.leftover()) PutIdle(ep, std::move(conn));
    return {std::move(reply), {}};
  }
}

}  // namespace lunbridge::platform
