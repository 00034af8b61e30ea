/*
 * Drives httpGet and httpPost against the simulator and checks the returned error, the decoded
 * record, the request as sent and the log. A test sets a fault on a path, makes the call and then
 * reads the simulator's recorded requests or the captured lines. The two calls report a rejected
 * reply differently: httpGet puts the verdict into the record's Code, so a 500 is no error there,
 * while httpPost returns an error for anything but status 200 with success 1. The last test
 * repeats a login and a query over TLS.
 */
#include "pkg/iscsi/libs/zarn_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "pkg/platform/strings.h"

#include "test/libs/zarn_fixture.h"
#include "test/support/get_replies.h"

namespace lunbridge::libs {
namespace {

// Both paths start with a slash and are appended to base_, which has none at its end.
constexpr const char* kPoolPath = "/api/pools/kt_get_pool_and_policy_id";
constexpr const char* kExpandPath = "/api/luns/kt_expand_lun_for_csi";

using ZarnApiTest = ZarnTest;

TEST_F(ZarnApiTest, GetMarksRejectedRepliesAndDecodesEveryBody) {
  // The values after the cut flag are the wanted Code, message and volume id; "keep" means the
  // reply left the message alone. A nonzero success is taken as the Code whatever the status, so
  // 503 with success 1 gives 1. Success 0 gives -2, even under status 401. A 401 whose body has no
  // success or cannot be decoded gives 401, and the same bodies under status 200 give -2.
  const std::vector<testing::GetReply> replies = {
      {"401 without JSON", 401, "Unauthorized", false, 401, "keep", ""},
      {"401 JSON without success", 401, R"({"message":"expired"})", false, 401, "expired", ""},
      {"401 with success 0", 401, R"({"success":0})", false, -2, "keep", ""},
      {"503 with success 1", 503, R"({"success":1,"data":{"volume_id":"v"}})", false, 1, "keep", "v"},
      {"200 with success 0", 200, R"({"success":0,"message":"no such pool"})", false, -2, "no such pool", ""},
      {"200 empty object", 200, "{}", false, -2, "keep", ""},
      {"200 with success 401", 200, R"({"success":401})", false, 401, "keep", ""},
      {"200 wrong member type", 200, R"({"success":1,"data":"x","message":"m"})", false, -2, "m", ""},
      {"200 accepted", 200, R"({"success":1,"data":{"policy_id":"p","volume_id":"v"}})", false, 1, "keep", "v"},
      {"200 body cut", 200, R"({"success":1,"data":{"volume_id":"v"}})", true, -2, "keep", ""},
      {"401 body cut", 401, R"({"success":1})", true, 401, "keep", ""},
      // Deep enough to have overflowed the stack wherever a document is copied.
      {"200 nested 100000 deep", 200, R"({"success":1,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false, -2, "keep", ""},
  };
  testing::CheckGetReplies<GetPolicyRes>(sim_, kPoolPath, replies, [&](GetPolicyRes& res) {
    return httpGet(ctx_, base_ + kPoolPath, {}, getPolicyReq{}, res);
  });
  // Empty request fields are still sent as parameters, so the logged URL carries both names.
  const std::string url = base_ + kPoolPath + "?policy_name=&pool_name=";
  EXPECT_FALSE(log_.Ending("getreq " + url + " receive response failed, errcode: 503").empty());
  EXPECT_FALSE(log_.Ending("getreq " + url + " unmarshal json failed, reson: <nil>").empty());
  EXPECT_TRUE(log_.Contains("getreq " + url + " read body failed, reson: "));
  EXPECT_FALSE(
      log_.Ending("getreq " + url + " unmarshal json failed, reson: invalid JSON: nested deeper than 256 levels").empty());
}

TEST_F(ZarnApiTest, GetWithoutReplyReturnsTheErrorAndLeavesTheRecord) {
  sim_.Stop();
  GetPolicyRes res;
  // Preset values show any write to the record; 77 is no code that the replies above produce.
  res.Code = 77;
  res.Message = "keep";
  const platform::Error err = httpGet(ctx_, base_ + kPoolPath, {}, getPolicyReq{}, res);
  EXPECT_TRUE(err);
  EXPECT_EQ(res.Code, 77);
  EXPECT_EQ(res.Message, "keep");
  EXPECT_TRUE(log_.Contains("getreq " + base_ + kPoolPath + "?policy_name=&pool_name= send request reject, reson: "));

  // This URL is refused while the request is being built, hence another log text than for the
  // failed send above.
  const platform::Error bad = httpGet(ctx_, "ftp://127.0.0.1/x", {}, getPubReq{}, res);
  EXPECT_TRUE(bad);
  EXPECT_TRUE(log_.Contains("create new request failed:unsupported protocol scheme"));
}

TEST_F(ZarnApiTest, PostAcceptsOnlyHttp200WithSuccess1) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool cut;
    std::string wantErr;  // "" for success; a prefix otherwise
    std::string wantLog;
  };
  // Status 201 fails although its body says success 1. A missing success reads as 0, so it gives
  // the same "errno:0" as an explicit 0.
  const Case cases[] = {
      {"accepted", 200, R"({"success":1,"data":"t-1"})", false, "", ""},
      {"201", 201, R"({"success":1,"data":"t-1"})", false, "post request has error, errno:201",
       "post request has errno, StatusCode is 201"},
      {"no success", 200, R"({"message":"m"})", false, R"(post response {"message":"m"} has error, errno:0)",
       R"(httpPost: Unmarshal error:post response {"message":"m"} has error, errno:0)"},
      {"success 0", 200, R"({"success":0})", false, R"(post response {"success":0} has error, errno:0)", ""},
      {"not JSON", 200, "<html>", false, "invalid JSON at byte", "httpPost: Unmarshal error:invalid JSON"},
      {"body cut", 200, R"({"success":1,"data":"t-1"})", true, "Post ", "httpPost: ReadAll error:Post "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is the same in each row, so this replaces the reply set by the row before.
    sim_.SetFault("POST", kExpandPath, sim::Fault{c.status, c.body, {}, c.cut});
    expandLunRes res;
    const platform::Error err = httpPost(ctx_, base_ + kExpandPath, {"tok"}, expandLunReq{"lun-1", 10}, res);
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(res.TaskID, "t-1");
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 can only match at the start, which makes this a prefix test.
      EXPECT_EQ(err.message().rfind(c.wantErr, 0), 0u) << err.message();
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(log_.Contains(c.wantLog)) << c.wantLog;
    }
  }
  // The list covers all rows; they send the same request, so looking at the first is enough.
  const auto sent = sim_.Requests(kExpandPath);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].body, R"({"lun_name":"lun-1","expand_size":10})");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("Cookie"), "tok");

  expandLunRes res;
  // JSON has no form for NaN, so the call fails while encoding its body.
  EXPECT_TRUE(httpPost(ctx_, base_ + kExpandPath, {}, expandLunReq{"l", std::nan("")}, res));
  EXPECT_FALSE(log_.Ending("] marsha1 failed").empty());
  sim_.Stop();
  EXPECT_TRUE(httpPost(ctx_, base_ + kExpandPath, {}, expandLunReq{"l", 1}, res));
  EXPECT_TRUE(log_.Contains("post request has errno, err is Post "));
}

// A rejected POST's body goes into its error text cut to a few KB, marked;
// a whole 1 MiB body in the text made the CSI status undeliverable and the
// log huge.
TEST_F(ZarnApiTest, ReplyBodyInAnErrorIsCut) {
  // The wrapper adds 26 bytes to the 1048576 letters, so the marker expected below reads "...[cut,
  // 1048602 bytes in all]".
  const std::string body = R"({"success":0,"message":")" + std::string(1 << 20, 'm') + R"("})";
  // Status 0 keeps the simulator's normal 200: the error wanted below is the one for a rejected
  // body, not the one for a bad status.
  sim_.SetFault("POST", kExpandPath, sim::Fault{0, body});
  expandLunRes res;
  const platform::Error err = httpPost(ctx_, base_ + kExpandPath, Login(), expandLunReq{"l", 1}, res);
  ASSERT_TRUE(err);
  const std::string cut = "...[cut, " + std::to_string(body.size()) + " bytes in all]";
  EXPECT_EQ(err.message(), "post response " + body.substr(0, platform::kMaxOutsideText) + cut + " has error, errno:0");
  // Twice the limit leaves room for the words around the cut body, and the loop covers each
  // captured line, not just the one with the error.
  for (const auto& line : log_.Lines()) EXPECT_LT(line.text.size(), 2 * platform::kMaxOutsideText);
}

// A URL's userinfo never reaches a log line, whether a reply came or not.
TEST_F(ZarnApiTest, UrlUserinfoIsNotLogged) {
  const std::string userinfo = "admin:Url-Pw-" + std::to_string(::getpid());
  const std::string withUser = "http://" + userinfo + "@" + base_.substr(std::string("http://").size());
  sim_.SetFault("GET", kPoolPath, sim::Fault{500, "x"});
  GetPolicyRes res;
  EXPECT_FALSE(httpGet(ctx_, withUser + kPoolPath, {}, getPolicyReq{}, res));
  EXPECT_EQ(res.Code, -2);
  // Nothing is expected to listen on port 1, so this takes the path where no reply comes.
  EXPECT_TRUE(httpGet(ctx_, "http://" + userinfo + "@127.0.0.1:1" + kPoolPath, {}, getPolicyReq{}, res));
  expandLunRes posted;
  EXPECT_TRUE(httpPost(ctx_, "http://" + userinfo + "@127.0.0.1:1" + kExpandPath, {}, expandLunReq{"l", 1}, posted));
  // getToken fetches the login page from the same kind of URL, so its log lines are covered as
  // well.
  EXPECT_TRUE(getToken(ctx_, "http://" + userinfo + "@127.0.0.1:1", kUser, password_).empty());
  // These two checks prove that the URLs were logged without the userinfo; with an empty log the
  // loop below would pass and show nothing.
  EXPECT_TRUE(log_.Contains("getreq " + base_ + kPoolPath + "?policy_name=&pool_name= receive response failed"));
  EXPECT_TRUE(log_.Contains("getreq http://127.0.0.1:1/login send request reject"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.text.find("Url-Pw"), std::string::npos) << line.text;
}

TEST_F(ZarnApiTest, SessionHeadersByTokenLength) {
  struct Case {
    Token token;
    std::string cookie, csrf;
  };
  // One value is the cookie, a second one the CSRF token. Any other length, such as three, sends
  // neither header.
  const Case cases[] = {
      {{}, "", ""},
      {{"c1"}, "c1", ""},
      {{"c1", "x1"}, "c1", "x1"},
      {{"c1", "x1", "y"}, "", ""},
  };
  for (const auto& c : cases) {
    sim_.ClearRequests();
    GetProgressRes res;
    EXPECT_FALSE(httpGet(ctx_, base_ + "/api/tasks/1", c.token, GetProgressReq{}, res));
    const auto sent = sim_.Requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header("Cookie"), c.cookie) << c.token.size();
    // Header gives "" for a missing header as well as for an empty one; comparing the name tells
    // the two apart.
    EXPECT_EQ(sent[0].HeaderName("X-Csrf-Token"), c.csrf.empty() ? "" : "X-Csrf-Token");
    EXPECT_EQ(sent[0].Header("X-Csrf-Token"), c.csrf);
    EXPECT_EQ(sent[0].query, "");
  }
}

TEST_F(ZarnApiTest, QueryIsEncodedAndUrlTakenAsGiven) {
  GetPolicyRes res;
  EXPECT_FALSE(httpGet(ctx_, base_ + "/" + kPoolPath, {}, getPolicyReq{"gold & silver", "pool 1"}, res));
  const auto sent = sim_.Requests();
  ASSERT_EQ(sent.size(), 1u);
  // The doubled slash must reach the server as given, since the client does not tidy the path.
  EXPECT_EQ(sent[0].path, std::string("/") + kPoolPath) << "two slashes before the path";
  // A blank becomes %20, not a plus sign, and the ampersand becomes %26, as it would otherwise end
  // the policy name and start a new parameter.
  EXPECT_EQ(sent[0].query, "policy_name=gold%20%26%20silver&pool_name=pool%201");
}

class ZarnApiTlsTest : public ZarnTest {
 protected:
  // The first fixture argument switches the simulator to TLS; everything else stays as in the
  // plain tests.
  ZarnApiTlsTest() : ZarnTest(true) {}
};

TEST_F(ZarnApiTlsTest, OverHttpsWithTheTrustedTestCa) {
  const Token token = Login();
  ASSERT_EQ(token.size(), 1u);
  GetPolicyRes res;
  EXPECT_FALSE(httpGet(ctx_, base_ + kPoolPath, token, getPolicyReq{"", kPool}, res));
  // Code 1 shows that the session was accepted, and the volume id is the one the fixture
  // registered for kPool.
  EXPECT_EQ(res.Code, 1);
  EXPECT_EQ(res.Data.VolumeID, kPoolId);
}

}  // namespace
}  // namespace lunbridge::libs
