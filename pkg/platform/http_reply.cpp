#include "pkg/platform/http_reply.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/strings.h"

namespace lunbridge::platform {
namespace {

// The first value of a header, or "".
std::string Value(const HttpReply& reply, std::string_view name) {
  const std::vector<std::string> values = reply.Values(name);
  return values.empty() ? "" : values.front();
}

// Reads the reply from the source as it arrives, keeping count of the
// bytes against the cap.
class Reader {
 public:
  Reader(const ByteSource& source, size_t cap) : source_(source), cap_(cap) {}

  // Reads more; false at the end of the stream or on failure (err()).
  bool More() {
    if (received_ >= cap_) {
      err_ = Error("reply larger than " + std::to_string(cap_) + " bytes");
      return false;
    }
    char buf[16384];
    auto [n, err] = source_(buf, std::min(sizeof buf, cap_ - received_ + 1));
    if (err) {
      err_ = err;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    // Keep no byte past the cap, but read those before it: the reply must
    // not depend on where the reads were cut. The next call fails.
    in_.append(buf, std::min(n, cap_ - received_));
    received_ += n;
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
  // Whether bytes past what was read came, kept or beyond the cap.
  bool leftover() const { return pos_ < received_; }
  const Error& err() const { return err_; }

 private:
  const ByteSource& source_;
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
// past.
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
    // 0 stands for "no reply"; no status below 100 exists.
    if (h.status < 100) return {Head{}, Error("malformed HTTP status line")};
    const bool interim = h.status < 200 && h.status != 101;
    for (;;) {
      const std::optional<std::string> line = r.Line();
      if (!line) {
        // The status of the final reply came: the caller keeps it. An
        // interim one is no reply.
        if (interim) return {Head{}, CutShort(r)};
        h.headers.clear();
        return {h, CutShort(r)};
      }
      if (line->empty()) break;
      const size_t colon = line->find(':');
      if (colon == std::string::npos || colon == 0) continue;
      std::string_view value = std::string_view(*line).substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      h.headers.emplace_back(CanonicalHeaderKey(std::string_view(*line).substr(0, colon)), std::string(value));
    }
    if (interim) continue;
    return {h, {}};
  }
}

}  // namespace

ReplyRead ReadReply(const ByteSource& source, size_t maxReply) {
  ReplyRead out;
  Reader r(source, maxReply);
  auto [head, herr] = ReadHead(r);
  out.received = r.received();
  if (herr && head.status == 0) {
    out.err = herr;
    return out;
  }
  HttpReply& reply = out.reply;
  reply.status = head.status;
  reply.headers = std::move(head.headers);
  if (herr) {
    reply.bodyError = herr;
    return out;
  }

  // A 204 or 304 has no body; should a server send one all the same, it
  // would stay on the connection: such a connection is not kept.
  const bool bodiless = reply.status == 204 || reply.status == 304;
  bool framed = !bodiless;
  const std::string te = ToLower(Value(reply, "Transfer-Encoding"));
  const std::string cl = Value(reply, "Content-Length");
  if (bodiless) {
  } else if (te.find("chunked") != std::string::npos) {
    reply.bodyError = ReadChunked(r, reply.body);
  } else if (!cl.empty()) {
    if (!std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) || cl.size() > 18) {
      reply.bodyError = Error("malformed Content-Length");
    } else if (const size_t n = std::stoull(cl); n > maxReply) {
      reply.bodyError = Error("reply larger than " + std::to_string(maxReply) + " bytes");
    } else if (!r.Take(n, reply.body)) {
      reply.bodyError = CutShort(r);
    }
  } else {
    framed = false;
    if (!r.Rest(reply.body)) reply.bodyError = CutShort(r);
  }
  out.received = r.received();
  const bool close = !head.http11 || ToLower(Value(reply, "Connection")).find("close") != std::string::npos;
  out.keepable = framed && !close && !reply.bodyError && !r.leftover();
  return out;
}

}  // namespace lunbridge::platform
