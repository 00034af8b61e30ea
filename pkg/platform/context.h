// The call context of one CSI call: its deadline and whether the caller has
// given up. Read from the gRPC call at the service edge and passed down as
// this small value, so that backends and waits never depend on gRPC types.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace lunbridge::platform {

struct CallContext {
  using Clock = std::chrono::steady_clock;

  // When the caller stops waiting; none for a call without a deadline.
  std::optional<Clock::time_point> deadline;
  // True once the caller has cancelled the call; may be empty.
  std::function<bool()> cancelled;

  static CallContext Background() { return {}; }
  static CallContext WithTimeout(Clock::duration d) {
    CallContext c;
    c.deadline = Clock::now() + d;
    return c;
  }

  // True when the deadline has passed or the caller has cancelled.
  bool Done() const {
    if (deadline && Clock::now() >= *deadline) return true;
    return cancelled && cancelled();
  }
  // Time left before the deadline (zero when past); none without a deadline.
  std::optional<Clock::duration> Remaining() const {
    if (!deadline) return std::nullopt;
    const auto now = Clock::now();
    return now >= *deadline ? Clock::duration::zero() : *deadline - now;
  }
};

}  // namespace lunbridge::platform
