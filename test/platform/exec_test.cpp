/*
 * Runs real programs through CombinedOutput and Output and checks the pair they return: the
 * captured text and an Error whose kind tells a missing program, an exit status, a signal and a
 * passed deadline apart. Small shell scripts produce each ending. Scripts that start a background
 * process write its pid to a file, so that the test can find that process after the run has
 * returned.
 */
#include "pkg/platform/exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lunbridge::platform {
namespace {

using Kind = Error::Kind;

std::string TempDir() {
  std::string t = (std::filesystem::temp_directory_path() / "lb-exec-XXXXXX").string();
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  EXPECT_NE(mkdtemp(t.data()), nullptr);
  return t;
}

pid_t ReadPid(const std::string& file) {
  std::ifstream in(file);
  // Stays 0 if the file is missing or empty, so callers must check for a positive pid before using
  // it.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// No child of this process is left unreaped.
void ExpectNoChildren() {
  int status = 0;
  errno = 0;
  // With WNOHANG, a child still running gives 0 and a finished one gives its pid; only having no
  // children at all gives -1 with ECHILD.
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunnerTest, MissingProgram) {
  // Both functions are called through one pointer type, and default arguments do not carry over to
  // a pointer, so the options are passed explicitly.
  for (const auto& run : {CombinedOutput, Output}) {
    auto [out, err] = run("lunbridge-no-such-program", {"x"}, {});
    EXPECT_EQ(err.kind(), Kind::kNotFound);
    EXPECT_EQ(err.message(), "exec: \"lunbridge-no-such-program\": executable file not found in $PATH");
    EXPECT_EQ(out, "");
  }
  // A name with a slash is not searched for in PATH, yet it ends in the same kind of error.
  EXPECT_EQ(CombinedOutput("/nonexistent/prog", {}).second.kind(), Kind::kNotFound);
}

TEST(RunnerTest, ExitStatusIsReadableAndOutputKeptOnFailure) {
  struct Case {
    int status;
  } cases[] = {{0}, {1}, {21}, {255}};
  for (const auto& c : cases) {
    const std::string script = "echo out; echo err >&2; exit " + std::to_string(c.status);
    auto [out, err] = CombinedOutput("sh", {"-c", script});
    EXPECT_EQ(out, "out\nerr\n");
    if (c.status == 0) {
      EXPECT_TRUE(err.ok()) << err.message();
      continue;
    }
    EXPECT_EQ(err.kind(), Kind::kExitStatus);
    EXPECT_EQ(err.code(), c.status);
    EXPECT_EQ(err.message(), "exit status " + std::to_string(c.status));
  }
  ExpectNoChildren();
}

TEST(RunnerTest, CombinedKeepsWriteOrderAndOutputDropsStderr) {
  // The streams take turns, so 1 to 5 come out in order only if both are captured as one. The
  // final 5 has no line end and must arrive without one added.
  const std::vector<std::string> args = {"-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 5"};
  EXPECT_EQ(CombinedOutput("sh", args).first, "1\n2\n3\n4\n5");
  EXPECT_EQ(Output("sh", args).first, "1\n3\n5");
}

TEST(RunnerTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends, including the empty last one.
  auto [out, err] = Output("printf", {"[%s]", "a b", "$HOME", "*", "'q'", ""});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "[a b][$HOME][*]['q'][]");
}

TEST(RunnerTest, SignalIsToldApart) {
  auto [out, err] = CombinedOutput("sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(err.kind(), Kind::kSignal);
  EXPECT_EQ(err.code(), SIGTERM);
  EXPECT_EQ(err.message(), "signal: terminated");
}

TEST(RunnerTest, DeadlineKillsTheProgramAndItsChild) {
  // Become the reaper of orphans, so that the killed grandchild can be
  // waited for and its end inspected.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string dir = TempDir();
  const std::string pidfile = dir + "/child.pid";
  RunOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // The closing wait keeps the shell alive until the deadline; without it the script would end
  // normally at once.
  auto [out, err] = CombinedOutput("sh", {"-c", "echo started; sleep 60 & echo $! > " + pidfile + "; wait"}, opts);
  EXPECT_EQ(err.kind(), Kind::kDeadline);
  EXPECT_EQ(out, "started\n");

  const pid_t child = ReadPid(pidfile);
  ASSERT_GT(child, 0) << "the script did not start its child before the deadline";
  int status = 0;
  // Works because the orphaned sleep was handed to this process. Had it not been killed, it would
  // end by itself with status 0 and fail the next check.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child not killed, status " << status;
  // Only valid after the waitpid above, since until then the sleep still counts as a child.
  ExpectNoChildren();
  std::filesystem::remove_all(dir);
}

TEST(RunnerTest, DeadlineNotReachedLeavesTheRunAlone) {
  RunOptions opts;
  opts.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto [out, err] = Output("sh", {"-c", "echo ok; exit 4"}, opts);
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(err.kind(), Kind::kExitStatus);
  EXPECT_EQ(err.code(), 4);
}

TEST(RunnerTest, ChildHoldingThePipeDoesNotHoldTheRun) {
  // A program that leaves a background child with its output open (as a
  // daemon started on demand may) must not keep the caller waiting.
  const std::string dir = TempDir();
  const std::string pidfile = dir + "/bg.pid";
  // The sleep inherits the output pipe and keeps it open, so a reader waiting for end of file
  // would be stuck for up to 60 seconds after the shell has exited.
  auto [out, err] = CombinedOutput("sh", {"-c", "sleep 60 & echo $! > " + pidfile + "; echo done"});
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "done\n");
  const pid_t bg = ReadPid(pidfile);
  // The guard matters: kill with pid 0 would signal this test's own process group.
  if (bg > 0) kill(bg, SIGKILL);
  std::filesystem::remove_all(dir);
}

TEST(RunnerTest, NoDescriptorLeaksIntoTheProgram) {
  // A descriptor opened without O_CLOEXEC, as a library might.
  const int leaky = open("/dev/null", O_RDONLY);
  // Numbers 0 to 2 are the standard streams, which the program has anyway, so the check would
  // prove nothing for them.
  ASSERT_GE(leaky, 3);
  // /proc/self is resolved by the program that was started, so this looks at its descriptors, not
  // the test's.
  auto [out, err] = CombinedOutput("test", {"-e", "/proc/self/fd/" + std::to_string(leaky)});
  EXPECT_EQ(err.kind(), Kind::kExitStatus) << "descriptor " << leaky << " reached the program";
  close(leaky);
  // Standard input is empty rather than this process's.
  EXPECT_EQ(CombinedOutput("cat", {}).first, "");
}

}  // namespace
}  // namespace lunbridge::platform
