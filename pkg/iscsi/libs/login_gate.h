// One login per session key at a time.
//
// When many calls of one user on one storage system find no usable cached
// token at once, each would log in and leave a session open on the storage
// system; one that caps sessions per user refuses the rest. LoginGate lets
// the first of them log in while the others wait for that login and share
// its token. A failed login (an empty token) is shared too, since the others
// would have failed alike, unless it failed because its own call ended:
// then a waiting call whose call goes on logs in in its place. A waiter
// stops waiting when its own call ends (checked every 100 ms), with an empty
// token.
//
// A call that comes late, after a login of its key has already ended, would
// start a second one: the ticket closes that gap. A call takes a Ticket
// before it reads the cache file; when a login of its key ends successfully
// after that, the cache holds a newer token than the one the call read, and
// Login asks `reuse` for it before logging in again.
//
// Keys are session keys (TokenCacheKey); nothing but counters is kept per
// key, and no token outlives the calls that wait for it. Thread-safe.
//
// CachedOrLogin is the token flow of both storage clients around the gate:
// the cached token while the storage system accepts it, else the one login.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/platform/context.h"
#include "pkg/platform/log.h"

namespace lunbridge::libs {

template <class Token>
class LoginGate {
 public:
  // Taken before the cache file is read.
  uint64_t Ticket(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return keys_[key].ended;
  }

  // The token of the one login of `key` for a call with context `ctx`: the
  // running login's, when one runs; `reuse()`'s when a login ended
  // successfully since `ticket` and `reuse` gives a token (not empty); else
  // that of `login()`, run here while other calls of the key wait for it.
  Token Login(const platform::CallContext& ctx, const std::string& key, uint64_t ticket,
              const std::function<Token()>& reuse, const std::function<Token()>& login) {
    std::unique_lock<std::mutex> lock(mu_);
    Entry& e = keys_[key];
    bool reused = false;
    for (;;) {
      if (e.running) {
        auto [token, outcome] = Wait(lock, e, ctx);
        if (outcome != Outcome::kLeaderGone) return token;
        continue;  // the login ended with its own call: log in in its place
      }
      if (!reused && e.lastSuccess > ticket) {
        reused = true;
        lock.unlock();
        Token token = reuse();
        if (!token.empty()) return token;
        lock.lock();
        continue;  // another call may have started a login meanwhile
      }
      break;
    }
    e.running = true;
    Token token{};
    {
      // Ends the login however `login` leaves, so that a key never stays
      // running with its waiters stuck.
      const LoginEnd end{*this, e, lock, ctx, token};
      lock.unlock();
      token = login();
    }
    return token;
  }

  // Calls now waiting for the running login of `key`.
  int Waiting(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = keys_.find(key);
    return it == keys_.end() ? 0 : it->second.waiting;
  }

 private:
  struct Entry {
    bool running = false;
    uint64_t ended = 0;        // logins of the key that have ended
    uint64_t lastSuccess = 0;  // the value of `ended` after the last one that gave a token
    Token shared{};            // the last login's token, until its waiters have it
    bool leaderGone = false;   // the last login failed because its call ended
    int waiting = 0;           // calls waiting for the running login
  };

  enum class Outcome { kShared, kLeaderGone, kCallEnded };

  // Counts the end of the running login of `e`, hands its token (empty when
  // `login` did not return) to the waiters and wakes them; retakes the lock.
  struct LoginEnd {
    LoginGate& gate;
    Entry& e;
    std::unique_lock<std::mutex>& lock;
    const platform::CallContext& ctx;
    const Token& token;
    ~LoginEnd() {
      if (!lock.owns_lock()) lock.lock();
      e.running = false;
      ++e.ended;
      if (!token.empty()) e.lastSuccess = e.ended;
      e.leaderGone = token.empty() && ctx.Done();
      if (e.waiting > 0) e.shared = token;
      gate.cv_.notify_all();
    }
  };

  // Waits for the running login of `e` to end and returns its token; the
  // last waiter to take it clears it. Ends early, with no token, when the
  // waiting call ends.
  std::pair<Token, Outcome> Wait(std::unique_lock<std::mutex>& lock, Entry& e, const platform::CallContext& ctx) {
    const uint64_t arrived = e.ended;
    ++e.waiting;
    Outcome outcome = Outcome::kShared;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return e.ended > arrived; })) {
      if (ctx.Done()) {
        outcome = Outcome::kCallEnded;
        break;
      }
    }
    Token token{};
    if (outcome == Outcome::kShared) {
      if (e.leaderGone) outcome = Outcome::kLeaderGone;
      else token = e.shared;
    }
    if (--e.waiting == 0) e.shared = Token{};
    return {token, outcome};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> keys_;
};

// Where a storage client's tokens come from, for CachedOrLogin.
template <class Token>
struct TokenSource {
  std::function<std::optional<Token>()> cached;  // the cache file's token of the key, if any
  std::function<bool(const Token&)> expired;     // whether the storage system refuses it
  std::function<Token()> login;                  // a fresh login that caches its token; empty when it failed
  logging::Format reusedLog;                     // logged when a cached token is taken
};

// The session token of `key`: the cached one unless it has expired; else
// the gate's one login, or the newer token that a login of the key which
// ended since this call began has cached.
template <class Token>
Token CachedOrLogin(LoginGate<Token>& gate, const platform::CallContext& ctx, const std::string& key,
                    const TokenSource<Token>& src) {
  const uint64_t ticket = gate.Ticket(key);
  const std::optional<Token> cached = src.cached();
  if (cached && !src.expired(*cached)) {
    logging::Infof(src.reusedLog);
    return *cached;
  }
  return gate.Login(
      ctx, key, ticket,
      [&]() -> Token {
        const std::optional<Token> now = src.cached();
        if (!now || now == cached) return {};
        logging::Infof(src.reusedLog);
        return *now;
      },
      src.login);
}

}  // namespace lunbridge::libs
