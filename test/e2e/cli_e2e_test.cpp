// The program's command line and endpoint handling, seen from outside:
// exit statuses, the error texts on standard error, and the socket file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "test/e2e/harness.h"

namespace lunbridge::e2e {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kTimeout(30000);

TEST(CommandLineE2E, MissingFlagsEndWithStatusOneAndTheErrorText) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{}, R"(required flag(s) "drivername", "endpoint", "nodeid" not set)"},
      {{"--nodeid=n", "--endpoint=unix:///tmp/never.sock", "positional"}, R"(required flag(s) "drivername" not set)"},
      {{"--nodeid=n", "--bogus"}, "unknown flag: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Lunbridge p({.args = c.args});
    ASSERT_EQ(p.Wait(kTimeout), 1);
    const std::string err = p.Stderr();
    const size_t at = err.find("Error: " + c.text + "\nUsage:\n  quorvel.kt.provisioner [flags]\n");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_TRUE(at == 0 || err[at - 1] == '\n') << "on a line of its own";
    ASSERT_GT(err.size(), c.text.size());
    EXPECT_EQ(err.substr(err.size() - c.text.size() - 1), "\n" + c.text) << "the text once more, no line end";
    EXPECT_EQ(p.Stdout(), "");
  }
}

TEST(CommandLineE2E, HelpEndsWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    Lunbridge p({.args = {flag}});
    ASSERT_EQ(p.Wait(kTimeout), 0);
    const std::string out = p.Stdout();
    EXPECT_EQ(out.rfind("CSI based ISCSI driver\n", 0), 0u) << out;
    for (const char* text : {"--nodeid string", "node id", "--endpoint string", "CSI endpoint", "--drivername string",
                             "CSI drivername", "--v value", "--logtostderr"})
      EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

TEST(CommandLineE2E, EmptyValuesCountAsGivenAndPositionalArgumentsAreIgnored) {
  TempDir dir;
  const auto socket = dir.path() / "csi.sock";
  Lunbridge p({.args = {"serve", "--nodeid=", "--endpoint", "unix://" + socket.string(), "--drivername", "", "extra"}});
  ASSERT_TRUE(p.WaitServing(socket, kTimeout)) << p.Stderr();
  Client client(socket);
  csi::v1::GetPluginInfoResponse info;
  const grpc::Status st = client.identity->GetPluginInfo(Context().get(), {}, &info);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(st.error_message(), "Driver name not configured");
  csi::v1::NodeGetInfoResponse node;
  ASSERT_TRUE(client.node->NodeGetInfo(Context().get(), {}, &node).ok());
  EXPECT_EQ(node.node_id(), "");
}

TEST(EndpointE2E, MalformedEndpointsAreFatal) {
  TempDir dir;
  const std::string kept = (dir.path() / "x.sock").string();
  std::ofstream(kept) << "not a socket";
  struct Case {
    std::string endpoint;
    std::string line;  // what the fatal line reads after its header
  };
  const Case cases[] = {
      {"unix://", "Invalid endpoint: unix://"},
      {"http://x", "Invalid endpoint: http://x"},
      {"foo", "Invalid endpoint: foo"},
      {"tcp://", "Invalid endpoint: tcp://"},
      // A capitalised scheme parses, but no stale file is removed and there
      // is no such network to listen on.
      {"Unix://" + kept, "Failed to listen: "},
      // The resolver would wrap the port to 1.
      {"tcp://127.0.0.1:65537", "Failed to listen: listen tcp: address 127.0.0.1:65537: invalid port"},
      // gRPC cannot bind there; the line says why in the system's words, and
      // gRPC's own error line is not shown.
      {"unix://" + dir.path().string() + "/none/x.sock",
       "Failed to listen: listen unix /" + dir.path().string() + "/none/x.sock: bind: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Lunbridge p({.args = {"--nodeid=n", "--endpoint=" + c.endpoint, "--drivername=d"}});
    ASSERT_EQ(p.Wait(kTimeout), 255);
    const auto fatal = LinesWith(p.Stderr(), "] " + c.line);
    ASSERT_EQ(fatal.size(), 1u) << p.Stderr();
    EXPECT_EQ(fatal[0][0], 'F') << fatal[0];
    for (const auto& line : LinesWith(p.Stderr(), "]")) {
      if (line.find("加载文件失败") == std::string::npos) EXPECT_NE(line[0], 'E') << line;
    }
  }
  EXPECT_EQ(ReadFile(kept), "not a socket");
}

TEST(EndpointE2E, StaleSocketFileIsRemovedAtStart) {
  TempDir dir;
  const auto socket = dir.path() / "csi.sock";
  std::ofstream(socket) << "left from an earlier run";
  // unix:///abs/path is served at //abs/path, the same file.
  Lunbridge p({.args = {"--nodeid=n", "--endpoint=unix://" + socket.string(), "--drivername=d"}});
  ASSERT_TRUE(p.WaitServing(socket, kTimeout)) << p.Stderr();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(Eventually([&] { return !LinesWith(p.Stderr(), "Listening for connections on address: ").empty(); },
                         kTimeout))
      << p.Stderr();
}

TEST(EndpointE2E, SocketPathThatCannotBeRemovedIsFatal) {
  TempDir dir;
  const auto socket = dir.path() / "csi.sock";
  std::filesystem::create_directories(socket / "content");
  Lunbridge p({.args = {"--nodeid=n", "--endpoint=unix://" + socket.string(), "--drivername=d"}});
  ASSERT_EQ(p.Wait(kTimeout), 255);
  const auto fatal = LinesWith(p.Stderr(), "] Failed to remove /" + socket.string() + ", error: ");
  EXPECT_EQ(fatal.size(), 1u) << p.Stderr();
  EXPECT_TRUE(std::filesystem::is_directory(socket / "content"));
}

}  // namespace
}  // namespace lunbridge::e2e
