// The backend registry StoragePluginList: backend key ("zarn", "vesk") to the
// constructor of a fresh backend. Filled once at start-up by
// InitStoragePlugins, read-only afterwards; keys are compared exactly,
// letter case included.
//
// How a backend registers: its file in this folder (zarn.cpp, vesk.cpp)
// defines a registration routine, e.g. `void RegisterZarn()`, that calls
// Register("zarn", CreateZarnPlugin); the routine is declared below and
// listed in kRegistrations in init.cpp, in the order the backends are added.
#pragma once

#include <google/protobuf/map.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pkg/iscsi/iface/storage_plugin.h"

namespace lunbridge::plugin {

using NewPlugin = std::function<std::unique_ptr<iface::StoragePlugin>()>;

// The registry. Only InitStoragePlugins and the registrations write it.
std::map<std::string, NewPlugin>& StoragePluginList();

// Empties the registry and runs every backend's registration. Called first
// thing at program start, before any other thread exists.
void InitStoragePlugins();

// Adds (or replaces) the constructor under `key`. For registrations, and for
// tests that register a fake backend before serving starts.
void Register(const std::string& key, NewPlugin ctor);

// The constructor registered under exactly `key`, or null.
const NewPlugin* Lookup(const std::string& key);

using SecretsMap = google::protobuf::Map<std::string, std::string>;

// A fresh backend for the request's "driver" secret, or null with the
// Internal status to answer when none is registered under that exact key.
// The services that pick a backend (the Controller's volume calls and
// NodePublishVolume) all choose it here.
std::pair<std::unique_ptr<iface::StoragePlugin>, grpc::Status> NewBackendFor(const SecretsMap& secrets);

// The backends' registration routines (one file each in this folder).
void RegisterZarn();
void RegisterVesk();

}  // namespace lunbridge::plugin
