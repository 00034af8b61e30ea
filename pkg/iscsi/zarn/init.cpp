/*
 * Hands the caller sole ownership of a new plugin through its interface type.
 */
#include "pkg/iscsi/zarn/zarn.h"

namespace lunbridge::zarn {

std::unique_ptr<iface::StoragePlugin> CreateZarnPlugin() { return std::make_unique<ZarnPlugin>(); }

}  // namespace lunbridge::zarn
