// A loopback server that plays a script on each connection it accepts, one
// connection after another, for the transport tests: the faults a server
// library does not make on purpose (a reply cut without the TLS close, a
// close by FIN or by RST before or after reading the request, a connection
// dropped while the client waits). Plain TCP, or TLS with the test
// certificates (sim/test_certs.h) up to a chosen protocol version. Every
// wait is bounded (5 s); the server stops at the end of its scope.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test/sim/test_certs.h"

namespace lunbridge::platform::testing {

constexpr int kPeerWaitMs = 5000;

enum class Ending {
  kTlsClose,  // TLS close_notify (on TLS), then FIN
  kFin,       // FIN alone, also on TLS: the stream ends without its TLS close
  kReset,     // RST
};

// One accepted connection.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Peer() { Close(Ending::kFin); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Whether bytes from the client are waiting, read or not (a TLS record
  // counts), within the bounded wait.
  bool WaitReadable() {
    if (ssl_ && SSL_pending(ssl_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, kPeerWaitMs) > 0;
  }
  // One request: its head and a Content-Length body. False when the client
  // closed first or the wait passed.
  bool ReadRequest(std::string* request = nullptr) {
    for (;;) {
      const size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        if (const size_t cl = in_.find("Content-Length: "); cl != std::string::npos && cl < end) {
          length = std::stoul(in_.substr(cl + 16));
        }
        if (in_.size() >= end + 4 + length) {
          if (request) *request = in_.substr(0, end + 4 + length);
          in_.erase(0, end + 4 + length);
          return true;
        }
      }
      char buf[4096];
      const int n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  bool Send(std::string_view bytes) {
    const int n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                       : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    return n == static_cast<int>(bytes.size());
  }
  void Close(Ending how) {
    if (fd_ < 0) return;
    if (how == Ending::kReset) {
      const linger l{1, 0};
      setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else {
      if (ssl_ && how == Ending::kTlsClose) SSL_shutdown(ssl_);
      // A FIN even when the request lies unread (a close would reset).
      ::shutdown(fd_, SHUT_WR);
      // Unread bytes would make the close a reset.
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      while (::poll(&p, 1, 0) > 0 && ::read(fd_, buf, sizeof buf) > 0) {
      }
    }
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
  bool resumed() const { return ssl_ && SSL_session_reused(ssl_); }

 private:
  int fd_;
  SSL* ssl_;
  std::string in_;
};

class ScriptedServer {
 public:
  // `script` runs for each connection in turn, with its number from 0; the
  // connection is closed by FIN when the script has not closed it.
  using Script = std::function<void(int index, Peer& peer)>;
  // tlsVersion 0: plain TCP; else TLS up to that version (TLS1_3_VERSION).
  explicit ScriptedServer(Script script, int tlsVersion = 0, const std::string& host = "127.0.0.1")
      : script_(std::move(script)), host_(host) {
    if (tlsVersion != 0) {
      dir_ = sim::MakeTempDir("scripted-server-");
      auto [certs, err] = sim::MakeTestCerts(dir_);
      certs_ = certs;
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_max_proto_version(ctx_, tlsVersion);
      if (err || SSL_CTX_use_certificate_chain_file(ctx_, certs.server_pem.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        return;
      }
    }
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }  // 0 when the server could not start
  std::string url() const { return std::string(ctx_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_); }
  const sim::TestCerts& certs() const { return certs_; }

  // Until `n` connections have been served, at most 10 s.
  bool WaitServed(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return static_cast<int>(resumed_.size()) >= n; });
  }
  // Connections accepted so far.
  int Accepted() const { return accepted_; }
  // Per connection served: whether its TLS session was resumed.
  std::vector<bool> Resumed() {
    std::lock_guard<std::mutex> lock(mu_);
    return resumed_;
  }

 private:
  void Serve() {
    for (int index = 0; !stop_;) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      const timeval tv{kPeerWaitMs / 1000, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* ssl = nullptr;
      if (ctx_) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          continue;
        }
      }
      bool resumed = false;
      {
        Peer peer(fd, ssl);
        resumed = peer.resumed();
        script_(index++, peer);
      }
      std::lock_guard<std::mutex> lock(mu_);
      resumed_.push_back(resumed);
      cv_.notify_all();
    }
  }

  Script script_;
  std::string host_;
  std::string dir_;
  sim::TestCerts certs_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> resumed_;
};

}  // namespace lunbridge::platform::testing
