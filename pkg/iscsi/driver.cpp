/*
 * Builds the driver record and serves from it. NewDriver creates the record and fills both
 * capability lists; Run then hands a pointer to the record to the identity, controller and node
 * services and starts the gRPC server with them. The lists are read without a lock while calls are
 * served, so they must be set before Run and left alone afterwards.
 */
#include "pkg/iscsi/driver.h"

#include "pkg/iscsi/controllerserver.h"
#include "pkg/iscsi/identityserver.h"
#include "pkg/iscsi/nodeserver.h"
#include "pkg/iscsi/server.h"
#include "pkg/platform/log.h"

namespace lunbridge::iscsi {

namespace {
constexpr const char* kVersion = "1.0.0";

// The position in the array is the enum number, and N is deduced from the array, so the bound
// follows its length. With the six access modes, 1 gives "SINGLE_NODE_WRITER", while 9 gives "9"
// and -1 gives "-1".
template <size_t N>
std::string NameOf(const char* const (&names)[N], int value) {
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : std::to_string(value);
}
}  // namespace

// Names must stay in the order of the enum's numbers, without gaps; one inserted in the middle
// would mislabel all that follow.
std::string AccessModeName(csi::v1::VolumeCapability_AccessMode_Mode mode) {
  static constexpr const char* kNames[] = {"UNKNOWN",
                                           "SINGLE_NODE_WRITER",
                                           "SINGLE_NODE_READER_ONLY",
                                           "MULTI_NODE_READER_ONLY",
                                           "MULTI_NODE_SINGLE_WRITER",
                                           "MULTI_NODE_MULTI_WRITER"};
  return NameOf(kNames, mode);
}

std::string ControllerCapabilityName(csi::v1::ControllerServiceCapability_RPC_Type type) {
  // Counted from zero, EXPAND_VOLUME sits at 9, its number in the CSI enum.
  static constexpr const char* kNames[] = {"UNKNOWN",       "CREATE_DELETE_VOLUME",   "PUBLISH_UNPUBLISH_VOLUME",
                                           "LIST_VOLUMES",  "GET_CAPACITY",           "CREATE_DELETE_SNAPSHOT",
                                           "LIST_SNAPSHOTS", "CLONE_VOLUME",          "PUBLISH_READONLY",
                                           "EXPAND_VOLUME"};
  return NameOf(kNames, type);
}

Driver::Driver(std::string name, std::string version, std::string node_id, std::string endpoint)
    : name_(std::move(name)),
      version_(std::move(version)),
      node_id_(std::move(node_id)),
      endpoint_(std::move(endpoint)) {}

std::vector<csi::v1::VolumeCapability_AccessMode> Driver::AddVolumeCapabilityAccessModes(
    const std::vector<csi::v1::VolumeCapability_AccessMode_Mode>& modes) {
  std::vector<csi::v1::VolumeCapability_AccessMode> out;
  for (const auto mode : modes) {
    logging::Infof("Enabling volume access mode: %v", AccessModeName(mode));
    csi::v1::VolumeCapability_AccessMode m;
    m.set_mode(mode);
    out.push_back(std::move(m));
  }
  // Replaces the earlier list despite the method's name, so a second call drops the first call's
  // modes. It is a copy because the caller receives the list as well.
  cap_ = out;
  return out;
}

void Driver::AddControllerServiceCapabilities(
    const std::vector<csi::v1::ControllerServiceCapability_RPC_Type>& types) {
  std::vector<csi::v1::ControllerServiceCapability> out;
  for (const auto type : types) {
    logging::Infof("Enabling controller service capability: %v",
                   ControllerCapabilityName(type));
    csi::v1::ControllerServiceCapability c;
    c.mutable_rpc()->set_type(type);
    out.push_back(std::move(c));
  }
  // Also replaces and does not append: all types have to come in one call.
  cscap_ = std::move(out);
}

// The services and the server are locals passed on as raw pointers. They stay valid because this
// function never leaves its scope.
void Driver::Run() {
  auto ids = NewIdentityServer(this);
  auto cs = NewControllerServer(this);
  auto ns = NewNodeServer(this);
  auto s = NewNonBlockingGRPCServer();
  s->Start(endpoint_, ids.get(), cs.get(), ns.get());
  s->Wait();
  // Wait returns only if serving were ever counted down, which nothing does.
  for (;;) s->Wait();
}

std::shared_ptr<Driver> NewDriver(const std::string& node_id, const std::string& endpoint,
                                  const std::string& driver_name) {
  logging::Infof("Driver: %v version: %v", driver_name, kVersion);
  // The constructor takes name and version first, unlike this function's own parameters. All four
  // are strings, so a swapped pair would still compile.
  auto d = std::make_shared<Driver>(driver_name, kVersion, node_id, endpoint);
  d->AddVolumeCapabilityAccessModes({csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER});
  // These are the types ControllerGetCapabilities reports, and they match the create, delete and
  // expand calls that ControllerServer passes to a backend.
  d->AddControllerServiceCapabilities({csi::v1::ControllerServiceCapability_RPC_Type_CREATE_DELETE_VOLUME,
                                       csi::v1::ControllerServiceCapability_RPC_Type_EXPAND_VOLUME});
  return d;
}

}  // namespace lunbridge::iscsi
