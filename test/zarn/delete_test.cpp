// DeleteVolume of the Zarn backend against the in-process simulator: the
// delete request, the task wait, a LUN already gone, and the failures in
// their order.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
constexpr const char* kDeletePath = "/api/luns/kt_delete_lun_for_csi";

using DeleteTest = ZarnBackendTest;

// Three parts share one simulator and log: a delete that works, the same delete repeated, and a
// table of failures. The first part has to leave "pvc-1" gone for the second to mean anything.
TEST_F(DeleteTest, Delete) {
  sim_.PutLun(Lun("pvc-1", 5, 1));
  sim_.SetTaskPlan({2, "success"});
  ASSERT_TRUE(Delete("pvc-1").ok());
  const auto posts = sim_.Requests(kDeletePath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"lun_name":"pvc-1","pool_id":"pid-1"})");
  // A delete knows no policy, so it sends the name empty; what it needs from the lookup is the
  // pool id, pid-1, which then appears in the delete request.
  EXPECT_EQ(VolumeLookups()[0].query, "policy_name=&pool_name=pool-a");
  EXPECT_EQ(sim_.Requests("/api/kt_tasks/1").size(), 2u);
  EXPECT_FALSE(sim_.GetLun(kPoolId, "pvc-1"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Delete volume pvc-1 is success"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: delete volume success"));

  // Nothing to delete: an empty task id, no poll.
  sim_.ClearRequests();
  // Callers repeat a delete when they missed the answer, so a LUN already gone must count as
  // success. The post is still sent: it is the storage system's reply that tells there was nothing
  // to delete.
  ASSERT_TRUE(Delete("pvc-1").ok());
  EXPECT_EQ(sim_.Requests(kDeletePath).size(), 1u);
  EXPECT_EQ(RequestsUnder("/api/kt_tasks/"), 0u);
  EXPECT_TRUE(log_.Contains("volume is not exist, delete volume success"));

  struct Case {
    std::string name;
    std::string id;
    std::function<void(v1::DeleteVolumeRequest&)> change;
    std::function<void(sim::ZarnSim&, const std::string& nextTask)> arrange;
    grpc::StatusCode code;
    std::string message;
  };
  // The rows follow the order of the checks; the first three are refused as InvalidArgument, the
  // rest fail as Internal. For an unknown storage volume the message ends after the colon, without
  // the name that CreateVolume puts there.
  const Case cases[] = {
      {"no id", "", {}, {}, grpc::StatusCode::INVALID_ARGUMENT, "invalid volume ID"},
      {"no secrets", "pvc-2", [](auto& r) { r.clear_secrets(); }, {}, grpc::StatusCode::INVALID_ARGUMENT,
       "secerts not found for delete volume:pvc-2"},
      {"no url", "pvc-2", [](auto& r) { r.mutable_secrets()->erase("restfulurl"); }, {},
       grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"},
      {"wrong password", "pvc-2", [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; }, {},
       grpc::StatusCode::INTERNAL, "get token failed"},
      {"unknown storage volume", "pvc-2", [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = "nope"; }, {},
       grpc::StatusCode::INTERNAL, "get volume by id error: "},
      {"post refused", "pvc-2", {},
       [](auto& s, auto&) { s.SetFault("POST", kDeletePath, sim::Fault{500, "x"}); }, grpc::StatusCode::INTERNAL,
       "Exceed retry times: post request has error, errno:500"},
      {"task fails", "pvc-2", {}, [](auto& s, auto&) { s.SetTaskPlan({1, "failure"}); }, grpc::StatusCode::INTERNAL,
       "failure"},
      {"poll fails", "pvc-2", {},
       [](auto& s, auto& next) { s.SetFault("GET", "/api/kt_tasks/" + next, sim::Fault{0, R"({"success":0})"}); },
       grpc::StatusCode::INTERNAL, "Failed to get Delete volume pvc-2 progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.ClearFaults();
    sim_.SetTaskPlan({1, "success"});
    // Put back for each case, since a delete that finds no LUN succeeds without a task, and the
    // rows about failing tasks and polls would then never reach a poll.
    sim_.PutLun(Lun("pvc-2", 6, 1));
    std::remove(CachePath().c_str());  // a cached session would stand in for a wrong password
    // Must come after the resets above, which would otherwise wipe out the fault or task plan set
    // here. The task id is also asked for just before the call that uses it.
    if (c.arrange) c.arrange(sim_, NextTaskId());
    const grpc::Status st = Delete(c.id, c.change);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
  EXPECT_TRUE(log_.Contains("DeleteVolume: delete lun failed:post request has error, errno:500"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Check volume name pvc-2 to Delete failed, error: failure"));
  EXPECT_TRUE(log_.Contains("DeleteVolume: Failed to get create volume progress, volume name: pvc-2, error: <nil>"));
}

}  // namespace
}  // namespace lunbridge::zarn
