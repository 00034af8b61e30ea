// Gives the memory that bursts of calls freed back to the system once the
// process goes idle. glibc keeps freed memory in its arenas for reuse, so
// without this a process stays near the size its busiest bursts left it.
//
// Every served call holds an IdleCall for its life. When the last call in
// flight ends and no call begins for kIdleQuiet, a thread of this module
// (started with the first call) runs malloc_trim(0) once; the next trim
// waits for the process to go idle again. Beginning and ending a call cost
// a few atomic operations and, at the end of the last one in flight, a wake
// of that thread: a call never waits for a trim, beyond malloc's own locks
// while one runs.
#pragma once

#include <chrono>
#include <cstdint>

namespace lunbridge::platform {

// How long the process must stay without calls before it trims: a pause
// between the calls of one burst trims nothing.
inline constexpr std::chrono::milliseconds kIdleQuiet{100};

class IdleCall {
 public:
  IdleCall();
  ~IdleCall();
  IdleCall(const IdleCall&) = delete;
  IdleCall& operator=(const IdleCall&) = delete;
};

// The trims run so far in this process.
uint64_t IdleTrims();

}  // namespace lunbridge::platform
