// Zarn lookups, task polling and the logged-in client QuorvelClient.
//
// Every storage request ends with the CSI call `ctx` (pkg/platform/https.h).
// The lookups judge nothing: they return the reply record as httpGet left
// it (Code 1 for a found object) and httpGet's error. GetIscsiInfo, the node
// side's LUN lookup, logs in and returns no error only for a usable LUN.
//
// Tasks are polled at once, then every 2 s after each unfinished poll, under
// "/api/kt_tasks/<id>" for a one-string token and "/api/tasks/<id>" for two.
// The wait ends when the task reports "success" or "failure", when a poll
// fails, when the CSI call's deadline passes or the caller cancels (also
// during a poll; no poll is sent after that), and,
// for a call without a deadline, after kTaskWaitCap. A wait that ends before
// the task does answers DeadlineExceeded: the task goes on on the storage
// system, and a retry of the call finds its result.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/iscsi/libs/task_wait.h"
#include "pkg/iscsi/libs/zarn_api.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace lunbridge::libs {

using SecretMap = std::map<std::string, std::string>;

platform::Result<GetPolicyRes> getVolumeIdPolicyId(const platform::CallContext& ctx, const std::string& base, std::string volumeName,
                                                   std::string policyName, const Token& token);
platform::Result<GetLunRes> getTargetInfo(const platform::CallContext& ctx, const std::string& base, std::string volumeName, std::string ktVolumeId,
                                          const Token& token);

// The LUN named `iscsiName` in the storage volume "restfulvolumeid", for a
// node that was given no LUN number. Errors: "Invaild secert info", "get
// token failed", "get volumeid failed", "get Lun-id failed".
platform::Result<GetLunRes> GetIscsiInfo(const platform::CallContext& ctx, const std::string& iscsiName, const SecretMap& secertInfo);

// ---- task polling, shared with the volume operations ----

// "/api/kt_tasks/" for a one-string token, "/api/tasks/" otherwise.
std::string TaskPath(const Token& token);

struct TaskOutcome {
  enum class Kind {
    kSuccess,     // status "success"
    kFailure,     // status "failure"
    kPollFailed,  // a poll gave an error or a Code other than 1
    kDeadline,    // the call's deadline passed or the caller cancelled
    kCapReached,  // a call without deadline waited kTaskWaitCap
  };
  Kind kind = Kind::kPollFailed;
  std::string status;     // the last status reported
  platform::Error error;  // kPollFailed: the GET's error (empty when Code was the cause)
  int polls = 0;
};

TaskOutcome PollTask(const platform::CallContext& ctx, const std::string& baseUrl, const Token& token,
                     const std::string& taskID);

// ---- the logged-in client ----

struct QuorvelClient {
  std::string user;
  std::string passwd;
  std::string baseUrl;
  std::string poolName;
  Token token;

  // OK when the task succeeded; Internal when it failed or a poll failed;
  // DeadlineExceeded when the wait ended first (see above).
  grpc::Status WaitTaskFinish(const platform::CallContext& ctx, const std::string& taskID) const;
  // Grows the LUN to `expandSize` GiB and waits for the task.
  grpc::Status ExpandVolume(const platform::CallContext& ctx, const std::string& volumeName, double expandSize) const;
  // The LUN's client connections; `tid` is its number in decimal.
  std::pair<std::vector<connInfo>, grpc::Status> GetConnection(const platform::CallContext& ctx, const std::string& tid) const;
};

// A client logged in with the request's secrets, or absent without a token.
std::optional<QuorvelClient> getQuorvelClient(const platform::CallContext& ctx, const SecretMap& secerts);

}  // namespace lunbridge::libs
