// Starts the real lunbridge binary for end-to-end tests and talks to it.
//
// As root the program runs in a private root (private_root.sh) whose
// /config, /var/log/iscsi, /etc/zarn and /etc/vesk are directories of the
// test, so that the fixed configuration, log and token cache paths are
// exercised without touching the host's; where that root cannot be made,
// the program is not started and the test fails. Without root the program
// runs on the host. The run also fails when the host's token cache files
// changed while it ran. Every wait is bounded; the destructor kills the
// process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "csi.grpc.pb.h"

namespace lunbridge::e2e {

// A fresh directory under /tmp, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Leaves the directory in place at the end.
  void Keep() { keep_ = true; }

 private:
  bool keep_ = false;
  std::filesystem::path path_;
};

struct Options {
  std::vector<std::string> args{};
  // Text of /config/config; none: the file does not exist.
  std::optional<std::string> config{};
  // HOSTNAME of the program; none: unset.
  std::optional<std::string> hostname = "e2e-host";
  // A fake node host (its dev, sys and var/lib/kubelet) for the program in
  // the private root; see private_root.sh.
  std::optional<std::filesystem::path> host{};
  // Further environment entries ("NAME=value"), put in place of those of
  // the same name.
  std::vector<std::string> env{};
  // Files the program sees below /etc in the private root, in place of the
  // host's (path below /etc -> content), e.g. a CA bundle that trusts a
  // simulator's certificate authority.
  std::map<std::string, std::string> etc{};
};

// The host's CA bundle with the PEM certificate in `caFile` added, for
// Options::etc.
std::map<std::string, std::string> TrustingCa(const std::string& caFile);

// Why no private root can be made here, or empty when one can (probed once,
// by starting a program in one).
const std::string& PrivateRootProblem();
inline bool PrivateRootAvailable() { return PrivateRootProblem().empty(); }

// For a fixture's SetUp whose tests need the private root: as root its
// absence fails the test, so that a machine that cannot isolate the program
// does not lose these tests silently; without root they are skipped. `why`
// says what needs it.
#define LUNBRIDGE_NEED_PRIVATE_ROOT(why)                                                       \
  do {                                                                                         \
    if (!::lunbridge::e2e::PrivateRootAvailable()) {                                           \
      if (::geteuid() == 0) FAIL() << (why) << ": " << ::lunbridge::e2e::PrivateRootProblem(); \
      GTEST_SKIP() << (why) << ": " << ::lunbridge::e2e::PrivateRootProblem();                 \
    }                                                                                          \
  } while (0)

class Lunbridge {
 public:
  // Throws, starting nothing, as root where no private root can be made.
  explicit Lunbridge(Options options);
  ~Lunbridge();
  Lunbridge(const Lunbridge&) = delete;
  Lunbridge& operator=(const Lunbridge&) = delete;

  // The exit status once the process has ended within `timeout`; none if
  // it still runs. A process ended by a signal gives 128 + the signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  // Polls until `socket` is a Unix socket that answers Probe, the process
  // ends, or `timeout` passes.
  bool WaitServing(const std::filesystem::path& socket, std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // The directory the program sees as /var/log/iscsi.
  std::filesystem::path LogDir() const { return dir_.path() / "log"; }
  // The directory whose zarn and vesk are the program's /etc/zarn and
  // /etc/vesk in the private root, where its token caches land.
  std::filesystem::path TokenCaches() const { return dir_.path() / "etc"; }
  bool in_private_root() const { return private_root_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool private_root_ = false;
};

// "unix:" channel to a socket path, and the three stubs on it.
struct Client {
  explicit Client(const std::filesystem::path& socket);
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<csi::v1::Identity::Stub> identity;
  std::unique_ptr<csi::v1::Controller::Stub> controller;
  std::unique_ptr<csi::v1::Node::Stub> node;
};

// A client context with a deadline, so that no call waits for ever.
std::unique_ptr<grpc::ClientContext> Context(std::chrono::seconds deadline = std::chrono::seconds(10));

// Polls `done` until it holds or `timeout` passes; true when it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

std::string ReadFile(const std::filesystem::path& p);
// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace lunbridge::e2e
