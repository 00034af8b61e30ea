// The backend registry StoragePluginList: backend key ("zarn", "vesk") to the
// constructor of a fresh backend. Filled once at start-up by
// InitStoragePlugins, read-only afterwards; keys are compared exactly.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/iscsi/iface/storage_plugin.h"

namespace lunbridge::plugin {

using NewPlugin = std::function<std::unique_ptr<iface::StoragePlugin>()>;

// The registry. Only InitStoragePlugins and the registrations write it.
std::map<std::string, NewPlugin>& StoragePluginList();

// Creates the registry and lets each backend register itself. Called first
// thing at program start.
void InitStoragePlugins();

// The constructor registered under exactly `key`, or null.
const NewPlugin* Lookup(const std::string& key);

}  // namespace lunbridge::plugin
