// Connections for the HTTPS transport: TCP, or TLS over TCP, with every wait
// bounded, and the pool that keeps them between requests.
//
// Waits (name lookup, connect, TLS handshake, reads, writes) end at a Wait:
// the earlier of a fixed limit and the call's deadline, or the caller's
// cancel, which is looked at every 100 ms. A wait that ends fails with kind
// kDeadline and a text that says which: the limit's own text, "context
// deadline exceeded" or "context canceled".
//
// TLS: the server's certificate is verified against the host's trusted
// authorities (or the CA file named in the endpoint, for tests) and must
// name the host (DNS name or IP address); at least TLS 1.2. One TLS context
// serves every connection of a CA setting, and a server's last session
// ticket is offered again on its next connection, so that a new connection
// to a known server resumes instead of making a full handshake. A
// connection closed between requests (`clean`) ends its TLS session with a
// close_notify, which keeps the session resumable; one closed amid a
// request does not. A read that meets the end of the stream without the
// server's TLS close fails ("unexpected EOF"): only a TLS close is a clean
// end of a reply read to the end of the connection.
//
// Connecting tries the name's addresses in turn; each gets an equal share
// of what is left of the wait, so that an address that never answers
// leaves time for the next.
//
// Pool: connections to one endpoint (scheme, host, port, CA setting) that
// ended their reply cleanly are kept for reuse: at most kIdlePerEndpoint per
// endpoint and kIdleTotal in all, each for at most kIdleTime; a background
// thread closes those past their time. A kept connection that the server
// has closed (or that holds unread bytes) is dropped when taken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

typedef struct ssl_st SSL;

namespace lunbridge::platform {

struct Endpoint {
  bool tls = false;
  std::string host;    // a name, or an IP address without brackets
  int port = 0;
  std::string caFile;  // "" for the host's trusted authorities

  std::string Key() const;
};

// When waits end. `limit` is the fixed limit, `limitText` the failure text
// when it passes ("connection timed out after 10000 ms").
struct Wait {
  CallContext::Clock::time_point limit;
  std::string limitText;
  const CallContext* ctx = nullptr;

  // The failure once the wait is over, else no error.
  Error Over() const;
  // How long one poll may block: until the earliest end, at most 100 ms.
  int PollMs() const;
};

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Resolves, connects and (for TLS) verifies the server, within `w`.
  static Result<std::unique_ptr<Conn>> Dial(const Endpoint& ep, const Wait& w);

  Error WriteAll(std::string_view data, const Wait& w);
  // Up to `n` bytes; 0 at the end of the stream.
  Result<size_t> ReadSome(char* buf, size_t n, const Wait& w);

  // True when an idle connection can carry another request: the server has
  // not closed it and sent nothing unasked.
  bool Idle() const;
  // Whether it came from the pool (a failure on it may be a stale one).
  bool reused = false;
  // No request is under way: the handshake ended, or the last reply was
  // read whole. The caller clears it while a request is out.
  bool clean = false;

 private:
  Conn() = default;
  Error Handshake(const Endpoint& ep, const Wait& w);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string key_;  // the endpoint's, for the TLS session callback
};

constexpr int kIdlePerEndpoint = 8;
constexpr int kIdleTotal = 32;
constexpr std::chrono::seconds kIdleTime{30};

// A kept connection to `ep` that is still usable, or null.
std::unique_ptr<Conn> TakeIdle(const Endpoint& ep);
// Keeps `c` for reuse, or closes it when the pool is full.
void PutIdle(const Endpoint& ep, std::unique_ptr<Conn> c);
// Closes every kept connection and forgets every TLS session (tests).
void ClearConnectionsForTest();
int IdleConnectionsForTest();
// Test hook: `name` resolves to these numeric addresses, in this order, in
// place of the host's resolver ({} forgets it).
void ResolveForTest(const std::string& name, std::vector<std::string> addresses);

}  // namespace lunbridge::platform
