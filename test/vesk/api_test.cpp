/*
 * Drives the backend's HTTP helpers against an in-process simulator and checks both what goes over
 * the wire and what the caller gets back. A test sets a reply with SetFault or stops the
 * simulator, makes the call, then reads the result record, the recorded requests and the captured
 * log. Those recordings belong to the fixture and build up, so loops that count requests clear
 * them first. Across the tests a GET reports a rejected reply in the record's Code, while POST and
 * DELETE report it as an error.
 */
#include "pkg/iscsi/vesk/api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test/support/get_replies.h"
#include "test/vesk/vesk_fixture.h"

namespace lunbridge::vesk {
namespace {

using VeskApiTest = VeskTest;

TEST_F(VeskApiTest, GetMarksRejectedRepliesAndDecodesEveryBody) {
  // The columns after the body are: whether the body is cut, then the expected code, message and
  // volume id. "keep" is expected where no message could be taken from the reply. The code -2
  // marks a reply as rejected. In the wrong-type case it replaces the 0 that was sent, yet
  // volumeID and message are still decoded.
  const std::vector<testing::GetReply> replies = {
      {"404 with code 0", 404, R"({"code":0,"data":{"volumeID":"v"}})", false, 0, "keep", "v"},
      {"404 without code", 404, R"({"message":"gone"})", false, -2, "gone", ""},
      {"404 not JSON", 404, "<html>", false, -2, "keep", ""},
      {"200 empty object", 200, "{}", false, 0, "keep", ""},
      {"200 with code 7", 200, R"({"code":7,"message":"no such volume"})", false, -2, "no such volume", ""},
      {"201 counts as 200", 201, R"({"code":0})", false, 0, "keep", ""},
      {"202 with data", 202, R"({"code":0,"data":{"policyID":"p","volumeID":"v"}})", false, 0, "keep", "v"},
      {"member of the wrong type", 200, R"({"code":0,"data":{"policyID":1,"volumeID":"v"},"message":"m"})", false, -2,
       "m", "v"},
      {"body cut", 200, R"({"code":0,"data":{"volumeID":"v"}})", true, -2, "keep", ""},
  };
  testing::CheckGetReplies<getPolicyRes>(sim_, kVolumePolicyPath, replies, [&](getPolicyRes& res) {
    return httpVeskGet(ctx_, base_ + kVolumePolicyPath, "", getPolicyReq{}, res);
  });
  // Empty request members still appear in the query, as names without values.
  const std::string url = base_ + kVolumePolicyPath + "?policyName=&volumeName=";
  EXPECT_FALSE(log_.Ending("getreq " + url + " receive response failed, errcode: 404").empty());
  EXPECT_FALSE(log_.Ending("getreq " + url + " unmarshal json failed, reson: <nil>").empty());
  EXPECT_TRUE(log_.Contains("getreq " + url + " unmarshal json failed, reson: invalid JSON at byte"));
  EXPECT_TRUE(log_.Contains("getreq " + url + " read body failed, reson: "));
}

TEST_F(VeskApiTest, GetWithoutReplyReturnsTheErrorAndLeavesTheRecord) {
  // With the simulator stopped there is no reply to decode. The 77 and "keep" set below are marks
  // that must still be in the record afterwards.
  sim_.Stop();
  getPolicyRes res;
  res.Code = 77;
  res.Message = "keep";
  const platform::Error err = httpVeskGet(ctx_, base_ + kVolumePolicyPath, "t", getPolicyReq{}, res);
  EXPECT_TRUE(err);
  EXPECT_EQ(res.Code, 77);
  EXPECT_EQ(res.Message, "keep");
  EXPECT_TRUE(
      log_.Contains("getreq " + base_ + kVolumePolicyPath + "?policyName=&volumeName= send request reject, reson: "));

  // This address fails while the request is being built, before anything is sent, and so gets a
  // different log line from a connection that fails.
  EXPECT_TRUE(httpVeskGet(ctx_, "ftp://127.0.0.1/x", "", getPubReq{}, res));
  EXPECT_TRUE(log_.Contains("create new request failed:unsupported protocol scheme"));
}

// Standard output of this process while `f` runs.
template <class F>
std::string CaptureStdout(F f) {
  // Text already buffered has to go to the real output first, or it would land in the file. The
  // second flush, after f, matters for the same reason: without it the captured text could come
  // out after descriptor 1 has been restored.
  std::fflush(stdout);
  // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char path[] = "/tmp/vesk-stdout-XXXXXX";
  const int fd = ::mkstemp(path);
  // Keeps a second descriptor for the real output, the only way back once descriptor 1 points at
  // the file. The switch holds for the whole process, so output from other threads would be
  // captured as well.
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  f();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // A fresh stream starts at the beginning of the file, whereas the descriptor used for writing
  // stood at its end.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::remove(path);
  return s.str();
}

TEST_F(VeskApiTest, PostAndDeleteAcceptFourStatusesAndCodeZero) {
  struct Case {
    std::string name;
    const char* method;
    int status;
    std::string body;
    bool cut;
    std::string wantErr;  // "" for success; a prefix otherwise
    std::string wantLog;  // "" when no log line is expected
  };
  const Case cases[] = {
      {"POST 200", "POST", 200, R"({"code":0,"data":{"taskID":"t-1"}})", false, "", ""},
      {"POST 201 without code", "POST", 201, R"({"data":{"taskID":"t-1"}})", false, "", ""},
      {"POST 500: body not read", "POST", 500, R"({"code":0,"data":{"taskID":"t-1"}})", false,
       "post request has error, errno:500", "post request has error:<nil>, 500"},
      {"POST code 3", "POST", 200, R"({"code":3,"message":"no space"})", false, "post request has error, errno:3", ""},
      {"POST not JSON: no log line", "POST", 200, "<html>", false, "invalid JSON at byte", ""},
      {"DELETE 202", "DELETE", 202, R"({"code":0,"data":1})", false, "", ""},
      // A 204 reply has no body, and an empty body is no JSON.
      {"DELETE 204", "DELETE", 204, R"({"code":0,"data":1})", false, "unexpected end of JSON input", ""},
      {"DELETE code 3", "DELETE", 200, R"({"code":3})", false, "delete request has error, errno:3", ""},
      {"DELETE 404", "DELETE", 404, R"({"code":0})", false, "delete request has error, errno:404",
       "delete request has error:<nil>, 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Below, exactly one request and, in most cases, an empty log are expected, so leftovers of
    // the previous case would break both checks.
    sim_.ClearRequests();
    log_.Clear();
    sim_.SetFault(c.method, kTargetPath, sim::Fault{c.status, c.body, {}, c.cut});
    createLunRes res;
    deleteLunRes deleted;
    const deleteLunReq body{"lun-1", "vid-1"};
    const platform::Error err = std::string(c.method) == "POST"
                                    ? httpVeskPost(ctx_, base_ + kTargetPath, "tok-1", body, res)
                                    : httpVeskDelete(ctx_, base_ + kTargetPath, "tok-1", body, deleted);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // rfind with start position 0 can match only at the very beginning, which makes this a
      // prefix test. The JSON errors go on with a position that the table leaves open.
      EXPECT_EQ(err.message().rfind(c.wantErr, 0), 0u) << err.message();
    }
    if (c.wantLog.empty()) {
      EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front().text;
    } else {
      EXPECT_FALSE(log_.Ending(c.wantLog).empty()) << c.wantLog;
    }
    if (std::string(c.method) == "POST" && c.status == 500) EXPECT_EQ(res.Data.TaskID, "") << "the body is not read";
    // The body goes with the DELETE too, with the token and the content type.
    const auto sent = sim_.Requests(kTargetPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].body, R"({"name":"lun-1","volumeID":"vid-1"})");
    EXPECT_EQ(sent[0].Header("Token"), "tok-1");
    EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(VeskApiTest, PostBodyCutIsReportedOnStandardOutput) {
  sim_.SetFault("POST", kTargetPath, sim::Fault{200, R"({"code":0,"data":{"taskID":"t-1"}})", {}, true});
  createLunRes res;
  // Declared outside because CaptureStdout hands back only the text. The lambda fills the error in
  // by reference.
  platform::Error err;
  const std::string out =
      CaptureStdout([&] { err = httpVeskPost(ctx_, base_ + kTargetPath, "t", createLunReq{}, res); });
  ASSERT_TRUE(err);
  EXPECT_EQ(out, err.message() + "\n");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(VeskApiTest, PostWithoutReplyReturnsTheTransportError) {
  sim_.Stop();
  createLunRes res;
  const platform::Error err = httpVeskPost(ctx_, base_ + kTargetPath, "", createLunReq{}, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("Post ", 0), 0u) << err.message();
  // The log line has two slots, error and status. Here the error is filled and the status is
  // <nil>. For a reply with status 500 it is the other way round: "<nil>, 500".
  EXPECT_FALSE(log_.Ending("post request has error:" + err.message() + ", <nil>").empty());
  EXPECT_TRUE(httpVeskDelete(ctx_, base_ + kTargetPath, "", deleteLunReq{}, res));
  EXPECT_TRUE(log_.Contains("delete request has error:Delete "));
}

TEST_F(VeskApiTest, TokenHeaderOnlyWhenThereIsOne) {
  for (const std::string token : {"", "abc"}) {
    sim_.ClearRequests();
    getRandRes res;
    EXPECT_FALSE(httpVeskGet(ctx_, base_ + kRandPath, token, getRandReq{}, res));
    const auto sent = sim_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    // Presence is checked on its own, because Header gives an empty string for a header that was
    // never sent and so cannot tell a missing token from an empty one.
    EXPECT_EQ(sent[0].HasHeader("Token"), !token.empty());
    EXPECT_EQ(sent[0].Header("Token"), token);
    EXPECT_EQ(sent[0].query, "");
  }
}

TEST_F(VeskApiTest, LookupsSendTheirQueriesAndJudgeNothing) {
  // Line feeds go, carriage returns and blanks stay (percent-encoded).
  auto [vol, volErr] = getVolumeIdPolicyId(ctx_, base_ + "/", "t", "vol a\n", "");
  // An ok error says only that a reply arrived. The refusal is in Code, so callers of these
  // lookups have to check both.
  EXPECT_FALSE(volErr);
  EXPECT_EQ(vol.Code, -2);
  auto [lun, lunErr] = getTargetInfo(ctx_, base_, "t", "pvc\n-1\r", "vid\n-1");
  EXPECT_FALSE(lunErr);
  EXPECT_EQ(lun.Code, -2) << "the simulator refuses the unknown token";
  EXPECT_EQ(lun.Message, "Token已过期,请重新登录") << "a rejected reply keeps its message";
  auto [ex, exErr] = isExistTgt(ctx_, base_, "t", "pvc-2", "vid-2");
  EXPECT_FALSE(exErr);
  const auto sent = sim_.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].path, std::string("/") + kVolumePolicyPath) << "two slashes before the path";
  EXPECT_EQ(sent[0].query, "policyName=&volumeName=vol%20a");
  EXPECT_EQ(sent[1].path, kTargetPath);
  EXPECT_EQ(sent[1].query, "name=pvc-1%0D&volumeID=vid-1");
  EXPECT_EQ(sent[2].path, kFindTargetPath);
  EXPECT_EQ(sent[2].query, "name=pvc-2&volumeID=vid-2");

  // Whatever "errno" says, the lookup passes it on.
  sim_.SetFault("GET", kFindTargetPath, sim::Fault{200, R"({"code":0,"data":{"tid":3,"errno":"7"}})"});
  // Code 0 together with a non-zero Errno is still no error here. The meaning of Errno is left to
  // the caller, which gets it as a string.
  auto [seven, sevenErr] = isExistTgt(ctx_, base_, "t", "x", "y");
  EXPECT_FALSE(sevenErr);
  EXPECT_EQ(seven.Code, 0);
  EXPECT_EQ(seven.Data.Errno, "7");
  EXPECT_EQ(seven.Data.Tid, 3);
}

// The same fixture with its flag set to true, which makes the simulator answer over HTTPS.
class VeskApiTlsTest : public VeskTest {
 protected:
  VeskApiTlsTest() : VeskTest(true) {}
};

TEST_F(VeskApiTlsTest, OverHttpsWithTheTrustedTestCa) {
  getPubRes res;
  // The key is fetched with an empty token, since it is needed before a login can produce one.
  EXPECT_FALSE(httpVeskGet(ctx_, base_ + kPublicKeyPath, "", getPubReq{}, res));
  EXPECT_EQ(res.Code, 0);
  EXPECT_EQ(res.Data.PublicKey, sim_.PublicKeyPem());

  // Without the test CA the certificate is refused: no reply.
  platform::TrustCaFileForTest("");
  EXPECT_TRUE(httpVeskGet(ctx_, base_ + kPublicKeyPath, "", getPubReq{}, res));
}

}  // namespace
}  // namespace lunbridge::vesk
