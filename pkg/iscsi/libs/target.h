// DescribeTarget: what both backends' GetISCSIInfo do to turn a publish
// request's volume context and secrets into an IscsiDisk, in this order:
//
//   1. an empty volume id is "get volume name failed";
//   2. an empty "targetPortal" or "iqn" is "iSCSI target information is missing";
//   3. the LUN text is the context key `lunKey` ("" reads as "0");
//   4. the CHAP flags "sessionCHAPAuth" and "discoveryCHAPAuth": on when
//      exactly "true", and with `emptyFlagIsOn` also when empty or absent;
//   5. the portals: "targetPortal", then each entry of the JSON array
//      "portals" ("" reads as "[]"), each given ":3260" when it holds no ":";
//      a text that is no array of strings gives the JSON reader's error;
//   6. no secrets is "secrets is NULL";
//   7. ParseSessionSecret, then ParseDiscoverySecret;
//   8. the LUN number: a LUN text of "0" asks `lookupTid` (its error is
//      returned unchanged) and the text becomes the tid in decimal; any
//      other text is parsed as a decimal integer. The number is the low 8
//      bits of the value, 0 taken as 1, so it lies in 1 to 255.
// Each failure is logged as both backends log it; errors are plain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "csi.pb.h"
#include "pkg/iscsi/libs/iscsi.h"
#include "pkg/platform/error.h"

namespace lunbridge::libs {

struct TargetRules {
  const char* lunKey;  // the context key of the LUN number
  bool emptyFlagIsOn;  // an empty or absent CHAP flag switches CHAP on
  // The LUN's number on the storage system, asked with the request's secrets.
  std::function<platform::Result<int64_t>(const SecretMap& secrets)> lookupTid;
};

struct TargetDescription {
  IscsiDisk disk;
  std::string lunText;  // the LUN number as the context gave it, or the tid looked up
};

platform::Result<TargetDescription> DescribeTarget(const csi::v1::NodePublishVolumeRequest& req,
                                                   const TargetRules& rules);

// The LUN number an initiator uses for `v`: its low 8 bits, 0 taken as 1.
int32_t LunNumber(int64_t v);

}  // namespace lunbridge::libs
