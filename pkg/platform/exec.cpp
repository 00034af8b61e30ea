/*
 * Runs a program without a shell, collects its output through a pipe and turns its end into an
 * Error. Run does the work for both public functions: it prepares descriptors and signals, spawns
 * the program in its own process group, then loops between reading the pipe, checking for exit and
 * watching the deadline. The loop tracks end of output and exit separately, since either can come
 * first. Output gathered before a failure is returned along with the error.
 */
#include "pkg/platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/platform/fd.h"
#include "pkg/platform/format.h"
#include "pkg/platform/strings.h"

extern char** environ;

namespace lunbridge::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a blocked read looks whether the program has already exited
// (a child of it may hold the pipe open long after).
constexpr auto kExitCheck = std::chrono::milliseconds(100);
// How long output is still read after the program exited.
constexpr auto kGrace = std::chrono::seconds(1);

// Ties the two spawn objects to a scope, so that every return from Run destroys them. Copying is
// off because two owners would destroy the same object twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string SignalText(int sig) {
  // sigdescr_np, unlike strsignal, uses no shared buffer.
  const char* name = sigdescr_np(sig);
  return ToLower(name ? name : ("signal " + std::to_string(sig)));
}

// Exit status 0 is the only success. A non-zero exit and a death by signal get different kinds, so
// callers can tell them apart without reading the text.
Error StatusError(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return Error();
    return Error("exit status " + std::to_string(code), Error::Kind::kExitStatus, code);
  }
  if (WIFSIGNALED(status)) {
    return Error("signal: " + SignalText(WTERMSIG(status)), Error::Kind::kSignal, WTERMSIG(status));
  }
  return Error("unexpected wait status " + std::to_string(status));
}

// A name without a slash was searched for on PATH, one with a slash was taken as a path. Both give
// kNotFound on ENOENT, but only the first message mentions $PATH.
Error StartError(const std::string& program, int err) {
  if (err == ENOENT) {
    if (program.find('/') == std::string::npos) {
      return Error(Sprintf("exec: %q: executable file not found in $PATH", program), Error::Kind::kNotFound, err);
    }
    return Error(Sprintf("exec: %q: %s", program, Error::ErrnoText(err)), Error::Kind::kNotFound, err);
  }
  return Error(Sprintf("exec: %q: %s", program, Error::ErrnoText(err)), Error::Kind::kErrno, err);
}

// A signal handled by this process can interrupt waitpid, which says nothing about the child, so
// the wait is repeated.
pid_t WaitBlocking(pid_t pid, int* status) {
  pid_t r;
  do {
    r = waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

Result<std::string> Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                        bool combined) {
  if (program.empty()) return {"", Error("exec: no program name given", Error::Kind::kNotFound, ENOENT)};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {"", Error::FromErrno("pipe", program, errno)};
  UniqueFd out_read(fds[0]);
  UniqueFd out_write(fds[1]);
  // As standard input it gives the program end of file at once, so it cannot hang waiting for
  // input.
  UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return {"", Error::FromErrno("open", "/dev/null", errno)};

  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions_, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&s.actions_, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions_, combined ? out_write.get() : devnull.get(), 2);
  // Descriptors opened elsewhere in the process without O_CLOEXEC (by a
  // library, another thread) must not reach the program either.
  posix_spawn_file_actions_addclosefrom_np(&s.actions_, 3);

  // Blocked and ignored signals survive an exec, so the program gets an empty mask and default
  // actions instead of this process's own. SIGKILL and SIGSTOP are left out because their actions
  // cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&s.attr_, &none);
  posix_spawnattr_setsigdefault(&s.attr_, &all);
  // Group 0 means a new group led by the program, which lets the deadline kill reach its children
  // too.
  posix_spawnattr_setpgroup(&s.attr_, 0);
  posix_spawnattr_setflags(&s.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // Two extra slots hold the program name in front and the null pointer that ends the list.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &s.actions_, &s.attr_, argv.data(), environ);
  // While this process kept its own write end open, the pipe would never report end of file.
  out_write.Reset();
  devnull.Reset();
  if (rc != 0) return {"", StartError(program, rc)};

  std::string output;
  bool eof = false;
  bool exited = false;
  bool killed = false;
  int status = 0;
  Clock::time_point grace_end{};
  char buf[65536];

  for (;;) {
    const auto now = Clock::now();
    // After the exit, reading goes on until end of file or the end of the grace period. A
    // background child that keeps the pipe open thus delays the return by about one second, not
    // for its whole life.
    if (exited && (eof || now >= grace_end)) break;
    if (eof && !exited && !options.deadline) break;  // nothing left but the wait
    // A deadline that has already passed still starts the program, and the first round kills it.
    if (options.deadline && now >= *options.deadline) {
      // The group shares the program's pid as its id; that id is not reused
      // while any member lives, so this reaches only the program's own.
      kill(-pid, SIGKILL);
      // A program that exited before the deadline keeps its own status, even if the deadline cut
      // short the reading of its output.
      killed = !exited;
      break;
    }
    auto wait = exited ? grace_end - now : Clock::duration(kExitCheck);
    if (options.deadline) wait = std::min<Clock::duration>(wait, *options.deadline - now);
    // Rounded up and at least 1, since a remainder of 0.4 ms cut to 0 would make the loop spin
    // until the deadline.
    const int wait_ms =
        static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));

    if (!eof) {
      pollfd p{out_read.get(), POLLIN, 0};
      const int pr = poll(&p, 1, wait_ms);
      if (pr > 0) {
        const ssize_t n = read(out_read.get(), buf, sizeof buf);
        if (n > 0) {
          output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          eof = true;
        }
      }
    } else {
      // A pipe at end of file is ready at once on each poll, so this sleeps without a descriptor
      // until the next exit check.
      poll(nullptr, 0, wait_ms);
    }
    if (!exited) {
      // Success here reaps the child, so the pid must not be waited for again; the exited flag
      // guards both this call and the blocking wait after the loop.
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        grace_end = Clock::now() + kGrace;
      }
    }
  }
  out_read.Reset();
  if (!exited && WaitBlocking(pid, &status) != pid) {
    return {output, Error::FromErrno("wait", program, errno)};
  }
  // Tested before the status, which would otherwise report the kill as a plain signal death and
  // hide the deadline.
  if (killed) return {output, Error("context deadline exceeded", Error::Kind::kDeadline)};
  return {output, StatusError(status)};
}

}  // namespace

// Standard output and standard error share one pipe, so their text arrives in the order it was
// written.
Result<std::string> CombinedOutput(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options) {
  return Run(program, args, options, true);
}

// Standard error goes to /dev/null, so a failure's own message is not in the result.
Result<std::string> Output(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options) {
  return Run(program, args, options, false);
}

}  // namespace lunbridge::platform
