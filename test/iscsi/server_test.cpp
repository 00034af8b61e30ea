// Endpoint preparation of the gRPC server: stale-file removal, path
// cleaning, the listen probe with its error texts, the address record, and
// the fatal lines that end serving.
#include "pkg/iscsi/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>

#include "pkg/iscsi/driver.h"
#include "pkg/platform/log.h"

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

TEST(CleanPath, Lexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"//tmp/csi.sock", "/tmp/csi.sock"}, {"/csi.sock", "/csi.sock"},     {"//csi/./a//b.sock", "/csi/a/b.sock"},
      {"/a/../b", "/b"},                   {"/../x", "/x"},                {"/", "/"},
      {"a/../../b", "../b"},               {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PrepareListen, Unix) {
  TempDir tmp;
  const std::string path = "/" + tmp.path() + "/csi.sock";
  const auto [addr, err] = PrepareListen("unix", path);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(addr.grpc_target, "unix:" + tmp.path() + "/csi.sock");
  EXPECT_EQ(platform::Sprintf("%#v", AddressRecord(addr)), "&net.UnixAddr{Name:\"" + path + "\", Net:\"unix\"}");
  // The probe leaves no socket file behind for gRPC to trip over.
  EXPECT_FALSE(fs::exists(path));

  EXPECT_EQ(PrepareListen("unix", "//" + tmp.path() + "/none/x.sock").second.message(),
            "listen unix //" + tmp.path() + "/none/x.sock: bind: no such file or directory");
  const std::string long_path = "/" + std::string(200, 'a');
  EXPECT_EQ(PrepareListen("unix", long_path).second.message(),
            "listen unix " + long_path + ": bind: invalid argument");
}

TEST(PrepareListen, Tcp) {
  // A port held by this test is in use for the probe.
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
  EXPECT_EQ(PrepareListen("tcp", "127.0.0.1:" + port).second.message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  ::close(held);

  const auto [addr, err] = PrepareListen("tcp", "127.0.0.1:0");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(addr.grpc_target, "127.0.0.1:0");
  ListenAddress chosen = addr;
  chosen.port = 10000;
  EXPECT_EQ(platform::Sprintf("%#v", AddressRecord(chosen)),
            "&net.TCPAddr{IP:net.IP{0x7f, 0x0, 0x0, 0x1}, Port:10000, Zone:\"\"}");

  EXPECT_EQ(PrepareListen("tcp", "127.0.0.1").second.message(),
            "listen tcp: address 127.0.0.1: missing port in address");
  EXPECT_EQ(PrepareListen("tcp", "a:b:1").second.message(), "listen tcp: address a:b:1: too many colons in address");
}

TEST(PrepareListen, UnknownNetwork) {
  EXPECT_EQ(PrepareListen("Unix", "/tmp/x.sock").second.message(), "listen Unix: unknown network Unix");
  EXPECT_EQ(PrepareListen("TCP", "1.2.3.4:5").second.message(), "listen TCP: unknown network TCP");
}

TEST(Serve, RemovesAStaleSocketFileAndListens) {
  TempDir tmp;
  const std::string sock = tmp.path() + "/csi.sock";
  std::ofstream(sock) << "left from an earlier run";
  auto d = NewDriver("n", "unix://" + sock, "d");
  auto ids = NewIdentityServer(d.get());
  auto cs = NewControllerServer(d.get());
  auto ns = NewNodeServer(d.get());
  nonBlockingGRPCServer s;
  s.Start(d->endpoint(), ids.get(), cs.get(), ns.get());
  ASSERT_TRUE(s.WaitListening(std::chrono::seconds(30)));
  struct stat st {};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  s.ForceStop();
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
