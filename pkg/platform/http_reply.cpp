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

  enum class LineEnd { kLine, kEnd, kTooLong };

  // A line without its line end into `line`, when it is at most `max` bytes
  // with its line end; kEnd when the stream ended or failed first (err()).
  // Bytes already searched are not searched again after a read.
  LineEnd Line(size_t max, std::string& line) {
    scan_ = std::max(scan_, pos_);
    for (;;) {
      const size_t nl = in_.find('\n', scan_);
      scanned_ += (nl == std::string::npos ? in_.size() : nl + 1) - scan_;
      if (nl != std::string::npos) {
        if (nl + 1 - pos_ > max) return LineEnd::kTooLong;
        line.assign(in_, pos_, nl - pos_);
        lastLine_ = nl + 1 - pos_;
        pos_ = scan_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return LineEnd::kLine;
      }
      scan_ = in_.size();
      // Whatever comes next, the line and its end are longer than `max`.
      if (in_.size() - pos_ >= max) return LineEnd::kTooLong;
      if (!More()) return LineEnd::kEnd;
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

  // The bytes of the last line, its line end included.
  size_t lastLine() const { return lastLine_; }
  size_t received() const { return received_; }
  size_t scanned() const { return scanned_; }
  // Whether bytes past what was read came, kept or beyond the cap.
  bool leftover() const { return pos_ < received_; }
  const Error& err() const { return err_; }

 private:
  const ByteSource& source_;
  const size_t cap_;
  std::string in_;
  size_t pos_ = 0;   // where the next read of the reply starts
  size_t scan_ = 0;  // where the line search goes on
  size_t received_ = 0;
  size_t scanned_ = 0;
  size_t lastLine_ = 0;
  bool eof_ = false;
  Error err_;
};

Error CutShort(const Reader& r) { return r.err() ? r.err() : Error("unexpected EOF"); }

// What is left of the bounds of a head (or trailer) section.
struct Section {
  const char* name;  // "reply head", "reply trailers"
  size_t bytes;      // left
  size_t lines;      // left
  const ReplyLimits& limits;

  Section(const char* n, const ReplyLimits& l) : name(n), bytes(l.maxHead), lines(l.maxHeadLines), limits(l) {}

  // The next line of the section; none when the stream ended first
  // (`failure` is then CutShort) or the section passed its bounds.
  std::optional<std::string> Line(Reader& r, Error& failure) {
    std::string line;
    if (lines == 0) {
      failure = Error(std::string(name) + " of more than " + std::to_string(limits.maxHeadLines) + " lines");
      return std::nullopt;
    }
    switch (r.Line(bytes, line)) {
      case Reader::LineEnd::kEnd:
        failure = CutShort(r);
        return std::nullopt;
      case Reader::LineEnd::kTooLong:
        failure = Error(std::string(name) + " larger than " + std::to_string(limits.maxHead) + " bytes");
        return std::nullopt;
      case Reader::LineEnd::kLine:
        break;
    }
    --lines;
    bytes -= r.lastLine();
    return line;
  }
};

// "Name: value" with the value's blanks trimmed; false for a line without a
// name.
bool SplitField(std::string_view line, std::string_view& name, std::string_view& value) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  name = line.substr(0, colon);
  value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return true;
}

// The elements of a header's comma lists over all its values, trimmed,
// empty ones left out.
std::vector<std::string> ListElements(const HttpReply& reply, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& v : reply.Values(name)) {
    for (const std::string& e : Split(v, ",")) {
      const std::string_view t = TrimSpace(e);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

int HexDigit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The size of a chunk-size line: hex digits, then optionally blanks and
// chunk extensions after ";".
std::optional<size_t> ChunkSize(std::string_view line) {
  size_t n = 0;
  size_t i = 0;
  for (; i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])); ++i) {
    if (n > (size_t{1} << 40)) return std::nullopt;
    n = n * 16 + static_cast<size_t>(HexDigit(line[i]));
  }
  if (i == 0) return std::nullopt;
  size_t j = i;
  while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
  if (j == line.size() ? j != i : line[j] != ';') return std::nullopt;
  return n;
}

// The body by chunked coding; trailers are read and dropped.
Error ReadChunked(Reader& r, std::string& body, const ReplyLimits& limits) {
  const Error malformed("malformed chunked encoding");
  for (;;) {
    std::string line;
    switch (r.Line(limits.maxHead, line)) {
      case Reader::LineEnd::kEnd: return CutShort(r);
      case Reader::LineEnd::kTooLong: return malformed;
      case Reader::LineEnd::kLine: break;
    }
    const std::optional<size_t> n = ChunkSize(line);
    if (!n) return malformed;
    if (*n == 0) break;
    if (!r.Take(*n, body)) return CutShort(r);
    switch (r.Line(2, line)) {  // the chunk's own CRLF, or LF
      case Reader::LineEnd::kEnd: return CutShort(r);
      case Reader::LineEnd::kTooLong: return malformed;
      case Reader::LineEnd::kLine:
        if (!line.empty()) return malformed;
    }
  }
  Section trailers("reply trailers", limits);
  for (;;) {
    Error failure;
    const std::optional<std::string> trailer = trailers.Line(r, failure);
    if (!trailer) return failure;
    if (trailer->empty()) return {};
  }
}

struct Head {
  long status = 0;
  bool http11 = false;
  HttpHeaders headers;
};

// The status line and headers of the final reply; interim replies are read
// past, within the same bounds.
Result<Head> ReadHead(Reader& r, const ReplyLimits& limits) {
  Section section("reply head", limits);
  for (;;) {
    Head h;
    Error failure;
    const std::optional<std::string> status = section.Line(r, failure);
    if (!status) return {h, r.received() == 0 && !r.err() ? Error("EOF") : failure};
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
      const std::optional<std::string> line = section.Line(r, failure);
      if (!line) {
        // The status of the final reply came: the caller keeps it. An
        // interim one is no reply.
        if (interim) return {Head{}, failure};
        h.headers.clear();
        return {h, failure};
      }
      if (line->empty()) break;
      std::string_view name, value;
      if (SplitField(*line, name, value)) h.headers.emplace_back(CanonicalHeaderKey(name), std::string(value));
    }
    if (interim) continue;
    return {h, {}};
  }
}

// The length a reply's Content-Length values give, all of them the same.
Result<size_t> ContentLength(const HttpReply& reply) {
  std::optional<size_t> length;
  for (const std::string& v : reply.Values("Content-Length")) {
    for (const std::string& e : Split(v, ",")) {
      const std::string_view t = TrimSpace(e);
      if (t.empty() || t.size() > 18 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return {0, Error("malformed Content-Length")};
      }
      const size_t n = std::stoull(std::string(t));
      if (length && *length != n) return {0, Error("conflicting Content-Length values")};
      length = n;
    }
  }
  return {length.value_or(0), {}};
}

}  // namespace

ReplyRead ReadReply(const ByteSource& source, const ReplyLimits& limits) {
  ReplyRead out;
  Reader r(source, limits.maxReply);
  auto [head, herr] = ReadHead(r, limits);
  auto counted = [&] {
    out.received = r.received();
    out.scanned = r.scanned();
  };
  counted();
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
  const bool hasLength = !reply.Values("Content-Length").empty();
  if (bodiless) {
  } else if (!reply.Values("Transfer-Encoding").empty()) {
    // Two framings in one reply: whoever else reads the stream (a proxy on
    // the way) may cut it elsewhere, so the connection carries nothing more.
    framed = !hasLength;
    const std::vector<std::string> codings = ListElements(reply, "Transfer-Encoding");
    if (codings.size() == 1 && EqualFold(codings.front(), "chunked")) {
      reply.bodyError = ReadChunked(r, reply.body, limits);
    } else {
      reply.bodyError = Error("unsupported transfer encoding");
    }
  } else if (hasLength) {
    if (auto [n, lerr] = ContentLength(reply); lerr) {
      reply.bodyError = lerr;
    } else if (n > limits.maxReply) {
      reply.bodyError = Error("reply larger than " + std::to_string(limits.maxReply) + " bytes");
    } else if (!r.Take(n, reply.body)) {
      reply.bodyError = CutShort(r);
    }
  } else {
    framed = false;
    if (!r.Rest(reply.body)) reply.bodyError = CutShort(r);
  }
  counted();
  bool close = !head.http11;
  for (const std::string& token : ListElements(reply, "Connection")) close = close || EqualFold(token, "close");
  out.keepable = framed && !close && !reply.bodyError && !r.leftover();
  return out;
}

}  // namespace lunbridge::platform
