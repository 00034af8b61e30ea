// The rhythm of storage-task polling, shared by both backends: a poll every
// kTaskPollInterval after an unfinished one, never sleeping past the CSI
// call's deadline and waking early when the call ends. A call without a
// deadline waits at most kTaskWaitCap in all (Zarn; Vesk has a budget of
// polls of its own).
#pragma once

#include <chrono>
#include <functional>

#include "pkg/platform/context.h"

namespace lunbridge::libs {

inline constexpr std::chrono::milliseconds kTaskPollInterval{2000};
inline constexpr std::chrono::milliseconds kTaskWaitCap{std::chrono::minutes(30)};

// Test hook: the pause between polls, the cap, and the function that pauses
// (given the call context and the pause; by default a sleep that wakes early
// when the call ends). Production keeps the defaults.
struct TaskWaitSettings {
  std::chrono::milliseconds interval = kTaskPollInterval;
  std::chrono::milliseconds cap = kTaskWaitCap;
  std::function<void(const platform::CallContext&, std::chrono::milliseconds)> pause;  // empty: sleep
};
void SetTaskWaitForTest(TaskWaitSettings settings);
// The settings in force.
TaskWaitSettings TaskWait();

// The pause before the next poll: the interval, cut to what is left of the
// call's time.
void PauseBeforeNextPoll(const platform::CallContext& ctx, const TaskWaitSettings& s);

}  // namespace lunbridge::libs
