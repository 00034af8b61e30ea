#include "pkg/platform/http_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace lunbridge::platform {
namespace {

// `bytes` in reads of at most `step` bytes, then the end of the stream (or
// `failure`).
ReplyRead Read(const std::string& bytes, size_t step, const ReplyLimits& limits = {1 << 20},
               const Error& failure = {}) {
  size_t pos = 0;
  return ReadReply(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (pos == bytes.size()) return {0, failure};
        const size_t k = std::min({n, step, bytes.size() - pos});
        bytes.copy(buf, k, pos);
        pos += k;
        return {k, {}};
      },
      limits);
}

TEST(HttpReply, FramingAndKeeping) {
  struct Case {
    const char* name;
    std::string bytes;
    long status;  // 0: no reply (err)
    std::string body;
    bool bodyError;
    bool keepable;
  };
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", false, true},
      {"chunked with extension and trailers",
       "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\nT: 1\r\n\r\n",
       201, "hello, world!!!", false, true},
      {"interim replies read past", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 P\r\nA: b\r\n\r\nHTTP/1.1 200 OK\r\n"
       "Content-Length: 2\r\n\r\nok", 200, "ok", false, true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", false, false},
      {"not modified with a stray body", "HTTP/1.1 304 X\r\nContent-Length: 3\r\n\r\nabc", 304, "", false, false},
      {"read to close", "HTTP/1.0 200 OK\r\n\r\nto the end", 200, "to the end", false, false},
      {"close asked", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 1\r\n\r\nx", 200, "x", false, false},
      {"HTTP/1.0 framed", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x", false, false},
      {"bytes past the reply", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxy", 200, "x", false, false},
      {"cut-off body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", 200, "abc", true, false},
      {"cut-off chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", 200, "abc", true, false},
      {"chunked without its last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", 200, "a",
       true, false},
      {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 200, "", true, false},
      {"chunk size followed by junk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 junk\r\na\r\n0\r\n\r\n",
       200, "", true, false},
      {"chunk size followed by a blank", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 \r\na\r\n0\r\n\r\n",
       200, "", true, false},
      {"chunk extension after blanks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1 \t;a=b\r\na\r\n0;z\r\n\r\n",
       200, "a", false, true},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
       200, "a", true, false},
      {"chunked and a length: chunking decides, never kept",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "abc",
       false, false},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       200, "", true, false},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       200, "", true, false},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false,
       true},
      {"a list of the same length", "HTTP/1.1 200 OK\r\nContent-Length: 2, 02\r\n\r\nok", 200, "ok", false, true},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nokok", 200, "", true,
       false},
      {"differing lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 2,4\r\n\r\nokok", 200, "", true, false},
      {"an empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nok", 200, "", true, false},
      {"close in a later Connection header",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: upgrade, close\r\nContent-Length: 1\r\n\r\nx", 200,
       "x", false, false},
      {"length past the cap", "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n", 200, "", true, false},
      {"malformed length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", 200, "", true, false},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", 200, "", true, false},
      {"nothing", "", 0, "", false, false},
      {"no status line", "SSH-2.0-x\r\n\r\n", 0, "", false, false},
      {"status below 100", "HTTP/1.1 000 X\r\nContent-Length: 0\r\n\r\n", 0, "", false, false},
      {"interim reply cut off", "HTTP/1.1 100 Continue\r\nA: b", 0, "", false, false},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1} << 20, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      const ReplyRead got = Read(c.bytes, step);
      EXPECT_EQ(got.reply.status, c.status);
      EXPECT_EQ(static_cast<bool>(got.err), c.status == 0);
      EXPECT_EQ(got.reply.body, c.body);
      EXPECT_EQ(static_cast<bool>(got.reply.bodyError), c.bodyError) << got.reply.bodyError.message();
      // Bytes past the reply show only when they come with its last bytes.
      if (step == (size_t{1} << 20) || std::string(c.name) != "bytes past the reply") {
        EXPECT_EQ(got.keepable, c.keepable);
      }
    }
  }
}

TEST(HttpReply, HeadersInOrderWithCanonicalNames) {
  const ReplyRead got =
      Read("HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nno colon\r\nSET-COOKIE:  b=2 \t\r\nx-y:\r\n\r\n", 5);
  ASSERT_FALSE(got.err);
  const HttpHeaders want = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Y", ""}};
  EXPECT_EQ(got.reply.headers, want);
}

TEST(HttpReply, ReadFailuresAndTheCap) {
  const Error reset("read: connection reset by peer");
  const ReplyRead none = Read("HTTP/1.1 2", 4, {1 << 20}, reset);
  EXPECT_EQ(none.err.message(), reset.message());
  const ReplyRead cut = Read("HTTP/1.1 200 OK\r\n\r\npart", 4, {1 << 20}, reset);
  EXPECT_EQ(cut.reply.bodyError.message(), reset.message()) << "read to close ends in a failure, not at the end";
  EXPECT_EQ(cut.reply.body, "part");

  // Over the cap: the same failure however the bytes come, and the status
  // that came within it is kept.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x');
  for (const size_t step : {size_t{1} << 20, size_t{1}, size_t{50}}) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    const ReplyRead capped = Read(big, step, {60});
    EXPECT_EQ(capped.reply.status, 200);
    EXPECT_EQ(capped.reply.bodyError.message(), "reply larger than 60 bytes");
    EXPECT_EQ(capped.reply.body, std::string(60 - 39, 'x'));
    EXPECT_FALSE(capped.keepable);
  }
  EXPECT_FALSE(Read(big, 1 << 20, {big.size()}).reply.bodyError) << "a reply of exactly the cap is whole";
  // A whole reply within the cap, with stray bytes beyond it in one read.
  const ReplyRead stray = Read("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx" + std::string(30, 'y'), 1 << 20, {40});
  EXPECT_EQ(stray.reply.body, "x");
  EXPECT_FALSE(stray.reply.bodyError);
  EXPECT_FALSE(stray.keepable);
}

// The head (interim heads included) and a chunked body's trailers are
// bounded in bytes and lines, well below the cap of the whole reply; past a
// bound the reply cannot be read, however the reads were cut.
TEST(HttpReply, HeadBounds) {
  const ReplyLimits limits{1 << 20, 100, 6};
  const std::string status = "HTTP/1.1 200 OK\r\n";            // 17 bytes
  const std::string framing = "Content-Length: 2\r\n";         // 19 bytes
  const std::string filler = "X: " + std::string(100 - 17 - 19 - 2 - 5, 'f') + "\r\n";  // the head exactly 100 bytes
  struct Case {
    const char* name;
    std::string bytes;
    long status;  // 0: no reply
    std::string error;
  };
  const Case cases[] = {
      {"a head of exactly the bound", status + framing + filler + "\r\nok", 200, ""},
      {"one byte more", status + framing + "X" + filler + "\r\nok", 200, "reply head larger than 100 bytes"},
      {"a status line past the bound", "HTTP/1.1 200 " + std::string(100, 'o') + "\r\n\r\n", 0,
       "reply head larger than 100 bytes"},
      {"a line never ended", status + "X: " + std::string(1000, 'f'), 200, "reply head larger than 100 bytes"},
      {"six lines", status + "A: 1\r\nB: 2\r\nC: 3\r\n" + framing + "\r\nok", 200, ""},
      {"seven lines", status + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n" + framing + "\r\nok", 200,
       "reply head of more than 6 lines"},
      {"lines without a colon count", status + "a\r\nb\r\nc\r\nd\r\n" + framing + "\r\nok", 200,
       "reply head of more than 6 lines"},
      {"interim heads count", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" +
       status + framing + "\r\nok", 0,
       "reply head of more than 6 lines"},
      {"trailers within their bound",
       status + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\nT: 2\r\nT: 3\r\nT: 4\r\nT: 5\r\n\r\n", 200, ""},
      {"trailers past their bound",
       status + "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nT: 1\r\nT: 2\r\nT: 3\r\nT: 4\r\nT: 5\r\nT: 6\r\n\r\n", 200,
       "reply trailers of more than 6 lines"},
      {"a chunk-size line past the bound",
       status + "Transfer-Encoding: chunked\r\n\r\n2;" + std::string(100, 'e') + "\r\nok\r\n0\r\n\r\n", 200,
       "malformed chunked encoding"},
  };
  for (const Case& c : cases) {
    for (const size_t step : {size_t{1} << 20, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(step));
      const ReplyRead got = Read(c.bytes, step, limits);
      EXPECT_EQ(got.reply.status, c.status);
      EXPECT_EQ(c.status == 0 ? got.err.message() : got.reply.bodyError.message(), c.error);
      if (!c.error.empty()) {
        if (c.error.rfind("reply head", 0) == 0) {
          EXPECT_TRUE(got.reply.headers.empty()) << "a head not read whole";
        }
        EXPECT_FALSE(got.keepable);
      } else {
        EXPECT_EQ(got.reply.body, "ok");
      }
    }
  }
}

// A head of thousands of tiny headers stops at the bound: the headers are
// dropped and the rest of the stream is not read.
TEST(HttpReply, AFloodOfHeadersIsCutAtTheBound) {
  const ReplyLimits limits;  // the transport's own
  std::string bytes = "HTTP/1.1 200 OK\r\n";
  while (bytes.size() < (size_t{3} << 20)) bytes += "a: b\r\n";
  bytes += "Content-Length: 0\r\n\r\n";
  const ReplyRead got = Read(bytes, 1 << 20, limits);
  EXPECT_EQ(got.reply.status, 200);
  EXPECT_EQ(got.reply.bodyError.message(), "reply head of more than " + std::to_string(limits.maxHeadLines) + " lines");
  EXPECT_TRUE(got.reply.headers.empty());
  EXPECT_LT(got.received, 4 * limits.maxHead);
}

// Each byte of a long line is searched once, however small the reads: no
// search starts over from the line's start after a read.
TEST(HttpReply, LongLinesAreSearchedOnce) {
  const ReplyLimits limits;
  const std::string value(limits.maxHead - 100, 'v');
  const std::string bytes = "HTTP/1.1 200 OK\r\nX-Long: " + value + "\r\nContent-Length: 2\r\n\r\nok";
  for (const size_t step : {size_t{1}, size_t{5}, size_t{1} << 20}) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    const ReplyRead got = Read(bytes, step, limits);
    ASSERT_FALSE(got.reply.bodyError) << got.reply.bodyError.message();
    EXPECT_EQ(got.reply.Values("X-Long"), std::vector<std::string>{value});
    EXPECT_LE(got.scanned, got.received);
  }
  // A line that never ends, past the bound: also searched once.
  const ReplyRead endless = Read("HTTP/1.1 200 OK\r\nX: " + std::string(4 << 20, 'v'), 5, limits);
  EXPECT_EQ(endless.reply.bodyError.message(), "reply head larger than " + std::to_string(limits.maxHead) + " bytes");
  EXPECT_LE(endless.scanned, endless.received);
  EXPECT_LE(endless.received, limits.maxHead + 5);
}

}  // namespace
}  // namespace lunbridge::platform
