#include "pkg/plugin/init.h"

namespace lunbridge::plugin {
namespace {

// Each backend's registration routine, run in this order by
// InitStoragePlugins.
using Registration = void (*)();
constexpr Registration kRegistrations[] = {RegisterZarn};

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

}  // namespace lunbridge::plugin
