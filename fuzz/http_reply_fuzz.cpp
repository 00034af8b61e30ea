// The HTTP/1.1 reply reader over the bytes a storage system's address
// answers with, cut into reads where the input says (framing faults hide at
// read boundaries). For every input: no body beyond the cap, no more
// headers than the head's bound; a reply whose status line came has a
// status of 100 to 999, a failed one is empty; a read failure never ends in
// a whole reply; the reply does not depend on where the reads were cut; no
// byte is searched twice for a line end; a keepable reply ends where its
// framing says without asking for more, reads the same from exactly its own
// bytes, and has one framing; a body by Content-Length has the length of
// every one of its values, a bodiless status has none, and a well-formed
// chunked body is the concatenation of its chunks.
//
// Input: one plan byte, then up to seven read sizes, then the server's
// bytes. Plan bits 0-1 choose the cap, bits 2-4 how many read sizes follow
// (each byte b is a read of b+1 bytes, used in turn; none: reads as large
// as asked), bit 5 ends the stream with a read failure instead of its end,
// bit 6 chooses small head bounds.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/platform/http_reply.h"

namespace {

using lunbridge::platform::Error;
using lunbridge::platform::Result;
using lunbridge::platform::ByteSource;
using lunbridge::platform::HttpReply;
using lunbridge::platform::ReadReply;
using lunbridge::platform::ReplyLimits;
using lunbridge::platform::ReplyRead;

constexpr size_t kCaps[] = {size_t{1} << 20, 1024, 128, 40};

// The server's bytes as the plan cuts them.
struct Stream {
  std::string_view bytes;
  std::vector<size_t> reads;  // sizes in turn; empty: as large as asked
  bool fail = false;          // the end is a read failure
  bool noMore = false;        // asking past the bytes breaks the property

  size_t pos = 0;
  size_t turn = 0;
  bool ended = false;  // asked after the bytes ran out

  ByteSource Source() {
    return [this](char* buf, size_t n) -> Result<size_t> {
      if (pos == bytes.size()) {
        FUZZ_CHECK(!noMore);
        ended = true;
        if (fail) return {0, Error("read: connection reset by peer")};
        return {0, {}};
      }
      size_t k = std::min(n, bytes.size() - pos);
      if (!reads.empty()) k = std::min(k, reads[turn++ % reads.size()]);
      std::copy_n(bytes.data() + pos, k, buf);
      pos += k;
      return {k, {}};
    };
  }
};

bool SameReply(const ReplyRead& a, const ReplyRead& b) {
  return a.err.message() == b.err.message() && a.reply.status == b.reply.status &&
         a.reply.headers == b.reply.headers && a.reply.body == b.reply.body &&
         a.reply.bodyError.message() == b.reply.bodyError.message();
}

std::string First(const HttpReply& r, std::string_view name) {
  const std::vector<std::string> v = r.Values(name);
  return v.empty() ? "" : v.front();
}

// Where the final reply's body starts: lines end at LF (a CR before it is
// dropped), a head ends at an empty line, 1xx heads but 101 are passed.
std::optional<size_t> BodyStart(std::string_view s) {
  size_t pos = 0;
  for (;;) {
    size_t eol = s.find('\n', pos);
    if (eol == std::string_view::npos || eol - pos < 12) return std::nullopt;
    const std::string_view code = s.substr(pos + 9, 3);
    const bool interim = code[0] == '1' && code != "101";
    for (;;) {
      pos = eol + 1;
      eol = s.find('\n', pos);
      if (eol == std::string_view::npos) return std::nullopt;
      const std::string_view line = s.substr(pos, eol - pos);
      if (line.empty() || line == "\r") break;
    }
    pos = eol + 1;
    if (!interim) return pos;
  }
}

// A strictly well-formed chunked body at `pos` (hex sizes alone on their
// lines, CRLF everywhere, "Name: value" trailers): its chunks joined and
// where it ends; none for anything else.
std::optional<std::pair<std::string, size_t>> Dechunk(std::string_view s, size_t pos) {
  auto line = [&](std::string_view& out) {
    const size_t eol = s.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    out = s.substr(pos, eol - pos);
    pos = eol + 2;
    return out.find_first_of("\r\n") == std::string_view::npos;
  };
  std::string body;
  for (;;) {
    std::string_view size;
    if (!line(size) || size.empty() || size.size() > 6) return std::nullopt;
    size_t n = 0;
    for (const char c : size) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 16 + static_cast<size_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (n == 0) break;
    if (s.size() - pos < n + 2 || s.substr(pos + n, 2) != "\r\n") return std::nullopt;
    body.append(s.substr(pos, n));
    pos += n + 2;
  }
  for (;;) {
    std::string_view trailer;
    if (!line(trailer)) return std::nullopt;
    if (trailer.empty()) return std::make_pair(body, pos);
    if (trailer.find(':') == std::string_view::npos) return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t plan = data[0];
  const size_t cap = kCaps[plan & 3];
  const ReplyLimits limits = (plan & 0x40) != 0 ? ReplyLimits{cap, 64, 6} : ReplyLimits{cap};
  const size_t nReads = std::min<size_t>((plan >> 2) & 7, size - 1);
  Stream cut;
  for (size_t i = 0; i < nReads; ++i) cut.reads.push_back(size_t{data[1 + i]} + 1);
  cut.bytes = lunbridge::fuzz::Text(data + 1 + nReads, size - 1 - nReads);
  cut.fail = (plan & 0x20) != 0;

  const ReplyRead got = ReadReply(cut.Source(), limits);
  const HttpReply& reply = got.reply;

  FUZZ_CHECK(reply.body.size() <= cap);
  FUZZ_CHECK(got.received == cut.pos);
  FUZZ_CHECK(got.scanned <= got.received);
  FUZZ_CHECK(reply.headers.size() < limits.maxHeadLines);
  if (got.err) {
    FUZZ_CHECK(reply.status == 0 && reply.headers.empty() && reply.body.empty() && !got.keepable);
  } else {
    FUZZ_CHECK(reply.status >= 100 && reply.status <= 999);
  }
  if (cut.ended && cut.fail) FUZZ_CHECK(got.err || reply.bodyError);

  // Where the reads were cut changes nothing.
  if (!cut.reads.empty()) {
    Stream whole{cut.bytes, {}, cut.fail};
    FUZZ_CHECK(SameReply(ReadReply(whole.Source(), limits), got));
  }

  if (got.keepable) {
    FUZZ_CHECK(!reply.bodyError && !cut.ended);
    Stream own{cut.bytes.substr(0, got.received), {}, false, true};
    const ReplyRead again = ReadReply(own.Source(), limits);
    FUZZ_CHECK(again.keepable && SameReply(again, got));
    FUZZ_CHECK(reply.Values("Transfer-Encoding").empty() || reply.Values("Content-Length").empty());
  }
  if (got.err || reply.bodyError) return 0;

  const bool bodiless = reply.status == 204 || reply.status == 304;
  const std::string te = First(reply, "Transfer-Encoding");
  if (bodiless) FUZZ_CHECK(reply.body.empty());
  if (!bodiless && reply.Values("Transfer-Encoding").empty()) {
    for (const std::string& v : reply.Values("Content-Length")) {
      for (size_t at = 0; at <= v.size();) {
        const size_t comma = std::min(v.find(',', at), v.size());
        FUZZ_CHECK(std::stoull(v.substr(at, comma - at)) == reply.body.size());
        at = comma + 1;
      }
    }
  }
  if (!bodiless && te == "chunked") {
    const std::optional<size_t> start = BodyStart(cut.bytes);
    FUZZ_CHECK(start);
    if (const auto chunked = Dechunk(cut.bytes, *start)) FUZZ_CHECK(reply.body == chunked->first);
  }
  return 0;
}
