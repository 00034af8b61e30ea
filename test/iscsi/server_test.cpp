// Endpoint preparation of the gRPC server: stale-file removal, the listen
// address with its error texts, the address record, serving on the socket
// the endpoint names, and the fatal lines that end serving.
#include "pkg/iscsi/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>

#include "csi.grpc.pb.h"
#include "pkg/iscsi/driver.h"
#include "pkg/platform/fd.h"
#include "pkg/platform/log.h"
#include "test/support/log_capture.h"

namespace lunbridge::iscsi {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lunbridge-server-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RemoveStale, FilesAndDirectories) {
  TempDir tmp;
  const std::string file = tmp.path() + "/csi.sock";
  std::ofstream(file) << "x";
  EXPECT_FALSE(RemoveStale(file));
  EXPECT_FALSE(fs::exists(file));

  EXPECT_FALSE(RemoveStale(tmp.path() + "/missing.sock"));

  const std::string empty = tmp.path() + "/empty";
  fs::create_directory(empty);
  EXPECT_FALSE(RemoveStale(empty));
  EXPECT_FALSE(fs::exists(empty));

  const std::string full = tmp.path() + "/full";
  fs::create_directories(full + "/child");
  const platform::Error err = RemoveStale(full);
  EXPECT_EQ(err.message(), "remove " + full + ": directory not empty");
  EXPECT_TRUE(fs::exists(full + "/child"));

  std::ofstream(file) << "x";
  EXPECT_EQ(RemoveStale(file + "/below").message(), "remove " + file + "/below: not a directory");
}

TEST(Listen, UnixAddress) {
  TempDir tmp;
  const std::string path = "/" + tmp.path() + "/csi.sock";
  const auto [addr, err] = ResolveListen("unix", path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(addr.grpc_target, "unix:" + tmp.path() + "/csi.sock");
  EXPECT_EQ(platform::Sprintf("%#v", AddressRecord(addr)), "&net.UnixAddr{Name:\"" + path + "\", Net:\"unix\"}");
  // Resolving binds nothing.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(ListenError(addr));
  EXPECT_FALSE(fs::exists(path));

  const std::string missing = "//" + tmp.path() + "/none/x.sock";
  EXPECT_EQ(ListenError(ResolveListen("unix", missing).first).message(),
            "listen unix " + missing + ": bind: no such file or directory");
  const std::string long_path = "/" + std::string(200, 'a');
  EXPECT_EQ(ListenError(ResolveListen("unix", long_path).first).message(),
            "listen unix " + long_path + ": bind: invalid argument");
}

// gRPC decodes %XX in a socket path; everything else it takes as written.
TEST(Listen, UnixTargetEscapesPercent) {
  const std::pair<const char*, const char*> cases[] = {
      {"//tmp/a%41b.sock", "unix:/tmp/a%2541b.sock"},
      {"/tmp/100%", "unix:/tmp/100%25"},
      {"/tmp/%%zz", "unix:/tmp/%25%25zz"},
      {"/tmp/q?x#y sp.sock", "unix:/tmp/q?x#y sp.sock"},
  };
  for (const auto& [path, target] : cases) EXPECT_EQ(UnixTarget(path), target) << path;
}

TEST(Listen, Tcp) {
  // A port held by this test is in use.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  const auto [busy, berr] = ResolveListen("tcp", "127.0.0.1:" + port);
  ASSERT_FALSE(berr) << berr.message();
  EXPECT_EQ(ListenError(busy).message(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  ::close(held);

  const auto [addr, err] = ResolveListen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(addr.grpc_target, "127.0.0.1:0");
  ListenAddress chosen = addr;
  chosen.port = 10000;
  EXPECT_EQ(platform::Sprintf("%#v", AddressRecord(chosen)),
            "&net.TCPAddr{IP:net.IP{0x7f, 0x0, 0x0, 0x1}, Port:10000, Zone:\"\"}");
}

// Ports the resolver would wrap to 16 bits or read loosely are refused.
TEST(Listen, TcpAddressForms) {
  struct Case {
    std::string address, host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1:10000", "127.0.0.1", "10000", ""},
      {"127.0.0.1:65535", "127.0.0.1", "65535", ""},
      {"127.0.0.1:0065535", "127.0.0.1", "0065535", ""},
      {"[::1]:10000", "::1", "10000", ""},
      {":10000", "", "10000", ""},
      {"0.0.0.0:", "0.0.0.0", "", ""},
      {"localhost:http", "localhost", "http", ""},
      {"127.0.0.1:65536", "", "", "invalid port"},
      {"127.0.0.1:65537", "", "", "invalid port"},
      {"127.0.0.1:99999999999999999999", "", "", "invalid port"},
      {":-1", "", "", "invalid port"},
      {":+80", "", "", "invalid port"},
      {": 80", "", "", "invalid port"},
      {"127.0.0.1", "", "", "missing port in address"},
      {"a:b:1", "", "", "too many colons in address"},
      {"[::1:1", "", "", "missing ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto [hp, err] = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(hp.host, c.host);
      EXPECT_EQ(hp.port, c.port);
    } else {
      EXPECT_EQ(err.message(), "listen tcp: address " + c.address + ": " + c.error);
      EXPECT_EQ(ResolveListen("tcp", c.address).second.message(), err.message());
    }
  }
}

TEST(Listen, UnknownNetwork) {
  EXPECT_EQ(ResolveListen("Unix", "/tmp/x.sock").second.message(), "listen Unix: unknown network Unix");
  EXPECT_EQ(ResolveListen("TCP", "1.2.3.4:5").second.message(), "listen TCP: unknown network TCP");
}

// A driver served in the background on `endpoint`, stopped at the end.
struct Served {
  explicit Served(const std::string& endpoint)
      : d(NewDriver("n", endpoint, "d")),
        ids(NewIdentityServer(d.get())),
        cs(NewControllerServer(d.get())),
        ns(NewNodeServer(d.get())) {
    s.Start(endpoint, ids.get(), cs.get(), ns.get());
  }
  std::shared_ptr<Driver> d;
  std::unique_ptr<IdentityServer> ids;
  std::unique_ptr<ControllerServer> cs;
  std::unique_ptr<nodeServer> ns;
  nonBlockingGRPCServer s;  // declared last: stops first
};

// One Probe on a fresh channel that does not wait for the server to come.
grpc::Status ProbeOnce(const std::string& target) {
  auto stub = csi::v1::Identity::NewStub(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  ctx.set_wait_for_ready(false);
  csi::v1::ProbeResponse resp;
  return stub->Probe(&ctx, {}, &resp);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(Serve, RemovesAStaleSocketFileAndListens) {
  TempDir tmp;
  const std::string sock = tmp.path() + "/csi.sock";
  std::ofstream(sock) << "left from an earlier run";
  testing::LogCapture log;
  Served served("unix://" + sock);
  ASSERT_TRUE(served.s.WaitListening(std::chrono::seconds(30)));
  // Whoever waits for serving finds the start-up line written.
  EXPECT_TRUE(log.Contains("Listening for connections on address: &net.UnixAddr{Name:\"/" + sock + "\", Net:\"unix\"}"));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"csi.sock"});
  EXPECT_TRUE(ProbeOnce("unix:" + sock).ok());
}

// The server listens on the file the endpoint names, not on one whose name
// is the path with %XX decoded.
TEST(Serve, SocketPathHoldingPercentIsServedAsWritten) {
  TempDir tmp;
  const std::string sock = tmp.path() + "/a%41b.sock";
  Served served("unix://" + sock);
  ASSERT_TRUE(served.s.WaitListening(std::chrono::seconds(30)));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"a%41b.sock"});
  EXPECT_TRUE(ProbeOnce("unix:" + tmp.path() + "/a%2541b.sock").ok());
}

// Dials `path` and speaks the opening of HTTP/2: true when the server
// answers with its settings, as a serving gRPC server does.
bool AnswersHttp2(const std::string& path) {
  platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static constexpr char kEmptySettings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  std::string hello(kPreface, sizeof kPreface - 1);
  hello.append(kEmptySettings, sizeof kEmptySettings);
  if (::send(s.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) return false;
  char frame[9];
  size_t got = 0;
  while (got < sizeof frame) {
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    const ssize_t n = ::recv(s.get(), frame + got, sizeof frame - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return frame[3] == 4;  // a SETTINGS frame
}

// A client that dials as soon as the socket file shows up (as the sidecars
// do) is served: no socket file exists that nobody serves, so no client
// falls into gRPC's reconnect back-off.
TEST(Serve, SocketAnswersFromTheMomentItAppears) {
  TempDir tmp;
  platform::UniqueFd in(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(in.valid());
  ASSERT_GE(::inotify_add_watch(in.get(), tmp.path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const std::string sock = tmp.path() + "/csi.sock";
  Served served("unix://" + sock);

  bool appeared = false;
  alignas(inotify_event) char buf[4096];
  while (!appeared) {
    pollfd p{in.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no socket file within 30 s";
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name) == "csi.sock") appeared = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  EXPECT_TRUE(AnswersHttp2(sock));
}

// The text as a regular expression that matches only itself.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr(".[]{}()\\*+?|^$", c)) out += '\\';
    out += c;
  }
  return out;
}

// Each failure before serving is one fatal line and exit status 255.
TEST(ServeDeathTest, FatalLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child re-runs this test from the start: it must find the parent's
  // directory, not make one of its own.
  std::optional<TempDir> owned;
  std::string dir;
  if (const char* inherited = std::getenv("LUNBRIDGE_DEATH_DIR")) {
    dir = inherited;
  } else {
    owned.emplace();
    dir = owned->path();
    ::setenv("LUNBRIDGE_DEATH_DIR", dir.c_str(), 1);
    fs::create_directories(dir + "/full/child");
  }
  struct Unset {
    ~Unset() { ::unsetenv("LUNBRIDGE_DEATH_DIR"); }
  } unset;

  struct Case {
    std::string endpoint, line;
  };
  const Case cases[] = {
      {"unix://", "Invalid endpoint: unix://"},
      {"tcp:/x", "Invalid endpoint: tcp:/x"},
      {"unix://" + dir + "/full",
       "Failed to remove /" + dir + "/full, error: remove /" + dir + "/full: directory not empty"},
      {"Unix://" + dir + "/x.sock", "Failed to listen: listen Unix: unknown network Unix"},
      {"unix://" + dir + "/none/x.sock",
       "Failed to listen: listen unix /" + dir + "/none/x.sock: bind: no such file or directory"},
      {"tcp://127.0.0.1:65537", "Failed to listen: listen tcp: address 127.0.0.1:65537: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EXIT(
        {
          logging::SetSetting("logtostderr", "true");
          logging::SetSetting("skip_headers", "true");
          NewDriver("n", c.endpoint, "d")->Run();
        },
        ::testing::ExitedWithCode(255), "(^|\n)" + Escape(c.line) + "\n$");
  }
}

}  // namespace
}  // namespace lunbridge::iscsi
