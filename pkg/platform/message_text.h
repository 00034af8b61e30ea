// Log text of CSI messages with their secrets hidden.
//
// RenderStripped gives the message as compact JSON under its protocol field
// names, empty fields left out. The value of every field whose options carry
// the CSI "csi_secret" mark becomes "***stripped***", and so does the value
// of the key "acl" in any "parameters" or "volume_context" map (that
// StorageClass parameter can hold CHAP credentials). Nested messages, lists
// and maps of messages are treated the same way. The marks are read from the
// descriptors by reflection, so a new secret field is hidden without any
// change here. A message that cannot be rendered gives a short text naming
// its type and the failure instead.
#pragma once

#include <google/protobuf/message.h>

#include <string>

namespace lunbridge::platform {

inline constexpr const char* kStripped = "***stripped***";

std::string RenderStripped(const google::protobuf::Message& msg);

}  // namespace lunbridge::platform
