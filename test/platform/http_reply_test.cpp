#include "pkg/platform/http_reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace lunbridge::platform {
namespace {

// `bytes` in reads of at most `step` bytes, then the end of the stream (or
// `failure`).
ReplyRead Read(const std::string& bytes, size_t step, size_t cap = 1 << 20, const Error& failure = {}) {
  size_t pos = 0;
  return ReadReply(
      [&](char* buf, size_t n) -> Result<size_t> {
        if (pos == bytes.size()) return {0, failure};
        const size_t k = std::min({n, step, bytes.size() - pos});
        bytes.copy(buf, k, pos);
        pos += k;
        return {k, {}};
      },
      cap);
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
  const ReplyRead none = Read("HTTP/1.1 2", 4, 1 << 20, reset);
  EXPECT_EQ(none.err.message(), reset.message());
  const ReplyRead cut = Read("HTTP/1.1 200 OK\r\n\r\npart", 4, 1 << 20, reset);
  EXPECT_EQ(cut.reply.bodyError.message(), reset.message()) << "read to close ends in a failure, not at the end";
  EXPECT_EQ(cut.reply.body, "part");

  // Over the cap: the same failure however the bytes come, and the status
  // that came within it is kept.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x');
  for (const size_t step : {size_t{1} << 20, size_t{1}, size_t{50}}) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    const ReplyRead capped = Read(big, step, 60);
    EXPECT_EQ(capped.reply.status, 200);
    EXPECT_EQ(capped.reply.bodyError.message(), "reply larger than 60 bytes");
    EXPECT_EQ(capped.reply.body, std::string(60 - 39, 'x'));
    EXPECT_FALSE(capped.keepable);
  }
  EXPECT_FALSE(Read(big, 1 << 20, big.size()).reply.bodyError) << "a reply of exactly the cap is whole";
  // A whole reply within the cap, with stray bytes beyond it in one read.
  const ReplyRead stray = Read("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx" + std::string(30, 'y'), 1 << 20, 40);
  EXPECT_EQ(stray.reply.body, "x");
  EXPECT_FALSE(stray.reply.bodyError);
  EXPECT_FALSE(stray.keepable);
}

}  // namespace
}  // namespace lunbridge::platform
