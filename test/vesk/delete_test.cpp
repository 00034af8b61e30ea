// DeleteVolume of the Vesk backend against the in-process simulator: the
// existence call, the delete request, a LUN already gone, and the failures
// in their order.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <utility>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/platform/strings.h"
#include "test/vesk/vesk_backend.h"

namespace lunbridge::vesk {
namespace {

namespace v1 = csi::v1;

using DeleteTest = VeskBackendTest;

// One LUN goes through the plain delete first, then a table replays the call under single changes
// or faults. Each row checks the status, its whole message and whether a DELETE request went out,
// so a refusal that comes too late shows up as well as a wrong text.
TEST_F(DeleteTest, Delete) {
  // GET requests can arrive on kTargetPath too, so the method is counted and not just the path.
  // The count starts from the last ClearRequests.
  auto deletes = [&] {
    size_t n = 0;
    for (const auto& r : sim_.Requests(kTargetPath)) n += r.method == "DELETE";
    return n;
  };
  sim_.PutLun(Lun("pvc-del", 8, 1));
  ASSERT_TRUE(Delete("pvc-del").ok());
  EXPECT_FALSE(sim_.GetLun(kVolumeId, "pvc-del"));
  const auto sent = sim_.Requests(kTargetPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].body, R"({"name":"pvc-del","volumeID":"vid-1"})");
  EXPECT_EQ(sim_.Requests(kFindTargetPath).at(0).query, "name=pvc-del&volumeID=vid-1");
  // The delete is complete when its reply arrives; no task is polled afterwards.
  EXPECT_EQ(TaskPolls(), 0u);

  struct Case {
    std::string name;
    std::function<void(v1::DeleteVolumeRequest&)> change;
    // Empty when the simulator is to answer by itself, as in the rows that alter only the request.
    std::optional<std::pair<std::string, sim::Fault>> fault;  // path and fault
    grpc::StatusCode code;
    std::string message;
    size_t deletes;
  };
  const std::string other = "pvc-other";
  // A storage system's text of 1 MiB reaches the status cut to a few KB;
  // whole, the status could not be delivered.
  const std::string huge(1 << 20, 'e');
  // The suffix gives the length before the cut: 1 << 20 is 1048576 bytes, of which the first
  // kMaxOutsideText are kept.
  const std::string hugeCut = huge.substr(0, platform::kMaxOutsideText) + "...[cut, 1048576 bytes in all]";
  // Only "delete refused" expects a DELETE request. In the other rows the call ends earlier,
  // either because the LUN is absent, which counts as success, or because a check, the login or a
  // lookup fails.
  const Case cases[] = {
      {"gone already: errno 5", nullptr, {}, grpc::StatusCode::OK, "", 0},
      {"errno 7",
       nullptr,
       {{kFindTargetPath, {200, R"({"code":0,"data":{"errno":"7"}})"}}},
       grpc::StatusCode::INTERNAL,
       "7",
       0},
      {"errno of 1 MiB",
       nullptr,
       {{kFindTargetPath, {200, R"({"code":0,"data":{"errno":")" + huge + R"("}})"}}},
       grpc::StatusCode::INTERNAL,
       hugeCut,
       0},
      {"rejected volume lookup with a volume id of 1 MiB",
       nullptr,
       {{kVolumePolicyPath, {200, R"({"code":3,"data":{"volumeID":")" + huge + R"("}})"}}},
       grpc::StatusCode::INTERNAL,
       "get volume by id error: " + hugeCut,
       0},
      // The id goes into the existence call's URL, which a log line shows.
      {"volume id of 1 MiB",
       nullptr,
       {{kVolumePolicyPath, {200, R"({"code":0,"data":{"volumeID":")" + huge + R"("}})"}}},
       grpc::StatusCode::INTERNAL,
       "get iscsi info failed",
       0},
      {"no errno", nullptr, {{kFindTargetPath, {200, R"({"code":0,"data":{}})"}}}, grpc::StatusCode::INTERNAL, "", 0},
      {"existence call rejected",
       nullptr,
       {{kFindTargetPath, {500, "down"}}},
       grpc::StatusCode::INTERNAL,
       "get iscsi info failed",
       0},
      {"delete refused",
       nullptr,
       {{kTargetPath, {200, R"({"code":3,"message":"busy"})"}}},
       grpc::StatusCode::INTERNAL,
       "Exceed retry times: delete request has error, errno:3",
       1},
      {"no id", [](auto& r) { r.clear_volume_id(); }, {}, grpc::StatusCode::INVALID_ARGUMENT, "invalid volume ID", 0},
      {"no secrets",
       [](auto& r) { r.clear_secrets(); },
       {},
       grpc::StatusCode::INVALID_ARGUMENT,
       "secerts not found for delete volume:pvc-other",
       0},
      {"wrong password",
       [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "nope"; },
       {},
       grpc::StatusCode::INTERNAL,
       "get token failed for delete volume:pvc-other",
       0},
      {"unknown storage volume",
       [](auto& r) { (*r.mutable_secrets())["restfulvolumeid"] = "vol-x"; },
       {},
       grpc::StatusCode::INTERNAL,
       "get volume by id error: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back in each round, because the "gone" row deletes it and later rows need it present.
    sim_.PutLun(Lun(other, 9, 1));
    if (c.name.starts_with("gone")) {
      ASSERT_TRUE(Delete(other).ok());  // made absent first
    }
    sim_.ClearFaults();
    // This must follow the preparing delete above: its DELETE request would otherwise be counted,
    // and the "gone" row would see 1 where it expects 0.
    sim_.ClearRequests();
    // A fault is bound to a method and a path. Of the paths used here only kTargetPath is to fail
    // on DELETE; the lookups are GET requests.
    if (c.fault) sim_.SetFault(c.fault->first == kTargetPath ? "DELETE" : "GET", c.fault->first, c.fault->second);
    const grpc::Status st = Delete(other, c.change);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(deletes(), c.deletes);
  }
  EXPECT_TRUE(log_.Contains("volume not exists, not need to delete"));
  EXPECT_TRUE(log_.Contains("get volume info failed, errno:7"));
  EXPECT_TRUE(log_.Contains("get volume info failed, errno:" + hugeCut));
  // Twice the cut length leaves room for a line's own words around one cut text, while a line
  // holding a 1 MiB text whole would fail.
  for (const auto& line : log_.Lines()) EXPECT_LT(line.text.size(), 2 * platform::kMaxOutsideText);
}

}  // namespace
}  // namespace lunbridge::vesk
