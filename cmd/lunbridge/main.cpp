// lunbridge: the CSI driver program. Start-up order matters: the backend
// registry exists before anything else runs, and the configuration file is
// applied to the logger before the command line, so that logger flags on
// the command line override the file.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/lunbridge/command.h"
#include "cmd/lunbridge/config.h"
#include "pkg/iscsi/driver.h"
#include "pkg/platform/log.h"
#include "pkg/plugin/init.h"

namespace {

void handle() {
  using lunbridge::cmd::driverName, lunbridge::cmd::endpoint, lunbridge::cmd::nodeID;
  lunbridge::iscsi::NewDriver(nodeID, endpoint, driverName)->Run();
}

}  // namespace

int main(int argc, char** argv) {
  // Each CSI call runs on a thread of its own, and glibc gives busy threads
  // arenas of their own (up to eight per core): four arenas bound how far a
  // burst of calls spreads the heap. What a burst freed is given back once
  // the process goes idle (pkg/platform/idle_trim.h).
  mallopt(M_ARENA_MAX, 4);

  namespace lb = lunbridge;
  lb::plugin::InitStoragePlugins();
  lb::logging::SetSetting("logtostderr", "true");
  lb::cmd::LoadConf(lb::cmd::GetConf());

  const std::vector<std::string> args(argv + 1, argv + argc);
  return lb::cmd::Execute(args, handle, std::cout, std::cerr);
}
