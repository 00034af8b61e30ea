#include "pkg/iscsi/libs/login_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lunbridge::libs {
namespace {

using Gate = LoginGate<std::string>;
const platform::CallContext kCall = platform::CallContext::Background();

// Blocks a login until `n` calls have taken their ticket, with a bound so
// that a broken gate fails the test instead of hanging it.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Calls that need a session at the same time log in once and all get that
// login's token: those that came while it ran wait for it, those that come
// after it take the cache's newer entry.
TEST(LoginGate, ConcurrentCallsOfOneKeyLogInOnce) {
  constexpr int kCalls = 64;
  Gate gate;
  Arrivals arrived;
  std::atomic<int> logins{0};
  std::string cache;  // what the cache file would hold
  std::mutex cacheMu;
  std::vector<std::string> got(kCalls);
  std::vector<std::thread> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] {
      const uint64_t ticket = gate.Ticket("k");
      arrived.Arrive();
      got[i] = gate.Login(
          kCall, "k", ticket,
          [&] {
            std::lock_guard<std::mutex> lock(cacheMu);
            return cache;
          },
          [&] {
            ++logins;
            EXPECT_TRUE(arrived.WaitFor(kCalls));
            std::lock_guard<std::mutex> lock(cacheMu);
            cache = "token-1";
            return cache;
          });
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(logins, 1);
  for (const auto& g : got) EXPECT_EQ(g, "token-1");
}

// Keys do not wait for each other: a login of one key can run while that
// of another is still in flight.
TEST(LoginGate, KeysLogInSeparately) {
  Gate gate;
  Arrivals bothRunning;
  std::string a, b;
  std::thread ta([&] {
    a = gate.Login(kCall, "a", gate.Ticket("a"), [] { return std::string(); }, [&] {
      bothRunning.Arrive();
      EXPECT_TRUE(bothRunning.WaitFor(2));
      return std::string("ta");
    });
  });
  std::thread tb([&] {
    b = gate.Login(kCall, "b", gate.Ticket("b"), [] { return std::string(); }, [&] {
      bothRunning.Arrive();
      EXPECT_TRUE(bothRunning.WaitFor(2));
      return std::string("tb");
    });
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a, "ta");
  EXPECT_EQ(b, "tb");
}

// A failed login gives its waiters nothing either, and is no reason to
// reuse the cache: the next call logs in afresh.
TEST(LoginGate, FailureIsSharedAndNotReused) {
  Gate gate;
  std::atomic<int> logins{0};
  const uint64_t before = gate.Ticket("k");
  std::string waiter = "unset";
  // The login fails once the other call waits for it (bounded, so that a
  // broken gate fails the test instead of hanging it).
  auto failOnceJoined = [&] {
    ++logins;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gate.Waiting("k") < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string();
  };
  std::thread leader([&] {
    EXPECT_EQ(gate.Login(kCall, "k", before, [] { return std::string("stale"); }, failOnceJoined), "");
  });
  // Waits for the leader's login, unless it is not running yet: then this
  // call leads and the other waits. Either way one login serves both.
  waiter = gate.Login(kCall, "k", before, [] { return std::string("stale"); }, failOnceJoined);
  leader.join();
  EXPECT_EQ(waiter, "");
  EXPECT_EQ(logins, 1);
  EXPECT_EQ(gate.Login(kCall, "k", before, [] { return std::string("stale"); }, [&] { return ++logins, std::string("fresh"); }),
            "fresh");
  EXPECT_EQ(logins, 2);
}

// A waiter's own call bounds its wait; and a login that failed because its
// call ended is no answer for the others: one of them logs in instead.
TEST(LoginGate, CallsThatEndAndLeadersThatGo) {
  Gate gate;
  std::atomic<bool> waiterGone{false}, release{false};
  platform::CallContext waiterCall;
  waiterCall.cancelled = [&] { return waiterGone.load(); };
  platform::CallContext leaderCall;
  leaderCall.cancelled = [&] { return release.load(); };
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  std::string leaderGot = "unset";
  std::atomic<bool> leaderIn{false};
  std::thread leader([&] {
    leaderGot = gate.Login(leaderCall, "k", gate.Ticket("k"), [] { return std::string(); }, [&] {
      leaderIn = true;
      EXPECT_TRUE(waitFor([&] { return release.load(); }));
      return std::string();  // failed: its call was cancelled
    });
  });
  ASSERT_TRUE(waitFor([&] { return leaderIn.load(); }));
  // This call gives up while the login still runs.
  std::thread waiter([&] {
    EXPECT_EQ(gate.Login(waiterCall, "k", 0, [] { return std::string(); }, [] { return std::string("own"); }), "");
  });
  ASSERT_TRUE(waitFor([&] { return gate.Waiting("k") == 1; }));
  waiterGone = true;
  waiter.join();

  // This one outlives the leader, which fails with its call: it logs in itself.
  std::string second;
  std::thread survivor([&] {
    second = gate.Login(kCall, "k", 0, [] { return std::string(); }, [] { return std::string("own"); });
  });
  ASSERT_TRUE(waitFor([&] { return gate.Waiting("k") == 1; }));
  release = true;
  leader.join();
  survivor.join();
  EXPECT_EQ(leaderGot, "");
  EXPECT_EQ(second, "own");
}

// A login that leaves by an exception still ends: its waiter is woken
// with no token, and the key is free for the next login instead of staying
// "running" for good.
TEST(LoginGate, LoginThatThrowsStillEnds) {
  Gate gate;
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  std::atomic<bool> leaderIn{false};
  std::thread leader([&] {
    EXPECT_THROW(gate.Login(kCall, "k", gate.Ticket("k"), [] { return std::string(); },
                            [&]() -> std::string {
                              leaderIn = true;
                              EXPECT_TRUE(waitFor([&] { return gate.Waiting("k") == 1; }));
                              throw std::runtime_error("login broke");
                            }),
                 std::runtime_error);
  });
  ASSERT_TRUE(waitFor([&] { return leaderIn.load(); }));
  // Bounded: a gate that never ends the login fails here instead of hanging.
  const platform::CallContext bounded = platform::CallContext::WithTimeout(std::chrono::seconds(30));
  EXPECT_EQ(gate.Login(bounded, "k", 0, [] { return std::string(); }, [] { return std::string("own"); }), "");
  leader.join();
  EXPECT_EQ(gate.Waiting("k"), 0);
  EXPECT_EQ(gate.Login(bounded, "k", gate.Ticket("k"), [] { return std::string(); }, [] { return std::string("t2"); }),
            "t2");
}

// After a successful login, a call whose ticket is older asks the cache;
// when the cache has nothing newer after all (its write failed), it logs in.
TEST(LoginGate, LateCallReusesOnlyWhatTheCacheHolds) {
  Gate gate;
  const uint64_t old = gate.Ticket("k");
  EXPECT_EQ(gate.Login(kCall, "k", gate.Ticket("k"), [] { return std::string(); }, [] { return std::string("t1"); }), "t1");
  int logins = 0;
  EXPECT_EQ(gate.Login(kCall, "k", old, [] { return std::string("t1"); }, [&] { return ++logins, std::string("t2"); }), "t1");
  EXPECT_EQ(gate.Login(kCall, "k", old, [] { return std::string(); }, [&] { return ++logins, std::string("t2"); }), "t2");
  EXPECT_EQ(logins, 1);
  // A ticket taken after the last login asks no cache.
  EXPECT_EQ(gate.Login(kCall, "k", gate.Ticket("k"), [] { return std::string("t2"); }, [] { return std::string("t3"); }), "t3");
}

}  // namespace
}  // namespace lunbridge::libs
