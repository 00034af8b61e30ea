// The program runner: runs a host program by name, found through the search
// path (PATH) and started without a shell, and waits for it.
//
// Two forms: CombinedOutput captures standard output and standard error in
// one buffer, in the order the program wrote them (both go into one pipe);
// Output captures standard output alone (standard error is discarded).
// Standard input is /dev/null. The output read so far is returned on failure
// too. The error tells the causes apart:
//   Kind::kNotFound    the program is not on the search path
//   Kind::kExitStatus  it ended with status N != 0: code() == N, "exit status N"
//   Kind::kSignal      it was ended by a signal: code() is the signal, "signal: killed"
//   Kind::kDeadline    the deadline passed and the runner killed it
//   Kind::kErrno       it could not be started, or its output could not be read
//
// Every program runs in a process group of its own. When a deadline is given
// and passes, the whole group (the program and the children it started) is
// killed with SIGKILL. No descriptor of this process leaks into the program
// (all but 0, 1 and 2 are closed in the child), and every child is waited
// for, so no zombie is left. If the program exits while a child of its own
// still holds the output pipe open, the runner reads on for a short grace
// period and then returns what it has. Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/error.h"

namespace lunbridge::platform {

struct RunOptions {
  // When the program and its process group are killed; none for no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Standard output and standard error together, in the order written.
Result<std::string> CombinedOutput(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options = {});

// Standard output alone.
Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options = {});

// The shape of a replaceable runner seam (program name, its arguments; the
// captured output and the error), with CombinedOutput as its usual value.
using CommandRunner =
    std::function<Result<std::string>(const std::string& program, const std::vector<std::string>& args)>;

}  // namespace lunbridge::platform
