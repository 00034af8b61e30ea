// The command line of lunbridge: the command "quorvel.kt.provisioner" with
// the three required flags --nodeid, --endpoint and --drivername, and every
// logger setting as a flag (a logger flag overrides the configuration file,
// which is applied before the command line is parsed).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace lunbridge::cmd {

// The command-line values; empty until the command line is parsed.
extern std::string nodeID;
extern std::string endpoint;
extern std::string driverName;

// Parses `args` (without the program name) into the values above and the
// logger's settings, then runs `action`. Returns the exit status: 0 after
// help or a finished action, 1 after a command-line error.
int Execute(const std::vector<std::string>& args, const std::function<void()>& action, std::ostream& out,
            std::ostream& err);

}  // namespace lunbridge::cmd
