/*
 * Binds the command line to process-wide state: each Execute call builds a new Command whose
 * setters write the three strings below and the logger's settings during parsing, so the action,
 * which takes no arguments, finds them filled when it runs.
 */
#include "cmd/lunbridge/command.h"

#include "cmd/lunbridge/flags.h"
#include "pkg/platform/log.h"

namespace lunbridge::cmd {

std::string nodeID;
std::string endpoint;
std::string driverName;

int Execute(const std::vector<std::string>& args, const std::function<void()>& action, std::ostream& out,
            std::ostream& err) {
  Command command("quorvel.kt.provisioner", "CSI based ISCSI driver");
  for (const auto& s : logging::Settings()) {
    // The setter keeps its own copy of the name because it runs during parsing, after this loop's
    // s is gone.
    command.AddFlag(Flag{.name = s.name,
                         // A one-letter logger flag also has its shorthand, so -v=5 works as usual.
                         .shorthand = s.name.size() == 1 ? s.name[0] : '\0',
                         .usage = s.help,
                         .type_name = s.is_bool ? "" : "value",
                         .default_text = s.default_text,
                         .is_bool = s.is_bool,
                         .set = [name = s.name](std::string_view text) { return logging::SetFlag(name, text); }});
  }
  command.AddStringFlag("nodeid", "node id", &nodeID, true);
  command.AddStringFlag("endpoint", "CSI endpoint", &endpoint, true);
  command.AddStringFlag("drivername", "CSI drivername", &driverName, true);
  return command.Execute(args, action, out, err);
}

}  // namespace lunbridge::cmd
