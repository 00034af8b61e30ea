// ExpandVolume of VeskPlugin: Vesk LUNs are never grown through this driver.
#include "pkg/iscsi/vesk/vesk.h"

namespace lunbridge::vesk {

grpc::Status VeskPlugin::ExpandVolume(const platform::CallContext&, const csi::v1::ControllerExpandVolumeRequest&,
                                      csi::v1::ControllerExpandVolumeResponse*) {
  return {grpc::StatusCode::UNIMPLEMENTED, ""};
}

}  // namespace lunbridge::vesk
