// Crash test of a file writer: runs `exe dir` again and again and kills each
// run with SIGKILL at a random moment after it reported its first round.
// The writer prints the number of each round on its own line once that
// round's write has returned; after each kill `check(last)` gets the last
// number printed, to judge what the file holds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>

extern char** environ;

namespace lunbridge::testing {

inline void KillWriterRepeatedly(const std::string& exe, const std::string& dir, int kills,
                                 const std::function<void(long last)>& check) {
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause(0, 3000);  // microseconds after the first round
  for (int k = 0; k < kills; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = exe;
    std::string arg = dir;
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string seen;
    char c;
    while (seen.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) seen += c;
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    long last = 0;
    for (size_t pos = 0, nl; (nl = seen.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      last = std::stol(seen.substr(pos, nl - pos));
    }
    ASSERT_GE(last, 1);
    check(last);
  }
}

}  // namespace lunbridge::testing
