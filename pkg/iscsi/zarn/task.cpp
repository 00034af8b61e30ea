/*
 * Runs one PollTask and maps its outcome to a gRPC status, logging an error line for every outcome
 * but success. The caller's texts supply the wording, so the operations share one mapping.
 */
#include "pkg/iscsi/zarn/task.h"

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::zarn {

grpc::Status WaitTask(const platform::CallContext& ctx, const std::string& url, const libs::Token& token,
                      const std::string& taskId, const std::string& name, const TaskTexts& texts) {
  const libs::TaskOutcome out = libs::PollTask(ctx, url, token, taskId);
  // Only the log line and the status message use the shortened id; polling above used the full
  // one.
  const std::string shownId = platform::CutText(taskId);  // the id came in a reply
  using Kind = libs::TaskOutcome::Kind;
  switch (out.kind) {
    case Kind::kSuccess:
      return grpc::Status::OK;
    case Kind::kFailure:
      logging::Errorf(texts.failedLog, name, out.status);
      return {grpc::StatusCode::INTERNAL, "failure"};
    // Leaves the switch for the shared ending below, which reports the poll's own error.
    case Kind::kPollFailed:
      break;
    case Kind::kDeadline:
    // Both kinds mean the task had not finished, so they share one code and differ only in the
    // wording of when the wait stopped.
    case Kind::kCapReached: {
      const char* when = out.kind == Kind::kDeadline ? "when the call ended" : "after the longest wait";
      logging::Errorf("%s: task %s of volume %s still running %s, after %d polls", texts.op, shownId, name, when,
                      out.polls);
      return {grpc::StatusCode::DEADLINE_EXCEEDED,
              platform::Sprintf("task %s of volume %s still running %s", shownId, name, when)};
    }
  }
  logging::Errorf(texts.pollFailedLog, name, out.error);
  return {grpc::StatusCode::INTERNAL, platform::Sprintf(texts.pollFailed, name)};
}

}  // namespace lunbridge::zarn
