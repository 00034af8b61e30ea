/*
 * Hands the caller sole ownership of a fresh, stateless plugin object.
 */
#include "pkg/iscsi/vesk/vesk.h"

namespace lunbridge::vesk {

std::unique_ptr<iface::StoragePlugin> CreateVeskPlugin() { return std::make_unique<VeskPlugin>(); }

}  // namespace lunbridge::vesk
