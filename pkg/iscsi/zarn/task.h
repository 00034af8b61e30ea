// The wait for a storage task of CreateVolume and DeleteVolume, with each
// operation's own texts.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "pkg/iscsi/libs/zarn_api.h"
#include "pkg/platform/context.h"

namespace lunbridge::zarn {

// The operation's texts for a failed poll and a failed task; "%s" is the
// volume name, "%v" the poll's error, the second "%s" the task's status.
struct TaskTexts {
  const char* op;             // "CreateVolume" or "DeleteVolume"
  const char* pollFailedLog;  // error line of a failed poll (name, error)
  const char* pollFailed;     // Internal message of a failed poll (name)
  const char* failedLog;      // error line of a failed task (name, status)
};

// Polls the task `taskId` (libs::PollTask) until it reports "success" (OK)
// or "failure" (Internal "failure"), or a poll fails (Internal pollFailed).
// A wait that ends first, at the call's deadline or when the caller
// cancels, answers DeadlineExceeded and leaves the task running on the
// storage system.
grpc::Status WaitTask(const platform::CallContext& ctx, const std::string& url, const libs::Token& token,
                      const std::string& taskId, const std::string& name, const TaskTexts& texts);

}  // namespace lunbridge::zarn
