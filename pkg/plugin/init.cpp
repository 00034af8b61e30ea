#include "pkg/plugin/init.h"

#include "pkg/platform/format.h"

namespace lunbridge::plugin {
namespace {

// Each backend's registration routine, run in this order by
// InitStoragePlugins.
using Registration = void (*)();
constexpr Registration kRegistrations[] = {RegisterZarn, RegisterVesk};

}  // namespace

std::map<std::string, NewPlugin>& StoragePluginList() {
  static std::map<std::string, NewPlugin> list;
  return list;
}

void InitStoragePlugins() {
  StoragePluginList().clear();
  for (Registration r : kRegistrations) {
    if (r != nullptr) r();
  }
}

void Register(const std::string& key, NewPlugin ctor) { StoragePluginList()[key] = std::move(ctor); }

const NewPlugin* Lookup(const std::string& key) {
  const auto& list = StoragePluginList();
  auto it = list.find(key);
  return it == list.end() || !it->second ? nullptr : &it->second;
}

std::pair<std::unique_ptr<iface::StoragePlugin>, grpc::Status> NewBackendFor(const SecretsMap& secrets) {
  auto it = secrets.find("driver");
  if (it == secrets.end()) {
    return {nullptr, grpc::Status(grpc::StatusCode::INTERNAL, "secret \"driver\" is missing")};
  }
  const NewPlugin* ctor = Lookup(it->second);
  if (ctor == nullptr) {
    return {nullptr,
            grpc::Status(grpc::StatusCode::INTERNAL, platform::Sprintf("no storage backend named %q", it->second))};
  }
  auto backend = (*ctor)();
  if (!backend) {
    return {nullptr, grpc::Status(grpc::StatusCode::INTERNAL,
                                  platform::Sprintf("storage backend %q could not be created", it->second))};
  }
  return {std::move(backend), grpc::Status::OK};
}

}  // namespace lunbridge::plugin
