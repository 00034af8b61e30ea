// While it lives, the pauses between storage-task polls are recorded
// instead of slept, so that backend tests run at full speed and can tell
// how often and how long a wait would have paused.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "pkg/iscsi/libs/task_wait.h"

namespace lunbridge::testing {

class RecordedPauses {
 public:
  RecordedPauses() {
    libs::SetTaskWaitForTest({libs::kTaskPollInterval, libs::kTaskWaitCap,
                              [this](const platform::CallContext&, std::chrono::milliseconds d) {
                                std::lock_guard<std::mutex> lock(mu_);
                                pauses_.push_back(d);
                              }});
  }
  ~RecordedPauses() { libs::SetTaskWaitForTest({}); }
  RecordedPauses(const RecordedPauses&) = delete;
  RecordedPauses& operator=(const RecordedPauses&) = delete;

  std::vector<std::chrono::milliseconds> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    pauses_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace lunbridge::testing
