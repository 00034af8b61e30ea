// The driver record: the driver's identity and capability lists, fixed at
// start-up, and Run, which serves the CSI endpoint for the life of the
// process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "csi.pb.h"

namespace lunbridge::iscsi {

class Driver {
 public:
  Driver(std::string name, std::string version, std::string node_id, std::string endpoint);

  // Stores and returns the access-mode records, logging each mode.
  std::vector<csi::v1::VolumeCapability_AccessMode> AddVolumeCapabilityAccessModes(
      const std::vector<csi::v1::VolumeCapability_AccessMode_Mode>& modes);
  // Stores the controller RPC capability records, logging each type.
  void AddControllerServiceCapabilities(const std::vector<csi::v1::ControllerServiceCapability_RPC_Type>& types);

  // Starts the gRPC server on the endpoint and waits for ever.
  [[noreturn]] void Run();

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  const std::string& nodeID() const { return node_id_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::vector<csi::v1::VolumeCapability_AccessMode>& cap() const { return cap_; }
  const std::vector<csi::v1::ControllerServiceCapability>& cscap() const { return cscap_; }

 private:
  std::string name_;
  std::string version_;
  std::string node_id_;
  std::string endpoint_;
  std::vector<csi::v1::VolumeCapability_AccessMode> cap_;
  std::vector<csi::v1::ControllerServiceCapability> cscap_;
};

// The CSI names of the values start-up logs, "SINGLE_NODE_WRITER"; a value
// without a name prints as its number. Written out so that start-up does not
// build protobuf's descriptor pool to find them.
std::string AccessModeName(csi::v1::VolumeCapability_AccessMode_Mode mode);
std::string ControllerCapabilityName(csi::v1::ControllerServiceCapability_RPC_Type type);

// Builds the driver record: version "1.0.0", access mode SINGLE_NODE_WRITER,
// controller capabilities CREATE_DELETE_VOLUME and EXPAND_VOLUME.
std::shared_ptr<Driver> NewDriver(const std::string& node_id, const std::string& endpoint,
                                  const std::string& driver_name);

}  // namespace lunbridge::iscsi
