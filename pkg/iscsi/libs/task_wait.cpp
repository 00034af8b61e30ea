#include "pkg/iscsi/libs/task_wait.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace lunbridge::libs {
namespace {

std::mutex wait_mu;
TaskWaitSettings wait_settings;

// Sleeps `d`, in short slices so that a call that ends is noticed soon.
void SleepWithin(const platform::CallContext& ctx, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!ctx.Done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
  }
}

}  // namespace

void SetTaskWaitForTest(TaskWaitSettings settings) {
  std::lock_guard<std::mutex> lock(wait_mu);
  wait_settings = std::move(settings);
}

TaskWaitSettings TaskWait() {
  std::lock_guard<std::mutex> lock(wait_mu);
  return wait_settings;
}

void PauseBeforeNextPoll(const platform::CallContext& ctx, const TaskWaitSettings& s) {
  auto pause = s.interval;
  if (const auto left = ctx.Remaining()) {
    // Rounded up, so that the pause reaches the deadline rather than end
    // just before it with a last poll.
    pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(*left));
  }
  if (s.pause) {
    s.pause(ctx, pause);
  } else {
    SleepWithin(ctx, pause);
  }
}

}  // namespace lunbridge::libs
