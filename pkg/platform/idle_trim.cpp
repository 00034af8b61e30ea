#include "pkg/platform/idle_trim.h"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace lunbridge::platform {

namespace {

// Plain atomics of static storage: the trimming thread is never joined, and
// these outlive it because they are never destroyed.
std::atomic<int> in_flight{0};
std::atomic<uint32_t> begun{0};      // calls begun; wraps
std::atomic<uint32_t> went_idle{0};  // times the last call in flight ended; wraps
std::atomic<uint64_t> trims{0};
std::once_flag started;

void TrimWhenIdle() {
  // Started by the first call before any call could end: the end of that
  // first call must wake this thread even when it comes before the thread
  // runs.
  uint32_t seen = 0;
  for (;;) {
    went_idle.wait(seen);
    for (;;) {
      seen = went_idle.load();
      const uint32_t calls = begun.load();
      std::this_thread::sleep_for(kIdleQuiet);
      // Busy again: the end of the last call wakes this thread once more.
      if (in_flight.load() != 0) break;
      if (begun.load() == calls) {
        ::malloc_trim(0);
        trims.fetch_add(1);
        break;
      }
      // Calls came and went during the wait: wait for quiet once more.
    }
  }
}

}  // namespace

IdleCall::IdleCall() {
  std::call_once(started, [] {
    try {
      std::thread(TrimWhenIdle).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the memory stays with the allocator, as it would
      // without this module.
    }
  });
  begun.fetch_add(1);
  in_flight.fetch_add(1);
}

IdleCall::~IdleCall() {
  if (in_flight.fetch_sub(1) == 1) {
    went_idle.fetch_add(1);
    went_idle.notify_one();
  }
}

uint64_t IdleTrims() { return trims.load(); }

}  // namespace lunbridge::platform
