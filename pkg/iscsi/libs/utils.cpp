#include "pkg/iscsi/libs/utils.h"

#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/message_text.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {

platform::Result<Endpoint> ParseEndpoint(std::string_view ep) {
  const std::string lower = platform::ToLower(ep);
  if (lower.starts_with("unix://") || lower.starts_with("tcp://")) {
    const size_t sep = ep.find("://");
    Endpoint out{std::string(ep.substr(0, sep)), std::string(ep.substr(sep + 3))};
    if (!out.address.empty()) return {std::move(out), {}};
  }
  return {Endpoint{}, platform::Errorf("Invalid endpoint: %v", ep)};
}

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return {};
  }
}

std::string StatusText(const grpc::Status& st) {
  std::string name(CodeName(st.error_code()));
  if (name.empty()) name = "Code(" + std::to_string(static_cast<int>(st.error_code())) + ")";
  return "rpc error: code = " + name + " desc = " + st.error_message();
}

grpc::Status LogGRPC(std::string_view full_method, const google::protobuf::Message& request,
                     const google::protobuf::Message& reply, const std::function<grpc::Status()>& handler) {
  if (logging::V(3)) logging::Infof("GRPC call: %s", full_method);
  if (logging::V(5)) logging::Infof("GRPC request: %s", platform::RenderStripped(request));
  grpc::Status st = handler();
  if (!st.ok()) {
    logging::Errorf("GRPC error: %v", StatusText(st));
  } else if (logging::V(4)) {
    logging::Infof("GRPC response: %s", platform::RenderStripped(reply));
  }
  return st;
}

bool CapacityLimit(int64_t requiredSizeBytes) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  const int64_t gib = requiredSizeBytes / kGiB;  // truncates toward zero
  if (gib >= 1 && gib < kCapacityLimitGiB) return true;
  logging::Errorf("The requested capacity is greater than the limit(%v GB) or Less than 1GB", kCapacityLimitGiB);
  return false;
}

uint8_t GetAccessModeType(const google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability>& volCaps) {
  for (const auto& cap : volCaps) {
    switch (cap.access_mode().mode()) {
      case csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_READER_ONLY:
      case csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_SINGLE_WRITER:
      case csi::v1::VolumeCapability_AccessMode_Mode_MULTI_NODE_MULTI_WRITER:
        return 1;
      default:
        break;
    }
  }
  return 0;
}

}  // namespace lunbridge::libs
