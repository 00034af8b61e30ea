#include "test/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace lunbridge::e2e {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Starts argv[0] (searched on PATH) with `env`, standard input from
// /dev/null and standard output and error into the given files.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            const fs::path& err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

std::optional<int> Reap(pid_t pid, bool block) {
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return 128 + WTERMSIG(st);
}

std::vector<std::string> Environment(const std::optional<std::string>& hostname,
                                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> set = extra;
  if (hostname) set.push_back("HOSTNAME=" + *hostname);
  const auto replaced = [&](const char* e) {
    if (std::strncmp(e, "HOSTNAME=", 9) == 0) return true;
    for (const auto& s : set) {
      const size_t eq = s.find('=');
      if (std::strncmp(e, s.c_str(), eq + 1) == 0) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.emplace_back(*e);
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

bool IsSocket(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The directories of a private root below `dir`, made empty: the new root,
// /config, /var/log/iscsi, and those private_root.sh wants below ETC_DIR.
void MakePrivateRootDirs(const fs::path& dir) {
  for (const char* d : {"root", "config", "log", "etc/files", "etc/rw", "etc/zarn", "etc/vesk"})
    fs::create_directories(dir / d);
}

// The arguments that start the program `argv` in a private root below `dir`.
std::vector<std::string> InPrivateRoot(const fs::path& dir, const std::optional<fs::path>& host,
                                       const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"unshare", "-m", "--propagation", "private", "sh", LUNBRIDGE_PRIVATE_ROOT};
  if (host) out.insert(out.end(), {"--host", host->string()});
  out.insert(out.end(), {(dir / "root").string(), (dir / "config").string(), (dir / "log").string(),
                         (dir / "etc").string()});
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The host's token cache files, which no test may change: a program that
// reached them would read and write another system's sessions.
constexpr const char* kHostCaches[] = {"/etc/zarn/qv-sdk.json", "/etc/vesk/qv-sdk.json"};

// What tells a change of one: its bytes, and the inode and time of its
// last change (a rewrite of the same bytes is a write all the same). The
// bytes show only as a digest: they hold sessions.
std::string CacheState(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return "absent";
  return "inode " + std::to_string(st.st_ino) + ", changed " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec) + ", " + std::to_string(st.st_size) + " bytes, digest " +
         std::to_string(std::hash<std::string>{}(ReadFile(path)));
}

// Fails the run when a host token cache file changed while it ran.
class HostCachesUnchanged : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* p : kHostCaches) before_.push_back(CacheState(p));
  }
  void TearDown() override {
    for (size_t i = 0; i < before_.size(); ++i) {
      EXPECT_EQ(CacheState(kHostCaches[i]), before_[i])
          << kHostCaches[i] << " changed while the tests ran (they must keep to the private root's own, "
          << "unless another program on this machine wrote it)";
    }
  }

 private:
  std::vector<std::string> before_;
};
[[maybe_unused]] ::testing::Environment* const kHostCachesCheck =
    ::testing::AddGlobalTestEnvironment(new HostCachesUnchanged);

}  // namespace

TempDir::TempDir() {
  std::string tmpl = "/tmp/lunbridge-e2e.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

const std::string& PrivateRootProblem() {
  static const std::string problem = []() -> std::string {
    if (::geteuid() != 0) return "not root";
    TempDir dir;
    try {
      MakePrivateRootDirs(dir.path());
      const pid_t pid = Spawn(InPrivateRoot(dir.path(), std::nullopt, {"true"}), Environment(std::nullopt),
                              dir.path() / "out", dir.path() / "err");
      if (Reap(pid, true) != 0) return "no private root: " + ReadFile(dir.path() / "err");
      if (!fs::is_empty(dir.path() / "root") || !fs::is_empty(dir.path() / "etc" / "rw"))
        return "a mount of the private root reached the host";
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }();
  return problem;
}

Lunbridge::Lunbridge(Options o) {
  MakePrivateRootDirs(dir_.path());
  if (o.config) std::ofstream(dir_.path() / "config" / "config") << *o.config;

  std::vector<std::string> argv = {LUNBRIDGE_BIN};
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  private_root_ = PrivateRootAvailable();
  if (private_root_) {
    for (const auto& [path, content] : o.etc) {
      // Files of the token cache directories go into the program's own.
      const bool cache = path.starts_with("zarn/") || path.starts_with("vesk/");
      const fs::path file = dir_.path() / "etc" / (cache ? "" : "files") / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
    }
    argv = InPrivateRoot(dir_.path(), o.host, argv);
  } else if (::geteuid() == 0) {
    // Started on the host, the program would use the host's token caches.
    throw std::runtime_error("the program is not started outside a private root: " + PrivateRootProblem());
  }
  pid_ = Spawn(argv, Environment(o.hostname, o.env), dir_.path() / "stdout", dir_.path() / "stderr");
}

Lunbridge::~Lunbridge() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    Reap(pid_, true);
  }
  // The private root's mounts lived in the process's own namespace, so the
  // mount point is an empty directory again. Should it not be (a mount that
  // leaked to the host), the whole directory is left alone rather than
  // removed through the mounts into the host's files.
  const fs::path root = dir_.path() / "root";
  if (::rmdir(root.c_str()) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "e2e: %s is not empty; leaving %s in place\n", root.c_str(), dir_.path().c_str());
    dir_.Keep();
  }
}

std::optional<int> Lunbridge::Wait(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!status_) {
    status_ = Reap(pid_, false);
    if (status_ || Clock::now() >= end) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

bool Lunbridge::Running() { return !Wait(std::chrono::milliseconds(0)); }

bool Lunbridge::WaitServing(const fs::path& socket, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end && Running()) {
    if (IsSocket(socket)) {
      Client c(socket);
      csi::v1::ProbeResponse resp;
      auto ctx = Context(std::chrono::seconds(2));
      if (c.identity->Probe(ctx.get(), csi::v1::ProbeRequest(), &resp).ok()) return true;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::string Lunbridge::Stdout() const { return ReadFile(dir_.path() / "stdout"); }
std::string Lunbridge::Stderr() const { return ReadFile(dir_.path() / "stderr"); }

Client::Client(const fs::path& socket)
    : channel(grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials())),
      identity(csi::v1::Identity::NewStub(channel)),
      controller(csi::v1::Controller::NewStub(channel)),
      node(csi::v1::Node::NewStub(channel)) {}

std::unique_ptr<grpc::ClientContext> Context(std::chrono::seconds deadline) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + deadline);
  return ctx;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::map<std::string, std::string> TrustingCa(const std::string& caFile) {
  static const char* kBundle = "ssl/certs/ca-certificates.crt";
  return {{kBundle, ReadFile(fs::path("/etc") / kBundle) + ReadFile(caFile)}};
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

}  // namespace lunbridge::e2e
