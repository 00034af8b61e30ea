#include "pkg/platform/https.h"
#include "pkg/platform/strings.h"

#include "pkg/platform/http_client.h"
#include "pkg/platform/http_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "test/platform/scripted_server.h"
#include "test/sim/test_certs.h"

namespace lunbridge::platform {
namespace {

const CallContext kNoDeadline = CallContext::Background();

// Runs the request on a thread of its own and waits for it, a bounded
// time: a request still running then is reported as hung and `release`
// makes it end.
Result<HttpReply> BoundedCall(const CallContext& ctx, const HttpRequest& req, const std::function<void()>& release) {
  auto call = std::async(std::launch::async, [&] { return HttpsDo(ctx, req); });
  if (call.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    release();
    ADD_FAILURE() << "the request outlived its call";
  }
  return call.get();
}

// A TCP socket listening on a loopback port, which accepts only when the
// test does; closed at the end of the scope. `port` is 0 when it failed.
struct LoopbackListener {
  LoopbackListener() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  }
  ~LoopbackListener() {
    if (fd >= 0) close(fd);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  const int fd;
  int port = 0;
};

// An HTTPS (or HTTP) server on a loopback port, serving on its own thread.
class TestServer {
 public:
  explicit TestServer(bool tls) {
    if (tls) {
      dir_ = sim::MakeTempDir("https-test-");
      auto [certs, err] = sim::MakeTestCerts(dir_);
      EXPECT_FALSE(err) << err.message();
      certs_ = certs;
      server_ = std::make_unique<httplib::SSLServer>(certs.server_pem.c_str(), certs.server_key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
  }
  ~TestServer() {
    // The server waits for kept-alive connections to end.
    ClearConnectionsForTest();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  httplib::Server& server() { return *server_; }
  std::string Start(const char* scheme, const std::string& host = "127.0.0.1") {
    port_ = server_->bind_to_any_port(host);
    EXPECT_GT(port_, 0) << "cannot listen on " << host;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop before the listener runs would be lost: wait until it runs.
    for (int i = 0; i < 10000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_);
  }
  const sim::TestCerts& certs() const { return certs_; }

 private:
  std::string dir_;
  sim::TestCerts certs_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>(true);
    auto& s = server_->server();
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    s.Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) { Record(req, res); });
    s.Get("/cookies", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_header("Set-Cookie", "a=1; Path=/");
      res.set_header("Set-Cookie", "b=2");
      res.set_header("Set-Cookie", "c=3; HttpOnly");
      res.set_content("{\"success\":1}", "application/json");
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      while (!stop_slow_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content("late", "text/plain");
    });
    s.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      const size_t headers = std::stoul(req.get_param_value("headers").empty() ? "0" : req.get_param_value("headers"));
      for (size_t i = 0; i < headers; ++i) res.set_header("X-Filler-" + std::to_string(i), std::string(1000, 'h'));
      const std::string tiny = req.get_param_value("tiny");
      for (size_t i = 0; i < (tiny.empty() ? 0 : std::stoul(tiny)); ++i) res.set_header("T" + std::to_string(i), "t");
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'b'), "text/plain");
    });
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      // Headers go out, then the body is abandoned half-way.
      res.set_content_provider(1000, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("partial", 7);
        return false;
      });
    });
    base_ = server_->Start("https");
    TrustCaFileForTest(server_->certs().ca_pem);
    SetHttpsLimitsForTest({std::chrono::seconds(10), std::chrono::seconds(30)});
  }
  void TearDown() override {
    stop_slow_ = true;
    TrustCaFileForTest("");
    SetHttpsLimitsForTest(HttpsLimits{});
    server_.reset();
  }
  void Record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = req;
    ++requests_;
    ports_.push_back(req.remote_port);
    res.set_content(req.method + ":" + req.body, "text/plain");
  }
  httplib::Request Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  int Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // A bounded call; one that hangs is released by the slow handler answering.
  Result<HttpReply> Bounded(const CallContext& ctx, const HttpRequest& req) {
    return BoundedCall(ctx, req, [this] { stop_slow_ = true; });
  }

  std::unique_ptr<TestServer> server_;
  std::string base_;
  std::mutex mu_;
  httplib::Request last_;
  int requests_ = 0;
  std::vector<int> ports_;  // the client port of each request: one per connection
  std::atomic<bool> stop_slow_{false};
};

// The raw header name as it arrived, so that its capitalisation shows.
std::string RawName(const httplib::Request& req, const std::string& lower) {
  for (const auto& [k, v] : req.headers) {
    std::string l = k;
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == lower) return k;
  }
  return "";
}

TEST_F(HttpsTest, MethodsBodiesAndHeaders) {
  struct Case {
    std::string method, body;
  };
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"DELETE", "{\"b\":2}"}}) {
    SCOPED_TRACE(c.method);
    HttpRequest req{c.method, base_ + "/echo", {{"x-csrf-token", "t"}, {"content-type", "application/json"}}, c.body};
    auto [reply, err] = HttpsDo(kNoDeadline, req);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.bodyError);
    EXPECT_EQ(reply.body, c.method + ":" + c.body);
    const auto last = Last();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body);
    EXPECT_EQ(RawName(last, "x-csrf-token"), "X-Csrf-Token");
    EXPECT_EQ(RawName(last, "content-type"), "Content-Type");
    EXPECT_EQ(RawName(last, "cookie"), "") << "no cookie engine, no cookie of our own";
    EXPECT_EQ(RawName(last, "expect"), "");
  }
}

TEST_F(HttpsTest, EverySetCookieInOrderAndAnyStatus) {
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/cookies", {}, ""});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, "{\"success\":1}");
  EXPECT_EQ(reply.Values("set-cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2", "c=3; HttpOnly"}));
}

TEST_F(HttpsTest, RedirectsAreNotFollowed) {
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/redirect", {}, ""});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.status, 302);
}

TEST_F(HttpsTest, UntrustedServerGivesNoReply) {
  TrustCaFileForTest("");  // the host's store does not know the test CA
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/echo", {}, ""});
  EXPECT_TRUE(err);
  EXPECT_EQ(reply.status, 0);
}

// The test certificate names 127.0.0.1 and localhost; the same server
// reached at another loopback address is refused.
TEST(Https, ACertificateForAnotherHostIsRefused) {
  TestServer server(true);
  server.server().Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const std::string base = server.Start("https", "127.0.0.2");
  TrustCaFileForTest(server.certs().ca_pem);
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base + "/", {}, ""});
  TrustCaFileForTest("");
  EXPECT_EQ(err.message(), "Get \"" + base + "/\": tls: failed to verify certificate: IP address mismatch");
  EXPECT_EQ(reply.status, 0);
}

// The URL's userinfo goes as a Basic authorization, unless the caller sends
// an authorization of its own.
TEST_F(HttpsTest, TheCallersAuthorizationWins) {
  const std::string url = "https://admin:pw@" + base_.substr(std::string("https://").size()) + "/echo";
  struct Case {
    HttpHeaders headers;
    std::string want;
  };
  for (const Case& c : {Case{{}, "Basic YWRtaW46cHc="}, Case{{{"authorization", "Bearer t"}}, "Bearer t"}}) {
    SCOPED_TRACE(c.want);
    auto [reply, err] = HttpsDo(kNoDeadline, {"GET", url, c.headers, ""});
    ASSERT_FALSE(err) << err.message();
    const auto last = Last();
    EXPECT_EQ(last.get_header_value_count("Authorization"), 1u);
    EXPECT_EQ(last.get_header_value("Authorization"), c.want);
  }
}

TEST_F(HttpsTest, ProxyVariablesAreIgnored) {
  // A proxy that does not exist: using it would fail the request.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    setenv(v, "http://127.0.0.1:9", 1);
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/echo", {}, ""});
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.status, 200);
}

TEST_F(HttpsTest, BodyCutAfterHeadersIsAReplyWithABodyError) {
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/cut", {}, ""});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.bodyError);
}

TEST_F(HttpsTest, WholeRequestLimit) {
  // The fixed limit still holds when the call's deadline is further away.
  SetHttpsLimitsForTest({std::chrono::seconds(10), std::chrono::milliseconds(200)});
  auto [reply, err] = Bounded(CallContext::WithTimeout(std::chrono::minutes(5)), {"GET", base_ + "/slow", {}, ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), Error::Kind::kDeadline);
  EXPECT_EQ(err.message().find("context deadline exceeded"), std::string::npos) << err.message();
}

// A request ends with its call: at the call's deadline or when the caller
// cancels, also while the server holds the request (the fixed limits are 10 s
// and 30 s here); a call that has ended sends nothing.
TEST_F(HttpsTest, RequestsEndWithTheirCall) {
  std::atomic<bool> gone{false};
  CallContext cancelled;
  cancelled.cancelled = [&gone] { return gone.load(); };
  std::thread canceller([&gone] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    gone = true;
  });
  auto [r1, e1] = Bounded(cancelled, {"GET", base_ + "/slow", {}, ""});
  canceller.join();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.kind(), Error::Kind::kDeadline);
  EXPECT_EQ(e1.message(), "Get \"" + base_ + "/slow\": context canceled");

  auto [r2, e2] = Bounded(CallContext::WithTimeout(std::chrono::milliseconds(300)), {"GET", base_ + "/slow", {}, ""});
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.kind(), Error::Kind::kDeadline);
  EXPECT_EQ(e2.message(), "Get \"" + base_ + "/slow\": context deadline exceeded");

  auto [r3, e3] = HttpsDo(CallContext::WithTimeout(std::chrono::milliseconds(-1)), {"POST", base_ + "/echo", {}, "x"});
  EXPECT_EQ(e3.message(), "Post \"" + base_ + "/echo\": context deadline exceeded");
  auto [r4, e4] = HttpsDo(cancelled, {"POST", base_ + "/echo", {}, "x"});
  EXPECT_EQ(e4.message(), "Post \"" + base_ + "/echo\": context canceled");
  EXPECT_EQ(Requests(), 0) << "an ended call sent a request";
}

// At most maxReply bytes of a reply are kept, headers and body together,
// and its head is bounded apart; past that the reply is one whose body
// cannot be read, and its connection is not kept.
TEST_F(HttpsTest, ReplyCap) {
  SetHttpsLimitsForTest({std::chrono::seconds(10), std::chrono::seconds(30), 64 << 10, 16 << 10, 40});
  struct Case {
    std::string query;
    std::string error;  // "": read whole
  };
  const Case cases[] = {
      {"n=60000", ""},
      {"n=70000", "reply larger than 65536 bytes"},
      {"n=10&headers=20", "reply head larger than 16384 bytes"},
      {"n=10&headers=80", "reply head larger than 16384 bytes"},
      {"n=10&headers=10&tiny=40", "reply head of more than 40 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ClearConnectionsForTest();
    auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/big?" + c.query, {}, ""});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.status, 200);
    EXPECT_LE(reply.body.size(), size_t{64} << 10);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.bodyError.message(), "Get \"" + base_ + "/big?" + c.query + "\": " + c.error);
      EXPECT_EQ(IdleConnectionsForTest(), 0);
    } else {
      EXPECT_FALSE(reply.bodyError) << reply.bodyError.message();
      EXPECT_EQ(IdleConnectionsForTest(), 1);
    }
  }
}

TEST(Https, UrlsInTextsLoseTheirUserinfo) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://admin:pw@host:8443/api?x=1", "https://host:8443/api?x=1"},
      {"https://admin@host/", "https://host/"},
      {"https://a:p/w@host/x", "https://host/x"},  // a password that breaks the syntax
      {"admin:pw@host/x", "host/x"},
      {"https://host/api", "https://host/api"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;

  // Neither a request that cannot be built nor one without a reply shows it.
  for (const std::string url : {"http://admin:Pw-9x@127.0.0.1:1/x", "http://admin:Pw 9x@127.0.0.1:1/x"}) {
    auto [reply, err] = HttpsDo(kNoDeadline, {"GET", url, {}, ""});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().find("Pw"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("admin"), std::string::npos) << err.message();
  }

  // A path of 1 MiB (ids from a reply go into paths and queries) is shown
  // cut, like any outside text.
  const std::string longUrl = "http://127.0.0.1:1/" + std::string(1 << 20, 'i');
  EXPECT_EQ(ShownUrl(longUrl), CutText(longUrl));
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", longUrl, {}, ""});
  ASSERT_TRUE(err);
  EXPECT_LT(err.message().size(), 2 * kMaxOutsideText);
  EXPECT_NE(err.message().find("...[cut, "), std::string::npos);
}

// What a URL becomes: where to connect, what to send; and what is refused,
// in texts that never show the userinfo.
TEST(Https, ParseHttpUrl) {
  struct Good {
    std::string url;
    bool tls;
    std::string host;
    int port;
    std::string target, hostHeader, authorization;
  };
  const Good good[] = {
      {"https://h/x?y=1#frag", true, "h", 443, "/x?y=1", "h", ""},
      {"https://h#top", true, "h", 443, "/", "h", ""},
      {"http://h", false, "h", 80, "/", "h", ""},
      {"HTTPS://h?q=1", true, "h", 443, "/?q=1", "h", ""},
      {"https://h:8443/a/b", true, "h", 8443, "/a/b", "h:8443", ""},
      {"https://h:/", true, "h", 443, "/", "h", ""},
      {"http://h:80/", false, "h", 80, "/", "h", ""},
      {"http://h:443/", false, "h", 443, "/", "h:443", ""},
      {"https://10.0.0.5:8080/", true, "10.0.0.5", 8080, "/", "10.0.0.5:8080", ""},
      {"https://[::1]:8443/v", true, "::1", 8443, "/v", "[::1]:8443", ""},
      {"https://[fe80::1]/", true, "fe80::1", 443, "/", "[fe80::1]", ""},
      {"https://admin:pw@h/", true, "h", 443, "/", "h", "Basic YWRtaW46cHc="},
      {"https://admin@h/", true, "h", 443, "/", "h", "Basic YWRtaW46"},                    // "admin:"
      {"https://a%40b:p%3Aw%25@h/", true, "h", 443, "/", "h", "Basic YUBiOnA6dyU="},      // "a@b:p:w%"
      {"https://u:p@w@[::1]:8443/", true, "::1", 8443, "/", "[::1]:8443", "Basic dTpwQHc="},  // "u:p@w"
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.url);
    auto [u, err] = ParseHttpUrl(c.url);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(u.endpoint.tls, c.tls);
    EXPECT_EQ(u.endpoint.host, c.host);
    EXPECT_EQ(u.endpoint.port, c.port);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.hostHeader, c.hostHeader);
    EXPECT_EQ(u.authorization, c.authorization);
  }

  const std::pair<std::string, std::string> bad[] = {
      {"h/x", "missing protocol scheme"},
      {"://h", "missing protocol scheme"},
      {"ftp://h/", "unsupported protocol scheme \"ftp\""},
      {"h_t://h/", "invalid protocol scheme"},
      {"https://secret:hidden@h h/", "invalid character in URL"},
      {"https://secret:hid\x01" "den@h/", "invalid character in URL"},
      {"https://secret:%zz@h/", "invalid userinfo"},
      {"https://secret:hidden%4@h/", "invalid userinfo"},
      {"https://secret:hidden@/x", "no host in URL"},
      {"https:///x", "no host in URL"},
      {"https://secret:hidden@ho$t/", "invalid host"},
      {"https://secret:hidden@h:0/", "invalid port"},
      {"https://h:65536/", "invalid port"},
      {"https://h:123456/", "invalid port"},
      {"https://h:-1/", "invalid port"},
      {"https://h:8a/", "invalid port"},
      {"https://secret:hidden@[::1/", "missing ']' in host"},
      {"https://[::g]/", "invalid IPv6 address"},
      {"https://secret:hidden@[::1]8443/", "invalid port"},
  };
  for (const auto& [url, want] : bad) {
    SCOPED_TRACE(url);
    auto [u, err] = ParseHttpUrl(url);
    EXPECT_EQ(err.message(), want);
  }
}

TEST(Https, ConnectLimitCoversTheHandshake) {
  // A listener that never accepts: TCP connects through the backlog, but the
  // TLS handshake never gets an answer.
  const LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  SetHttpsLimitsForTest({std::chrono::milliseconds(200), std::chrono::seconds(60)});
  // A handshake the connect limit did not end is ended by a cancel.
  std::atomic<bool> hung{false};
  CallContext ctx;
  ctx.cancelled = [&hung] { return hung.load(); };
  const std::string url = "https://127.0.0.1:" + std::to_string(listener.port) + "/";
  auto [reply, err] = BoundedCall(ctx, {"GET", url, {}, ""}, [&hung] { hung = true; });
  SetHttpsLimitsForTest(HttpsLimits{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), Error::Kind::kDeadline);
  EXPECT_EQ(err.message(), "Get \"" + url + "\": connection timed out after 200 ms");
}

TEST(Https, RequestsThatCannotBeBuilt) {
  const HttpRequest cases[] = {
      {"PUT", "https://127.0.0.1/", {}, ""},
      {"GET", "file:///etc/passwd", {}, ""},
      {"GET", "not a url", {}, ""},
      {"GET", "https://127.0.0.1/", {{"Cookie", "a\r\nX-Injected: 1"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    EXPECT_TRUE(CheckRequest(c));
    auto [reply, err] = HttpsDo(kNoDeadline, c);
    EXPECT_TRUE(err);
  }
}

TEST(Https, Defaults) {
  const HttpsLimits l = GetHttpsLimits();
  EXPECT_EQ(l.connect, std::chrono::seconds(10));
  EXPECT_EQ(l.total, std::chrono::seconds(60));
  EXPECT_EQ(l.maxReply, size_t{4} << 20);
  EXPECT_EQ(l.maxHead, size_t{64} << 10);
  EXPECT_EQ(l.maxHeadLines, 256u);
}

// A connection whose reply ended cleanly carries the next requests, of any
// method; one verified under another trust setting is never used.
TEST_F(HttpsTest, KeptConnectionsCarryLaterRequests) {
  for (const char* method : {"GET", "POST", "DELETE", "GET"}) {
    auto [reply, err] = HttpsDo(kNoDeadline, {method, base_ + "/echo", {}, "x"});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_EQ(IdleConnectionsForTest(), 1);
  TrustCaFileForTest("");
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/echo", {}, ""});
  EXPECT_TRUE(err) << "a connection verified under the test CA was used";
  std::lock_guard<std::mutex> lock(mu_);
  ASSERT_EQ(ports_.size(), 4u);
  for (int p : ports_) EXPECT_EQ(p, ports_[0]);
}

// Kept connections are bounded: a burst leaves at most kIdlePerEndpoint.
TEST_F(HttpsTest, KeptConnectionsAreBounded) {
  constexpr int kBurst = kIdlePerEndpoint + 4;  // within the test server's workers
  std::atomic<int> inside{0};
  server_->server().Get("/together", [&](const httplib::Request&, httplib::Response& res) {
    ++inside;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside < kBurst && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    res.set_content("ok", "text/plain");
  });
  std::vector<std::thread> calls;
  std::atomic<int> good{0};
  for (int i = 0; i < kBurst; ++i) {
    calls.emplace_back([&] {
      auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base_ + "/together", {}, ""});
      good += !err && reply.body == "ok";
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(good, kBurst);
  EXPECT_EQ(inside, kBurst);
  EXPECT_EQ(IdleConnectionsForTest(), kIdlePerEndpoint);
}

// A server that answers one request per connection and closes it: every
// request goes out on a connection that is still open. Each request waits
// until the server has closed the connection of the one before, and is a
// POST, which is not sent again once it was written: a closed connection
// taken from the pool shows as a failed request.
TEST(Https, AConnectionTheServerClosedIsNotUsed) {
  const LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  SetHttpsLimitsForTest({std::chrono::seconds(10), std::chrono::seconds(10)});
  constexpr int kRequests = 3;
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;     // connections the server has answered and closed
  bool done = false;  // the client has stopped
  // Until `fd` can be read, at most 10 s, and no longer than the client runs.
  auto readable = [&](int fd) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done) return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int rc = poll(&p, 1, 100);
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) return false;
    }
    return false;
  };
  std::thread server([&, fd = listener.fd] {
    for (int i = 0; i < kRequests; ++i) {
      if (!readable(fd)) return;
      const int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos && readable(c)) {
        const ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Kept alive by the protocol's default, then closed all the same.
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!write(c, reply.data(), reply.size());
      close(c);
      std::lock_guard<std::mutex> lock(mu);
      ++closed;
      cv.notify_all();
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port) + "/";
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto [reply, err] = HttpsDo(kNoDeadline, {"POST", url, {}, ""});
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(reply.body, "ok");
    std::unique_lock<std::mutex> lock(mu);
    if (!err && !cv.wait_for(lock, std::chrono::seconds(10), [&] { return closed == i + 1; })) {
      ADD_FAILURE() << "the server did not close the connection";
    }
    if (err || closed != i + 1) {
      done = true;
      break;
    }
  }
  server.join();
  SetHttpsLimitsForTest(HttpsLimits{});
}

TEST(Https, CanonicalHeaderKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-csrf-token", "X-Csrf-Token"}, {"COOKIE", "Cookie"}, {"content-type", "Content-Type"},
      {"a", "A"},                       {"bad key", "bad key"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Https, ConcurrentCallsOverPlainHttp) {
  TestServer server(false);
  server.server().Get("/n", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("i"), "text/plain");
  });
  const std::string base = server.Start("http");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto [reply, err] = HttpsDo(kNoDeadline, {"GET", base + "/n?i=" + std::to_string(i), {}, ""});
      if (!err && reply.body == std::to_string(i)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 16);
}

using testing::Ending;
using testing::Peer;
using testing::ScriptedServer;

const std::string kKeptOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Trusts the server's CA and sets the limits for the scope, and leaves no
// kept connection or TLS session behind.
struct TransportScope {
  TransportScope(const ScriptedServer& server, HttpsLimits limits) {
    ClearConnectionsForTest();
    if (!server.certs().ca_pem.empty()) TrustCaFileForTest(server.certs().ca_pem);
    SetHttpsLimitsForTest(limits);
  }
  ~TransportScope() {
    ClearConnectionsForTest();
    TrustCaFileForTest("");
    SetHttpsLimitsForTest(HttpsLimits{});
  }
};

const HttpsLimits kTestLimits{std::chrono::seconds(5), std::chrono::seconds(20)};

// The body of a reply, or the error's text when no reply came.
std::string Body(const HttpRequest& req) {
  auto [reply, err] = HttpsDo(kNoDeadline, req);
  return err ? "error: " + err.message() : reply.body;
}

// A reply read to the end of the connection is whole only when the TLS
// close ends it; a bare end of the stream may have cut it.
TEST(Https, AReplyToTheEndOfTheConnectionNeedsTheTlsClose) {
  for (const Ending ending : {Ending::kTlsClose, Ending::kFin}) {
    const bool whole = ending == Ending::kTlsClose;
    SCOPED_TRACE(whole ? "TLS close" : "FIN alone");
    ScriptedServer server(
        [&](int, Peer& peer) {
          peer.ReadRequest();
          peer.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthe body");
          peer.Close(ending);
        },
        TLS1_3_VERSION);
    ASSERT_GT(server.port(), 0);
    TransportScope scope(server, kTestLimits);
    auto [reply, err] = HttpsDo(kNoDeadline, {"GET", server.url() + "/", {}, ""});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.body, "the body");
    if (whole) {
      EXPECT_FALSE(reply.bodyError) << reply.bodyError.message();
    } else {
      EXPECT_NE(reply.bodyError.message().find("unexpected EOF"), std::string::npos) << reply.bodyError.message();
    }
  }
}

// However the server ends a connection after a whole reply, the next
// connection resumes its TLS session (TLS 1.3 sends its tickets after the
// handshake, TLS 1.2 within it).
TEST(Https, SessionsResumeAfterTheServerCloses) {
  struct Case {
    const char* name;
    std::string reply;
    Ending ending;
  };
  const Case cases[] = {
      {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", Ending::kTlsClose},
      {"Connection: close, no TLS close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       Ending::kFin},
      {"HTTP/1.0 read to the end", "HTTP/1.0 200 OK\r\n\r\nok", Ending::kTlsClose},
      {"HTTP/1.0 with a length, no TLS close", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", Ending::kFin},
      // Kept by the client, then closed by the server while idle.
      {"idle close", kKeptOk, Ending::kTlsClose},
      {"idle close, no TLS close", kKeptOk, Ending::kFin},
  };
  constexpr int kConnections = 4;
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
      ScriptedServer server(
          [&](int, Peer& peer) {
            peer.ReadRequest();
            peer.Send(c.reply);
            peer.Close(c.ending);
          },
          version);
      ASSERT_GT(server.port(), 0);
      TransportScope scope(server, kTestLimits);
      for (int i = 0; i < kConnections; ++i) {
        auto [reply, err] = HttpsDo(kNoDeadline, {"GET", server.url() + "/", {}, ""});
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(reply.body, "ok");
        EXPECT_FALSE(reply.bodyError) << reply.bodyError.message();
        // The next request comes when this connection has ended.
        ASSERT_TRUE(server.WaitServed(i + 1));
      }
      EXPECT_EQ(server.Resumed(), (std::vector<bool>{false, true, true, true}));
    }
  }
}

// A GET sent once more after its kept connection failed gets a connect
// limit of its own, also when the failure came after more than the limit.
TEST(Https, AResentGetHasItsOwnConnectTime) {
  ScriptedServer server([](int index, Peer& peer) {
    peer.ReadRequest();
    if (index == 0) {
      peer.Send(kKeptOk);
      peer.ReadRequest();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the connect limit
      peer.Close(Ending::kFin);
      return;
    }
    peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
  });
  ASSERT_GT(server.port(), 0);
  TransportScope scope(server, {std::chrono::milliseconds(1000), std::chrono::seconds(20)});
  ASSERT_EQ(Body({"GET", server.url() + "/", {}, ""}), "ok");
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", server.url() + "/", {}, ""});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.body, "again");
  EXPECT_EQ(server.Accepted(), 2);
}

// A name of two addresses whose first never answers (a listener whose
// queue is full drops the connection's SYNs): the second gets its share of
// the connect limit.
TEST(Https, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  ScriptedServer server([](int, Peer& peer) {
    peer.ReadRequest();
    peer.Send(kKeptOk);
  });
  ASSERT_GT(server.port(), 0);
  const int hole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << Error::ErrnoText(errno);
  ASSERT_EQ(listen(hole, 0), 0);
  // One connection fills a queue of none; then the listener's own count
  // says it is full.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  tcp_info info{};
  socklen_t len = sizeof info;
  for (int i = 0; i < 5000 && (getsockopt(hole, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked < 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(info.tcpi_unacked, 1u) << "the listener's queue did not fill";

  ResolveForTest("storage.test", {"127.0.0.2", "127.0.0.1"});
  TransportScope scope(server, {std::chrono::seconds(2), std::chrono::seconds(20)});
  auto [reply, err] = HttpsDo(kNoDeadline, {"GET", "http://storage.test:" + std::to_string(server.port()) + "/", {}, ""});
  ResolveForTest("storage.test", {});
  close(filler);
  close(hole);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(reply.body, "ok");
}

// What is sent once more after a kept connection fails: a GET, once, as it
// has no effect; never a POST or DELETE that was written whole, as the
// server may have acted on it (a create would make a second LUN); whether
// the server closes by FIN or by RST, before or after reading the request,
// over TCP or TLS (where a FIN is an end without the TLS close).
TEST(Https, WhatIsSentAgainAfterAKeptConnectionFails) {
  struct Closing {
    const char* name;
    bool read;
    Ending ending;
  };
  const Closing closings[] = {
      {"FIN before reading", false, Ending::kFin},
      {"RST before reading", false, Ending::kReset},
      {"FIN after reading", true, Ending::kFin},
      {"RST after reading", true, Ending::kReset},
  };
  for (const int tls : {0, TLS1_3_VERSION}) {
    for (const Closing& closing : closings) {
      for (const char* method : {"GET", "POST", "DELETE"}) {
        for (const bool againFails : {false, true}) {
          const bool get = std::string(method) == "GET";
          if (againFails && !get) continue;
          SCOPED_TRACE(std::string(method) + ", " + closing.name + (againFails ? ", and again" : "") +
                       (tls ? ", TLS" : ", TCP"));
          std::vector<std::string> requests;  // what the server read, in order
          auto drop = [&](Peer& peer) {
            std::string request;
            if (closing.read && peer.ReadRequest(&request)) requests.push_back(request);
            if (!closing.read) peer.WaitReadable();
            peer.Close(closing.ending);
          };
          ScriptedServer server([&](int index, Peer& peer) {
            std::string request;
            if (index == 0) {
              if (peer.ReadRequest(&request)) requests.push_back(request);
              peer.Send(kKeptOk);
              drop(peer);
            } else if (againFails) {
              drop(peer);
            } else if (peer.ReadRequest(&request)) {
              requests.push_back(request);
              peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain");
            }
          }, tls);
          ASSERT_GT(server.port(), 0);
          TransportScope scope(server, kTestLimits);
          ASSERT_EQ(Body({"GET", server.url() + "/warm", {}, ""}), "ok");
          auto [reply, err] = HttpsDo(kNoDeadline, {method, server.url() + "/x", {}, "{\"name\":\"lun\"}"});
          if (get && !againFails) {
            ASSERT_FALSE(err) << err.message();
            EXPECT_EQ(reply.body, "again");
          } else {
            EXPECT_TRUE(err) << "answered: " << reply.body;
          }
          EXPECT_EQ(server.Accepted(), get ? 2 : 1) << "connections made";
          ASSERT_TRUE(server.WaitServed(server.Accepted()));
          if (closing.read) {
            const size_t want = get ? 3 : 2;  // the warm-up, the request, its re-send
            ASSERT_EQ(requests.size(), want);
            for (size_t i = 1; i < requests.size(); ++i) {
              EXPECT_EQ(requests[i].rfind(std::string(method) + " /x ", 0), 0u);
            }
          }
        }
      }
    }
  }
}

// A reply of two framings leaves its connection closed: the next request
// goes out on a new one.
TEST(Https, AReplyOfTwoFramingsIsNotKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nok", "conflicting Content-Length values"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n2\r\nok\r\n0\r\n\r\n", ""},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(bytes);
    ScriptedServer server([&](int index, Peer& peer) {
      for (int i = 0; peer.ReadRequest(); ++i) peer.Send(index == 0 && i == 0 ? bytes : kKeptOk);
    });
    ASSERT_GT(server.port(), 0);
    TransportScope scope(server, kTestLimits);
    auto [reply, err] = HttpsDo(kNoDeadline, {"GET", server.url() + "/", {}, ""});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(reply.bodyError.message(), error.empty() ? "" : "Get \"" + server.url() + "/\": " + error);
    EXPECT_EQ(IdleConnectionsForTest(), 0);
    EXPECT_EQ(Body({"GET", server.url() + "/", {}, ""}), "ok");
    EXPECT_EQ(server.Accepted(), 2);
  }
}

}  // namespace
}  // namespace lunbridge::platform
