// Shared helpers of the driver service and the backends:
//   ParseEndpoint      splits "unix://..." / "tcp://..." into scheme and address
//   LogGRPC            the call log every CSI call passes through
//   StatusText         a gRPC status as the call log prints it
//   CapacityLimit      the size check of a create request
//   GetAccessModeType  1 when the capabilities ask for a multi-node mode
#pragma once

#include <grpcpp/support/status.h>
#include <google/protobuf/message.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "csi.pb.h"
#include "pkg/platform/error.h"

namespace lunbridge::libs {

// Scheme (as written) and address of an endpoint. The prefixes "unix://" and
// "tcp://" are recognised in any letter case; anything else, or nothing after
// "://", is the error "Invalid endpoint: <ep>".
struct Endpoint {
  std::string scheme;
  std::string address;
};
platform::Result<Endpoint> ParseEndpoint(std::string_view ep);

// "rpc error: code = InvalidArgument desc = text" (or "OK" text for success).
std::string StatusText(const grpc::Status& st);
// The name a status error text gives a code: UpperCamelCase ("InvalidArgument",
// "DeadlineExceeded"), "Canceled" with one l.
std::string_view CodeName(grpc::StatusCode code);

// Logs one unary call around `handler`: at verbosity 3 the full method name,
// at 5 the request, then either the error at error level or, at verbosity 4,
// the reply. Request and reply are rendered with their secrets hidden. The
// handler's status is returned unchanged.
grpc::Status LogGRPC(std::string_view full_method, const google::protobuf::Message& request,
                     const google::protobuf::Message& reply, const std::function<grpc::Status()>& handler);

// True when the size, counted in whole GiB by truncation, is at least 1 and
// under 49152; otherwise logs the limit at error level and returns false.
inline constexpr int64_t kCapacityLimitGiB = 49152;
bool CapacityLimit(int64_t requiredSizeBytes);

// 1 when any capability's access mode is one of the MULTI_NODE modes, else 0.
uint8_t GetAccessModeType(const google::protobuf::RepeatedPtrField<csi::v1::VolumeCapability>& volCaps);

}  // namespace lunbridge::libs
