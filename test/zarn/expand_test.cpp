// ExpandVolume of the Zarn backend against the in-process simulator: the
// whole-GiB round-up, the expand request, and every refusal as
// InvalidArgument.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>

#include "test/zarn/zarn_backend.h"

namespace lunbridge::zarn {
namespace {

namespace v1 = csi::v1;
constexpr int64_t kGiB = int64_t{1} << 30;

using ExpandTest = ZarnBackendTest;

TEST_F(ExpandTest, Expand) {
  // `change` runs last, so a case can take back anything filled in before it, such as the id, the
  // range or the secrets. A limit of 0 means that no limit is set.
  auto expand = [&](int64_t required, int64_t limit, v1::ControllerExpandVolumeResponse* resp,
                    const std::function<void(v1::ControllerExpandVolumeRequest&)>& change = {}) {
    v1::ControllerExpandVolumeRequest req;
    req.set_volume_id("pvc-1");
    req.mutable_capacity_range()->set_required_bytes(required);
    req.mutable_capacity_range()->set_limit_bytes(limit);
    FillSecrets(req.mutable_secrets());
    if (change) change(req);
    return plugin_.ExpandVolume({}, req, resp);
  };
  sim_.PutLun(Lun("pvc-1", 5, 1));
  struct Case {
    int64_t required, limit;
    int64_t wantGiB;
  };
  // 1.5 GiB becomes 2, and one byte over 2 GiB becomes 3. A limit equal to the size is allowed,
  // and a size of 0 is sent on as 0. The last case, 2^62 + 1 bytes, gives 2^32 + 1 GiB: more than
  // 32 bits hold, while its byte count, 2^62 + 2^30, still fits the reply.
  for (const Case& c : {Case{1610612736, 0, 2}, Case{2 * kGiB, 2 * kGiB, 2}, Case{2 * kGiB + 1, 0, 3},
                        Case{0, 0, 0}, Case{(int64_t{1} << 62) + 1, 0, (int64_t{1} << 32) + 1}}) {
    SCOPED_TRACE(c.required);
    sim_.ClearRequests();
    v1::ControllerExpandVolumeResponse resp;
    const grpc::Status st = expand(c.required, c.limit, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    // The reply must state the rounded size that was requested from the storage system, not the
    // bytes the caller named.
    EXPECT_EQ(resp.capacity_bytes(), c.wantGiB * kGiB);
    EXPECT_TRUE(resp.node_expansion_required());
    const auto posts = sim_.Requests("/api/luns/kt_expand_lun_for_csi");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"lun_name":"pvc-1","expand_size":)" + std::to_string(c.wantGiB) + "}");
  }
  EXPECT_TRUE(log_.Contains("Start to controller expand volume pvc-1"));

  struct Refusal {
    std::string name;
    int64_t required, limit;
    std::function<void(v1::ControllerExpandVolumeRequest&)> change;
    std::function<void(sim::ZarnSim&)> arrange;
    std::string message;
    // Whether the refusal may come after traffic with the storage system. It tells apart "no
    // secrets" and "no login", which share one message: the first must send nothing, the second
    // has tried to log in.
    bool anyRequest;
  };
  // INT64_MAX is refused for its round-up: 2^63 - 1 bytes need 2^33 GiB, which is 2^63 bytes, one
  // more than the reply's field can hold. In the last two rows the inner Internal error appears
  // only as text within the InvalidArgument message.
  const Refusal refusals[] = {
      {"no id", kGiB, 0, [](auto& r) { r.clear_volume_id(); }, {}, "No volume ID provided", false},
      {"no range", kGiB, 0, [](auto& r) { r.clear_capacity_range(); }, {}, "No capacity range provided", false},
      {"limit below required", 2147483648, 1073741824, {}, {},
       "Invalid requiredBytes 2147483648 or small maxSize 1073741824", false},
      {"negative", -1, 0, {}, {}, "Invalid requiredBytes -1 or small maxSize 0", false},
      {"round-up beyond the reply's range", INT64_MAX, 0, {}, {},
       "Invalid requiredBytes 9223372036854775807 or small maxSize 0", false},
      {"no secrets", kGiB, 0, [](auto& r) { r.clear_secrets(); }, {}, "Secrets not found for volume:pvc-1", false},
      {"no login", kGiB, 0, [](auto& r) { (*r.mutable_secrets())["restfulpassword"] = "x"; }, {},
       "Secrets not found for volume:pvc-1", true},
      {"task fails", 3 * kGiB, 0, {}, [](auto& s) { s.SetTaskPlan({1, "failure"}); },
       "Expand pvc-1 to 3221225472 failed, err rpc error: code = Internal desc = Progress {task} progress failure", true},
      {"unknown LUN", kGiB, 0, [](auto& r) { r.set_volume_id("nope"); }, {},
       R"(Expand nope to 1073741824 failed, err rpc error: code = Internal desc = Expand volume failed: post response {"success":0,"message":"lun not found"} has error, errno:0)",
       true},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    sim_.ClearRequests();
    sim_.SetTaskPlan({1, "success"});
    if (c.arrange) c.arrange(sim_);
    // Without this the session of an earlier case would be reused, and the wrong password in "no
    // login" would not be noticed.
    std::remove(CachePath().c_str());
    std::string want = c.message;
    // The message contains the task's id, which depends on how many tasks ran before, so it is
    // filled in just ahead of the call that creates the task.
    if (const size_t at = want.find("{task}"); at != std::string::npos) want.replace(at, 6, NextTaskId());
    v1::ControllerExpandVolumeResponse resp;
    const grpc::Status st = expand(c.required, c.limit, &resp, c.change);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), want);
    EXPECT_EQ(!sim_.Requests().empty(), c.anyRequest);
  }
  EXPECT_TRUE(log_.Contains("ControllerExpandVolume: secerts is NULL"));
  EXPECT_TRUE(log_.Contains("ControllerExpandVolume: getQuorvelClient is NUll"));
  EXPECT_TRUE(log_.Contains("expand pvc-1 to 3221225472 failed, err rpc error: code = Internal desc = Progress"));
}

}  // namespace
}  // namespace lunbridge::zarn
