#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/plugin/init.h"

namespace lunbridge::plugin {

void RegisterZarn() { Register("zarn", zarn::CreateZarnPlugin); }

}  // namespace lunbridge::plugin
