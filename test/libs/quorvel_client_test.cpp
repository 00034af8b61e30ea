/*
 * Drives the storage client against a simulated server and checks the requests it sends, the
 * errors it returns and the lines it logs. The tests take a token or a client through a login,
 * then arrange LUNs, tasks, connections or faults in the simulator and call the code under test.
 * Task waits go through a replaceable pause function, which lets the fixture count pauses instead
 * of spending the time. That replacement outlives a single call, so it has to be undone after each
 * test.
 */
#include "pkg/iscsi/libs/quorvel_client.h"

#include <gtest/gtest.h>

#include "test/libs/zarn_fixture.h"

namespace lunbridge::libs {
namespace {

constexpr const char* kPoolPath = "/api/pools/kt_get_pool_and_policy_id";
constexpr const char* kLunPath = "/api/luns/kt_get_lun_info";

class QuorvelClientTest : public ZarnTest {
 protected:
  // The base fixture is set up first and torn down last, so the pause function is installed and
  // removed while the simulator environment exists.
  void SetUp() override {
    ZarnTest::SetUp();
    // Pauses are recorded, not slept; each poll and pause goes into events_.
    SetTaskWaitForTest({kTaskPollInterval, kTaskWaitCap, [this](const platform::CallContext&, std::chrono::milliseconds d) {
                          // The lock pairs with the one in Pauses(), so a wait running on another
                          // thread could record a pause while the test reads.
                          std::lock_guard<std::mutex> lock(mu_);
                          pauses_.push_back(d);
                        }});
  }
  // The installed function captures this fixture, so it must be replaced before the object goes
  // away; a later wait would otherwise call into a destroyed test.
  void TearDown() override {
    SetTaskWaitForTest({});
    ZarnTest::TearDown();
  }
  SecretMap Secrets() const {
    return {{"restfulurl", base_}, {"restfulusername", kUser}, {"restfulpassword", password_},
            {"restfulvolumeid", kPool}};
  }
  // A failed login marks the test as failed but does not stop it: value_or then hands back a
  // default client, so the caller does not read an empty optional.
  QuorvelClient Client() {
    auto c = getQuorvelClient(ctx_, Secrets());
    EXPECT_TRUE(c.has_value());
    return c.value_or(QuorvelClient{});
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::chrono::milliseconds> Pauses() {
    std::lock_guard<std::mutex> lock(mu_);
    return pauses_;
  }

  std::mutex mu_;
  std::vector<std::chrono::milliseconds> pauses_;
};

// A line feed is removed wherever it stands, at the end or in the middle, while a carriage return
// is kept and escaped: "pv\nc-1\r" is sent as pvc-1%0D.
TEST_F(QuorvelClientTest, LookupsDropLineFeedsOnly) {
  const Token token = Login();
  auto [pol, e1] = getVolumeIdPolicyId(ctx_, base_, std::string(kPool) + "\n", "", token);
  EXPECT_FALSE(e1);
  EXPECT_EQ(pol.Code, 1);
  EXPECT_EQ(pol.Data.VolumeID, kPoolId);
  EXPECT_EQ(sim_.Requests(kPoolPath).back().query, "policy_name=&pool_name=pool-a");

  auto [lun, e2] = getTargetInfo(ctx_, base_, "pv\nc-1\r", "pid-1\n", token);
  EXPECT_FALSE(e2);
  // A LUN that does not exist is reported through the result code, not through the error, so
  // callers have to look at both.
  EXPECT_EQ(lun.Code, -2) << "no such LUN";
  EXPECT_EQ(sim_.Requests(kLunPath).back().query, "lun_name=pvc-1%0D&pool_id=pid-1");
}

// The upper limit lies above 49152.5 and no higher than 49153. At the lower end 0 is refused, yet
// 0.5 and even -1 pass, so the check is not a plain "greater than zero".
TEST_F(QuorvelClientTest, GetIscsiInfoSizeBoundsAndFailures) {
  struct Case {
    std::string name;
    double size;
    std::string status;
    std::string wantErr;
  };
  const Case cases[] = {
      {"49152 accepted", 49152, "available", ""},  {"49152.5 accepted", 49152.5, "available", ""},
      {"49153 rejected", 49153, "available", "get Lun-id failed"}, {"0 rejected", 0, "available", "get Lun-id failed"},
      {"0.5 accepted", 0.5, "available", ""},      {"negative accepted", -1, "creating", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.PutLun(sim::SimLun::Of(kPoolId, "pvc-1", 7, c.size, c.status));
    auto [res, err] = GetIscsiInfo(ctx_, "pvc-1", Secrets());
    EXPECT_EQ(err ? err.message() : "", c.wantErr);
    // The LUN data comes back even in the rejected cases, so a filled result does not mean
    // success; the error decides.
    EXPECT_EQ(res.Data.Tid, 7);
  }
  // An unknown name ends in the same message as a bad size, and the logged error is <nil> because
  // the lookup itself did not fail.
  auto [missing, err] = GetIscsiInfo(ctx_, "nope", Secrets());
  EXPECT_EQ(err.message(), "get Lun-id failed");
  EXPECT_TRUE(log_.Contains("get volume nope lunid failed, error: <nil>"));
}

// Each case breaks one step of the chain: secret, token, volume lookup. Incomplete secrets must be
// refused before anything is sent, which anyRequest tells apart from failures that come out of a
// server exchange.
TEST_F(QuorvelClientTest, GetIscsiInfoChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(SecretMap&, sim::ZarnSim&)> arrange;
    std::string wantErr;
    bool anyRequest;
  };
  const Case cases[] = {
      {"no storage volume name", [](SecretMap& m, sim::ZarnSim&) { m["restfulvolumeid"] = ""; }, "Invaild secert info", false},
      {"no url", [](SecretMap& m, sim::ZarnSim&) { m.erase("restfulurl"); }, "Invaild secert info", false},
      {"wrong password", [](SecretMap& m, sim::ZarnSim&) { m["restfulpassword"] = "nope"; }, "get token failed", true},
      {"unknown storage volume", [](SecretMap& m, sim::ZarnSim&) { m["restfulvolumeid"] = "other"; },
       "get volumeid failed", true},
      {"volume lookup without volume_id",
       [](SecretMap&, sim::ZarnSim& s) { s.SetFault("GET", kPoolPath, sim::Fault{0, R"({"success":1,"data":{}})"}); },
       "get volumeid failed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and recorded requests would otherwise carry over from the previous case and spoil the
    // check for whether anything was sent.
    sim_.ClearFaults();
    sim_.ClearRequests();
    SecretMap m = Secrets();
    c.arrange(m, sim_);
    auto [res, err] = GetIscsiInfo(ctx_, "pvc-1", m);
    EXPECT_EQ(err.message(), c.wantErr);
    EXPECT_EQ(!sim_.Requests().empty(), c.anyRequest);
  }
  EXPECT_TRUE(log_.Contains("secert info has error"));
  EXPECT_TRUE(log_.Contains("get token failed in getISCSIInfo"));
  EXPECT_TRUE(log_.Contains("get volumeid and policyid failed:<nil>"));
}

// A refused login yields no client at all rather than one with an empty token; the second half
// shows that a good login fills the address, pool and token.
TEST_F(QuorvelClientTest, NoClientWithoutToken) {
  SecretMap m = Secrets();
  m["restfulpassword"] = "nope";
  EXPECT_FALSE(getQuorvelClient(ctx_, m).has_value());
  EXPECT_TRUE(log_.Contains("Token is NULL"));
  const QuorvelClient c = Client();
  EXPECT_EQ(c.baseUrl, base_);
  EXPECT_EQ(c.poolName, kPool);
  EXPECT_EQ(c.token.size(), 1u);
}

// The number of cookie values in the token selects the task path: one value polls under kt_tasks,
// two poll under tasks.
TEST_F(QuorvelClientTest, TaskPathsAndPollRhythm) {
  struct Case {
    int cookies;
    std::string prefix;
  };
  for (const Case& c : {Case{1, "/api/kt_tasks/"}, Case{2, "/api/tasks/"}}) {
    SCOPED_TRACE(c.prefix);
    sim_.SetCookieValues(c.cookies);
    // Without expiring the earlier token, the second round could go on with a one-cookie token and
    // never reach the other path.
    sim_.ExpireTokens();
    const QuorvelClient client = Client();
    ASSERT_EQ(client.token.size(), static_cast<size_t>(c.cookies));
    pauses_.clear();
    sim_.ClearRequests();
    // The task finishes on its third poll. Polls one and two see it running and are each followed
    // by a pause, the third ends the wait, which gives three requests and two pauses.
    const std::string id = sim_.AddTask({3, "success", "Success"});  // "Success" is still running
    EXPECT_TRUE(client.WaitTaskFinish(platform::CallContext::Background(), id).ok());
    const auto polls = sim_.Requests(c.prefix + id);
    EXPECT_EQ(polls.size(), 3u);
    EXPECT_EQ(sim_.Requests().size(), 3u) << "nothing but the polls";
    EXPECT_EQ(Pauses(), (std::vector<std::chrono::milliseconds>{kTaskPollInterval, kTaskPollInterval}));
  }
  EXPECT_EQ(kTaskPollInterval, std::chrono::seconds(2));
}

TEST_F(QuorvelClientTest, WaitTaskFinishOutcomes) {
  const QuorvelClient client = Client();
  struct Case {
    std::string name;
    std::function<std::string(sim::ZarnSim&)> task;  // returns the task id
    platform::CallContext ctx;
    grpc::StatusCode wantCode;
    std::string wantMessage;
    size_t wantPolls;
  };
  // A negative timeout gives a context whose deadline has already passed, so the case does not
  // depend on timing.
  auto past = platform::CallContext::WithTimeout(std::chrono::milliseconds(-1));
  const Case cases[] = {
      {"first poll succeeds", [](auto& s) { return s.AddTask({1, "success"}); }, {}, grpc::StatusCode::OK, "", 1},
      {"failure", [](auto& s) { return s.AddTask({2, "failure"}); }, {}, grpc::StatusCode::INTERNAL,
       "Progress {id} progress failure", 2},
      {"unknown task", [](auto&) { return std::string("999"); }, {}, grpc::StatusCode::INTERNAL,
       "Failed to get 999 progress", 1},
      {"poll answered 500",
       [](auto& s) {
         // The fault is tied to the path of this one task, so the task has to be added first to
         // learn its id.
         const std::string id = s.AddTask({5, "success"});
         s.SetFault("GET", "/api/kt_tasks/" + id, sim::Fault{500, "x"});
         return id;
       },
       {}, grpc::StatusCode::INTERNAL, "Failed to get {id} progress", 1},
      // After the deadline not even the first poll is sent.
      {"deadline passed", [](auto& s) { return s.AddTask({100, "success"}); }, past,
       grpc::StatusCode::DEADLINE_EXCEEDED, "task {id} still running when the call ended", 0},
      {"empty id", [](auto&) { return std::string(); }, {}, grpc::StatusCode::INTERNAL, "Wait empty task failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    const std::string id = c.task(sim_);
    const grpc::Status st = client.WaitTaskFinish(c.ctx, id);
    EXPECT_EQ(st.error_code(), c.wantCode) << st.error_message();
    std::string want = c.wantMessage;
    // Ids are known only once the task has been created, so the table holds {id} and the four
    // characters are swapped here. A message without the placeholder, such as the one for 999, is
    // compared as it stands.
    if (const size_t at = want.find("{id}"); at != std::string::npos) want.replace(at, 4, id);
    EXPECT_EQ(st.error_message(), want);
    // Counting all requests also shows that a failed poll is not retried: the 500 answer ends the
    // wait after one request.
    EXPECT_EQ(sim_.Requests().size(), c.wantPolls);
  }
  EXPECT_TRUE(log_.Contains("Progress failed, error: failure"));
  EXPECT_TRUE(log_.Contains("Failed to get progress, error: <nil>"));
  EXPECT_FALSE(log_.Ending("No task id").empty());
}

TEST_F(QuorvelClientTest, WaitWithoutDeadlineStopsAtTheCap) {
  const QuorvelClient client = Client();
  // A cap of zero is used up at once, and the pause does nothing, so the test reaches the limit
  // without waiting. One poll is still made before the wait gives up. The message differs from the
  // deadline case although the status code is the same.
  SetTaskWaitForTest({kTaskPollInterval, std::chrono::milliseconds(0), [](auto&, auto) {}});
  const std::string id = sim_.AddTask({100, "success"});
  const grpc::Status st = client.WaitTaskFinish(platform::CallContext::Background(), id);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(st.error_message(), "task " + id + " still running after the longest wait");
  EXPECT_EQ(sim_.TaskPolls(id), 1);
  EXPECT_EQ(kTaskWaitCap, std::chrono::minutes(30));
}

TEST_F(QuorvelClientTest, WaitEndsAtTheDeadlineWithRealPauses) {
  const QuorvelClient client = Client();
  // With no pause function given, the wait really sleeps, here 5 ms at a time. A million polls
  // would take well over an hour, so only the 200 ms deadline can end it.
  SetTaskWaitForTest({std::chrono::milliseconds(5), kTaskWaitCap, nullptr});
  const std::string id = sim_.AddTask({1000000, "success"});
  const grpc::Status st =
      client.WaitTaskFinish(platform::CallContext::WithTimeout(std::chrono::milliseconds(200)), id);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // Only a lower bound is checked, since the number of polls that fit into 200 ms depends on the
  // machine.
  EXPECT_GE(sim_.TaskPolls(id), 1);
}

TEST_F(QuorvelClientTest, ExpandVolume) {
  const QuorvelClient client = Client();
  sim_.PutLun(sim::SimLun::Of(kPoolId, "pvc-1", 3, 1));
  // The expansion is asynchronous: the call returns OK only after the task it started has
  // succeeded, here on the second poll.
  sim_.SetTaskPlan({2, "success"});
  EXPECT_TRUE(client.ExpandVolume({}, "pvc-1", 2).ok());
  EXPECT_EQ(sim_.GetLun(kPoolId, "pvc-1")->size, 2);
  const auto post = sim_.Requests("/api/luns/kt_expand_lun_for_csi");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].body, R"({"lun_name":"pvc-1","expand_size":2})");

  // A successful reply with an empty task id is an error, because nothing could then confirm that
  // the expansion finished. It surfaces as the message of WaitTaskFinish for an empty id.
  sim_.SetFault("POST", "/api/luns/kt_expand_lun_for_csi", sim::Fault{0, R"({"success":1,"data":""})"});
  grpc::Status st = client.ExpandVolume({}, "pvc-1", 3);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "Wait empty task failed");

  // A refusal in the reply body fails the call before any wait, and the body is quoted in the
  // status message.
  sim_.SetFault("POST", "/api/luns/kt_expand_lun_for_csi", sim::Fault{0, R"({"success":0,"message":"busy"})"});
  st = client.ExpandVolume({}, "pvc-1", 3);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), R"(Expand volume failed: post response {"success":0,"message":"busy"} has error, errno:0)");
  EXPECT_TRUE(log_.Contains("ExpandVolume: expand volume failed:post response"));
}

TEST_F(QuorvelClientTest, GetConnection) {
  const QuorvelClient client = Client();
  sim_.SetConnections(4, {{"10.0.0.1", 1}, {"10.0.0.2", 0}});
  auto [list, st] = client.GetConnection(ctx_, "4");
  EXPECT_TRUE(st.ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].AclIp, "10.0.0.1");
  EXPECT_EQ(list[0].LinkStatus, 1);
  EXPECT_EQ(list[1].LinkStatus, 0);

  const std::string path = "/api/luns/kt_lun_get_all_clients/5";
  // A reply that succeeds but has no data member means no connections, not a failure.
  sim_.SetFault("GET", path, sim::Fault{0, R"({"success":1})"});
  auto [none, st2] = client.GetConnection(ctx_, "5");
  EXPECT_TRUE(st2.ok());
  EXPECT_TRUE(none.empty());

  sim_.SetFault("GET", path, sim::Fault{0, R"({"success":0,"message":"m"})"});
  auto [bad, st3] = client.GetConnection(ctx_, "5");
  EXPECT_EQ(st3.error_code(), grpc::StatusCode::INTERNAL);
  // The error part is <nil> because the request itself went through; the refusal is in the result,
  // where the reply's success value of 0 appears as -2.
  EXPECT_EQ(st3.error_message(), "get connection failed, error: <nil> res {-2 m 0 []}");
}

}  // namespace
}  // namespace lunbridge::libs
