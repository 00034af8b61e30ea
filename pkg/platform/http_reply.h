// Reading one HTTP/1.1 reply from the bytes a server sends, apart from the
// connection that carries them (http_client.h sends the request and hands
// the connection's reads in; tests and fuzzing hand in bytes of their own).
//
// ReadReply reads the status line and headers of the final reply (interim
// 1xx replies other than 101 are read past; names in canonical
// capitalisation, in the order received) and the body framed by chunked
// coding (trailers dropped), Content-Length or the end of the stream; a
// 204 or 304 has no body. A status line is "HTTP/1.x NNN ..." with a status
// of 100 or more.
//
// Framing, so that no two readers can see different replies in one stream:
// - Transfer-Encoding decides over Content-Length; its only coding read is
//   "chunked" alone, any other is a reply that cannot be read. A reply that
//   carries both headers is never kept.
// - Content-Length: every value (repeated headers, comma lists) must be the
//   same decimal number; differing or malformed values make the reply one
//   that cannot be read.
// - A chunk-size line is hex digits, optionally followed by blanks and
//   chunk extensions after ";"; anything else cannot be read.
//
// Bounds (ReplyLimits): at most `maxReply` bytes of the stream are kept
// (head and body); the head (status lines and headers of the final reply
// and of the interim ones before it) is at most `maxHead` bytes and
// `maxHeadLines` lines, and so is a chunked body's trailer section, and a
// chunk-size line is at most `maxHead` bytes. Past a bound the reply cannot
// be read, however its bytes were cut into reads. Each byte is looked at
// once when lines are searched for (`scanned`), so that a long line read in
// small pieces costs no more than in one piece.
//
// A failure before the status line of the final reply came is `err`, with
// an empty reply; after it, the reply is kept and a failure to read the
// rest is its bodyError (its headers are dropped when they did not come
// whole).
//
// `keepable` tells whether the connection may carry another request: the
// reply's framing (chunked coding or Content-Length, not both) told where
// it ended, it ended there without a failure, no byte past it came, and the
// server did not ask to close (HTTP/1.0, or "close" in a Connection
// header). A 204 or 304 is never kept: a body sent against the rules would
// stay on the connection. A complete framed reply is read without asking
// the source for more.
#pragma once

#include <cstddef>
#include <functional>

#include "pkg/platform/error.h"
#include "pkg/platform/https.h"

namespace lunbridge::platform {

// Up to `n` bytes of the stream into `buf`; 0 at its end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

struct ReplyLimits {
  size_t maxReply = HttpsLimits{}.maxReply;
  size_t maxHead = HttpsLimits{}.maxHead;
  size_t maxHeadLines = HttpsLimits{}.maxHeadLines;
};

struct ReplyRead {
  HttpReply reply;
  Error err;             // no status line came; `reply` is empty
  size_t received = 0;   // bytes taken from the source
  size_t scanned = 0;    // bytes the line search looked at, never more than `received`
  bool keepable = false;
};

ReplyRead ReadReply(const ByteSource& source, const ReplyLimits& limits);

}  // namespace lunbridge::platform
