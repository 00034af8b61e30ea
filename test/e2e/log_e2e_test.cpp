// The call log at full verbosity: requests and replies are logged, but no
// secret reaches the output.
#include <gtest/gtest.h>

#include "test/e2e/harness.h"

namespace lunbridge::e2e {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kTimeout(30000);

TEST(CallLogE2E, SecretsAndAclAreStrippedAtVerbosityFive) {
  TempDir dir;
  const auto socket = dir.path() / "csi.sock";
  Lunbridge p({.args = {"--nodeid=n1", "--endpoint=unix://" + socket.string(), "--drivername=e2e.csi", "--v=5"}});
  ASSERT_TRUE(p.WaitServing(socket, kTimeout)) << p.Stderr();
  Client client(socket);

  // The REST user name counts as a secret here, next to the two passwords and the ACL. The values
  // differ, so a failure message tells which one got out.
  const char* const secrets[] = {"Pa55-restful-word", "chap-Secret-77", "acl-user:acl-pass-99", "admin-name-42"};
  csi::v1::CreateVolumeRequest req;
  req.set_name("pvc-log-test");
  // 5368709120 is 5 GiB (5 * 1024^3); its digits are searched for in the logged request below.
  req.mutable_capacity_range()->set_required_bytes(5368709120);
  auto& s = *req.mutable_secrets();
  s["driver"] = "no-such-backend";  // no backend answers: the request is still logged first
  s["restfulurl"] = "https://127.0.0.1:1";
  s["restfulusername"] = secrets[3];
  s["restfulpassword"] = secrets[0];
  s["chappassword"] = secrets[1];
  auto& params = *req.mutable_parameters();
  params["acl"] = secrets[2];
  params["desc"] = "clear-description";
  params["policyId"] = "cG9saWN5";
  csi::v1::CreateVolumeResponse resp;
  EXPECT_EQ(client.controller->CreateVolume(Context().get(), req, &resp).error_code(), grpc::StatusCode::INTERNAL);

  csi::v1::GetPluginInfoResponse info;
  ASSERT_TRUE(client.identity->GetPluginInfo(Context().get(), {}, &info).ok());
  // A log line may reach the stderr file after the reply has reached the client, so the output is
  // polled for a response line before it is read for the checks.
  ASSERT_TRUE(Eventually([&] { return !LinesWith(p.Stderr(), "GRPC response: ").empty(); }, kTimeout));

  const std::string out = p.Stderr() + p.Stdout();
  EXPECT_FALSE(LinesWith(out, "GRPC call: /csi.v1.Controller/CreateVolume").empty()) << out;
  // Exactly one line may hold the volume name, so no other log line may repeat the request. The
  // ASSERT also protects requests[0].
  const auto requests = LinesWith(out, "pvc-log-test");
  ASSERT_EQ(requests.size(), 1u) << out;
  const std::string& line = requests[0];
  EXPECT_NE(line.find("GRPC request: "), std::string::npos) << line;
  // The secrets map and the "acl" parameter each show the marker.
  size_t marks = 0;
  // Each search starts one character past the last hit; from the hit itself it would find the same
  // marker for ever.
  for (size_t at = line.find("***stripped***"); at != std::string::npos; at = line.find("***stripped***", at + 1))
    ++marks;
  EXPECT_GE(marks, 2u) << line;
  // Only values are replaced: the "acl" key stays beside its marker, and the other parameters stay
  // readable.
  for (const char* clear : {"clear-description", "cG9saWN5", "5368709120", "\"desc\"", "\"acl\""})
    EXPECT_NE(line.find(clear), std::string::npos) << clear << " in " << line;
  EXPECT_FALSE(LinesWith(out, "GRPC error: rpc error: code = Internal desc = ").empty()) << out;
  EXPECT_FALSE(LinesWith(out, "GRPC response: ").empty()) << out;
  // Both streams are searched whole, so a secret in the error line fails the test too.
  for (const char* secret : secrets) EXPECT_TRUE(LinesWith(out, secret).empty()) << secret << " leaked:\n" << out;
}

}  // namespace
}  // namespace lunbridge::e2e
