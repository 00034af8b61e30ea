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
// At most `maxReply` bytes of the stream are kept (headers and body): a
// reply that needs more cannot be read, however its bytes were cut into
// reads. A failure before the status line of the final reply came is
// `err`, with an empty reply; after it, the reply is kept and a failure to
// read the rest is its bodyError (its headers are dropped when they did
// not come whole).
//
// `keepable` tells whether the connection may carry another request: the
// reply's framing (chunked coding or Content-Length) told where it ended,
// it ended there without a failure, no byte past it came, and the server
// did not ask to close (HTTP/1.0, or "Connection: close"). A 204 or 304 is
// never kept: a body sent against the rules would stay on the connection.
// A complete framed reply is read without asking the source for more.
#pragma once

#include <cstddef>
#include <functional>

#include "pkg/platform/error.h"
#include "pkg/platform/https.h"

namespace lunbridge::platform {

// Up to `n` bytes of the stream into `buf`; 0 at its end.
using ByteSource = std::function<Result<size_t>(char* buf, size_t n)>;

struct ReplyRead {
  HttpReply reply;
  Error err;             // no status line came; `reply` is empty
  size_t received = 0;   // bytes taken from the source
  bool keepable = false;
};

ReplyRead ReadReply(const ByteSource& source, size_t maxReply);

}  // namespace lunbridge::platform
