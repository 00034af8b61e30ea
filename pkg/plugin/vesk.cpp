#include "pkg/iscsi/vesk/vesk.h"
#include "pkg/plugin/init.h"

namespace lunbridge::plugin {

void RegisterVesk() { Register("vesk", vesk::CreateVeskPlugin); }

}  // namespace lunbridge::plugin
