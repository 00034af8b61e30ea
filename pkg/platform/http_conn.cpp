#include "pkg/platform/http_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lunbridge::platform {
namespace {

using Clock = CallContext::Clock;
using std::chrono::milliseconds;

// ---- TLS contexts and sessions ----

int KeyIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

struct Sessions {
  std::mutex mu;
  std::map<std::string, SSL_SESSION*> byKey;  // the last session of each endpoint

  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard<std::mutex> lock(mu);
    SSL_SESSION*& slot = byKey[key];
    if (slot) SSL_SESSION_free(slot);
    slot = s;
  }
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    const auto it = byKey.find(key);
    if (it == byKey.end()) return nullptr;
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& [k, s] : byKey) SSL_SESSION_free(s);
    byKey.clear();
  }
};

// Lives for the process: connections may still refer to it at exit.
Sessions& TlsSessions() {
  static auto* s = new Sessions;
  return *s;
}

int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
  if (!key) return 0;
  TlsSessions().Put(*key, session);
  return 1;  // the session is ours now
}

// One context per CA setting, made once.
Result<SSL_CTX*> TlsContext(const std::string& caFile) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  std::lock_guard<std::mutex> lock(mu);
  if (const auto it = contexts->find(caFile); it != contexts->end()) return {it->second, {}};
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return {nullptr, Error("tls: cannot make a context")};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An end of the stream without the server's TLS close is no clean end
  // (ReadSome): a reply read to the end of the connection may have been cut.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
  // The host's store as the system installs it (the compiled-in file and
  // directory), not whatever the environment points OpenSSL at.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  bool loaded = false;
  if (caFile.empty()) {
    loaded = X509_STORE_load_file(store, X509_get_default_cert_file()) == 1;
    loaded = X509_STORE_load_path(store, X509_get_default_cert_dir()) == 1 || loaded;
  } else {
    loaded = X509_STORE_load_file(store, caFile.c_str()) == 1;
  }
  ERR_clear_error();
  if (!loaded) {
    SSL_CTX_free(ctx);
    return {nullptr, Error("tls: no trusted authorities could be loaded")};
  }
  (*contexts)[caFile] = ctx;
  return {ctx, {}};
}

// Whether the last TLS failure is the stream's end without a TLS close.
bool UnexpectedEof(int sslError) {
  if (sslError == SSL_ERROR_SYSCALL && errno == 0) return true;
  return sslError == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

std::string TlsErrorText() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ---- name lookup ----

struct Addr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text;  // "127.0.0.1:443", "[::1]:443"
};

std::string AddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

std::optional<Addr> Numeric(const std::string& host, int port) {
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof *v6;
  } else {
    return std::nullopt;
  }
  a.text = AddrText(reinterpret_cast<sockaddr*>(&a.sa));
  return a;
}

std::mutex names_mu;
std::map<std::string, std::vector<std::string>> names_for_test;

// getaddrinfo has no time limit of its own: it runs on a thread of its own,
// and a caller whose wait ends leaves it to finish alone.
Result<std::vector<Addr>> Lookup(const std::string& host, int port, const Wait& w) {
  if (auto a = Numeric(host, port)) return {{*a}, {}};
  {
    std::lock_guard<std::mutex> lock(names_mu);
    if (const auto it = names_for_test.find(host); it != names_for_test.end()) {
      std::vector<Addr> addrs;
      for (const std::string& text : it->second) {
        if (auto a = Numeric(text, port)) addrs.push_back(*a);
      }
      if (addrs.empty()) return {{}, Error("dial tcp: lookup " + host + ": no such host")};
      return {addrs, {}};
    }
  }
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Addr> addrs;
  };
  auto st = std::make_shared<State>();
  std::thread([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<Addr> addrs;
    for (addrinfo* ai = rc == 0 ? res : nullptr; ai; ai = ai->ai_next) {
      Addr a;
      std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      a.text = AddrText(ai->ai_addr);
      addrs.push_back(a);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard<std::mutex> lock(st->mu);
    st->done = true;
    st->rc = rc;
    st->addrs = std::move(addrs);
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(st->mu);
  while (!st->done) {
    if (Error err = w.Over()) return {{}, err};
    st->cv.wait_for(lock, milliseconds(w.PollMs()));
  }
  if (st->rc != 0 || st->addrs.empty()) {
    return {{}, Error("dial tcp: lookup " + host + ": " + (st->rc ? gai_strerror(st->rc) : "no such host"))};
  }
  return {std::move(st->addrs), {}};
}

// Polls `fd` for `events` until ready or the wait is over.
Error PollFor(int fd, short events, const Wait& w) {
  for (;;) {
    if (Error err = w.Over()) return err;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, w.PollMs());
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Error::FromErrno("poll", "", errno);
  }
}

Result<int> Connect(const Addr& a, const Wait& w) {
  const int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, Error("dial tcp " + a.text + ": socket: " + Error::ErrnoText(errno), Error::Kind::kErrno, errno)};
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) != 0 && errno != EINPROGRESS) {
    const int e = errno;
    ::close(fd);
    return {-1, Error("dial tcp " + a.text + ": connect: " + Error::ErrnoText(e), Error::Kind::kErrno, e)};
  }
  if (Error err = PollFor(fd, POLLOUT, w)) {
    ::close(fd);
    return {-1, err};
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    ::close(fd);
    return {-1, Error("dial tcp " + a.text + ": connect: " + Error::ErrnoText(soerr), Error::Kind::kErrno, soerr)};
  }
  return {fd, {}};
}

// ---- the pool ----

struct IdleConn {
  std::unique_ptr<Conn> conn;
  Clock::time_point since;
};

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::deque<IdleConn>> idle;  // newest at the back
  int total = 0;
  bool reaping = false;

  // Closes connections past their idle time, until the process ends.
  void Reap() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      const auto now = Clock::now();
      std::vector<std::unique_ptr<Conn>> old;
      auto next = Clock::time_point::max();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& q = it->second;
        while (!q.empty() && now - q.front().since >= kIdleTime) {
          old.push_back(std::move(q.front().conn));
          q.pop_front();
          --total;
        }
        if (!q.empty()) next = std::min(next, q.front().since + kIdleTime);
        it = q.empty() ? idle.erase(it) : std::next(it);
      }
      lock.unlock();
      old.clear();
      lock.lock();
      if (next == Clock::time_point::max()) cv.wait(lock);
      else cv.wait_until(lock, next);
    }
  }
};

Pool& ThePool() {
  static auto* p = new Pool;  // the reaper refers to it until the process ends
  return *p;
}

}  // namespace

std::string Endpoint::Key() const {
  return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "|" + caFile;
}

Error Wait::Over() const {
  const auto now = Clock::now();
  const bool byCall = ctx && ctx->deadline && *ctx->deadline <= limit;
  if (byCall && now >= *ctx->deadline) return Error("context deadline exceeded", Error::Kind::kDeadline);
  if (ctx && ctx->cancelled && ctx->cancelled()) {
    // gRPC cancels a call whose deadline passed, by a clock of its own that
    // may run a little ahead of ours.
    if (ctx->deadline && now + milliseconds(20) >= *ctx->deadline) {
      return Error("context deadline exceeded", Error::Kind::kDeadline);
    }
    return Error("context canceled", Error::Kind::kDeadline);
  }
  if (now >= limit) return Error(limitText, Error::Kind::kDeadline);
  return {};
}

int Wait::PollMs() const {
  auto end = limit;
  if (ctx && ctx->deadline) end = std::min(end, *ctx->deadline);
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count() + 1;
  return static_cast<int>(std::clamp<long long>(left, 1, 100));
}

Conn::~Conn() {
  if (ssl_) {
    // Freed without a close of its own, a TLS session can no longer be
    // resumed. One close_notify, without waiting for the server's.
    if (clean) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Conn>> Conn::Dial(const Endpoint& ep, const Wait& w) {
  // A write to a connection the server has closed must fail, not end the
  // process. Host programs get default signal dispositions (exec.cpp).
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });

  if (Error err = w.Over()) return {nullptr, err};
  auto [addrs, err] = Lookup(ep.host, ep.port, w);
  if (err) return {nullptr, err};
  std::unique_ptr<Conn> c(new Conn);
  Error last;
  for (size_t i = 0; i < addrs.size(); ++i) {
    // An address that never answers leaves the ones after it their share.
    Wait share = w;
    share.limit = Clock::now() + (w.limit - Clock::now()) / static_cast<long>(addrs.size() - i);
    auto [fd, cerr] = Connect(addrs[i], share);
    if (!cerr) {
      c->fd_ = fd;
      break;
    }
    last = cerr;
    if (Error over = w.Over()) {
      last = over;
      break;
    }
  }
  if (c->fd_ < 0) return {nullptr, last};
  if (ep.tls) {
    if (Error herr = c->Handshake(ep, w)) return {nullptr, herr};
  }
  c->clean = true;
  return {std::move(c), Error()};
}

Error Conn::Handshake(const Endpoint& ep, const Wait& w) {
  auto [ctx, err] = TlsContext(ep.caFile);
  if (err) return err;
  ssl_ = SSL_new(ctx);
  if (!ssl_) return Error("tls: " + TlsErrorText());
  SSL_set_fd(ssl_, fd_);
  // Without the host to check, any certificate the authorities signed would
  // pass: no handshake goes on then.
  const bool ip = Numeric(ep.host, ep.port).has_value();
  bool checked = false;
  if (ip) {
    checked = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), ep.host.c_str()) == 1;
  } else {
    SSL_set_tlsext_host_name(ssl_, ep.host.c_str());
    checked = SSL_set1_host(ssl_, ep.host.c_str()) == 1;
  }
  if (!checked) return Error("tls: cannot set the host to verify: " + TlsErrorText());
  // The key outlives the handshake only as long as this connection, and the
  // session callback runs within this connection's reads.
  key_ = ep.Key();
  SSL_set_ex_data(ssl_, KeyIndex(), &key_);
  if (SSL_SESSION* s = TlsSessions().Get(key_)) {
    SSL_set_session(ssl_, s);
    SSL_SESSION_free(s);
  }
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Error perr = PollFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w)) return perr;
      continue;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return Error(std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    }
    if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN || UnexpectedEof(e)) {
      ERR_clear_error();
      return Error("tls: the server closed the connection during the handshake");
    }
    return Error("tls: handshake failed: " + TlsErrorText());
  }
}

Error Conn::WriteAll(std::string_view data, const Wait& w) {
  while (!data.empty()) {
    if (Error err = w.Over()) return err;
    if (ssl_) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error perr = PollFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w)) return perr;
        continue;
      }
      return Error(e == SSL_ERROR_SYSCALL ? "write: " + Error::ErrnoText(errno) : "write: " + TlsErrorText());
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (Error perr = PollFor(fd_, POLLOUT, w)) return perr;
    } else {
      return Error("write: " + Error::ErrnoText(errno), Error::Kind::kErrno, errno);
    }
  }
  return {};
}

Result<size_t> Conn::ReadSome(char* buf, size_t n, const Wait& w) {
  for (;;) {
    if (Error err = w.Over()) return {0, err};
    if (ssl_) {
      size_t got = 0;
      ERR_clear_error();
      errno = 0;  // below, errno 0 tells a plain end from a failed read
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) return {got, {}};
      const int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return {0, {}};
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error perr = PollFor(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, w)) return {0, perr};
        continue;
      }
      if (UnexpectedEof(e)) {
        ERR_clear_error();
        return {0, Error("read: unexpected EOF: the connection ended without its TLS close")};
      }
      return {0, Error(e == SSL_ERROR_SYSCALL ? "read: " + Error::ErrnoText(errno) : "read: " + TlsErrorText())};
    }
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return {static_cast<size_t>(got), {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (Error perr = PollFor(fd_, POLLIN, w)) return {0, perr};
      continue;
    }
    return {0, Error("read: " + Error::ErrnoText(errno), Error::Kind::kErrno, errno)};
  }
}

bool Conn::Idle() const {
  pollfd p{fd_, POLLIN, 0};
  const int rc = ::poll(&p, 1, 0);
  if (rc == 0) return true;
  if (rc < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) || !ssl_) return false;
  // A TLS server may send records that carry no data (session tickets):
  // those leave the connection usable; data or the end of it do not. Its
  // reply was whole, so an end without the TLS close cuts nothing: read as
  // a close, it leaves the session resumable.
  char byte;
  size_t got = 0;
  ERR_clear_error();
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const bool data = SSL_read_ex(ssl_, &byte, 1, &got) == 1;
  const bool usable = !data && SSL_get_error(ssl_, 0) == SSL_ERROR_WANT_READ;
  SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  ERR_clear_error();
  return usable;
}

std::unique_ptr<Conn> TakeIdle(const Endpoint& ep) {
  Pool& p = ThePool();
  const std::string key = ep.Key();
  for (;;) {
    std::unique_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lock(p.mu);
      const auto it = p.idle.find(key);
      if (it == p.idle.end() || it->second.empty()) return nullptr;
      c = std::move(it->second.back().conn);
      it->second.pop_back();
      --p.total;
    }
    if (c->Idle()) {
      c->reused = true;
      return c;
    }
  }
}

void PutIdle(const Endpoint& ep, std::unique_ptr<Conn> c) {
  Pool& p = ThePool();
  std::unique_ptr<Conn> drop;
  std::lock_guard<std::mutex> lock(p.mu);
  auto& q = p.idle[ep.Key()];
  if (static_cast<int>(q.size()) >= kIdlePerEndpoint || p.total >= kIdleTotal) {
    if (q.empty()) {
      drop = std::move(c);  // the pool is full of other endpoints' connections
      return;
    }
    drop = std::move(q.front().conn);  // the oldest of this endpoint makes room
    q.pop_front();
    --p.total;
  }
  q.push_back({std::move(c), Clock::now()});
  ++p.total;
  if (!p.reaping) {
    p.reaping = true;
    std::thread([&p] { p.Reap(); }).detach();
  }
  p.cv.notify_all();
}

void ClearConnectionsForTest() {
  Pool& p = ThePool();
  std::map<std::string, std::deque<IdleConn>> old;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    old.swap(p.idle);
    p.total = 0;
  }
  TlsSessions().Clear();
}

void ResolveForTest(const std::string& name, std::vector<std::string> addresses) {
  std::lock_guard<std::mutex> lock(names_mu);
  if (addresses.empty()) names_for_test.erase(name);
  else names_for_test[name] = std::move(addresses);
}

int IdleConnectionsForTest() {
  std::lock_guard<std::mutex> lock(ThePool().mu);
  return ThePool().total;
}

}  // namespace lunbridge::platform
