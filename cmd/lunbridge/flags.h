// A command with long flags, in the style operators know from Kubernetes
// components:
//
//   --name=value, --name value, bare --name for a boolean (true), and
//   -x / -xVALUE / -x=VALUE / -x VALUE for a flag with a one-letter
//   shorthand; "--" ends the flags; other arguments are positional and
//   ignored. A flag given with an empty value counts as given.
//
// Execute parses the arguments and then either prints the help (exit 0),
// reports a command-line error (exit 1) or runs the action. The error texts
// are fixed because scripts and operators match on them:
//
//   unknown flag: --foo
//   unknown shorthand flag: 'x' in -xyz
//   flag needs an argument: --nodeid
//   flag needs an argument: 'v' in -v
//   invalid argument "abc" for "-v, --v" flag: <the setter's text>
//   required flag(s) "drivername", "endpoint", "nodeid" not set
//
// We keep this small parser instead of CLI11: CLI11's own texts, its
// one-at-a-time required-option errors and its handling of bare booleans
// and "-v5" would each need an override, which costs more than the parser.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"

namespace lunbridge::cmd {

struct Flag {
  std::string name{};
  char shorthand = 0;  // 0: none
  std::string usage{};
  std::string type_name{};     // shown after the name in the help ("string"); empty for booleans
  std::string default_text{};  // shown as "(default ...)" unless empty, "0" or "false"
  bool is_bool = false;
  bool required = false;
  // Takes the flag's text; an error is reported as an invalid argument.
  std::function<platform::Error(std::string_view)> set{};
};

class Command {
 public:
  Command(std::string use, std::string short_description);

  // Flags are listed in the help in name order, whatever the order of adding.
  void AddFlag(Flag flag);
  void AddStringFlag(std::string name, std::string usage, std::string* target, bool required);

  // Parses `args` (without the program name). On success runs `action` and
  // returns 0. Help goes to `out` (0); an error goes to `err` as
  // "Error: <text>", the usage, then the text once more without a line
  // end (1).
  int Execute(const std::vector<std::string>& args, const std::function<void()>& action, std::ostream& out,
              std::ostream& err);

  std::string Usage() const;
  std::string Help() const;

 private:
  enum class Outcome { kRun, kHelp, kError };
  Outcome Parse(const std::vector<std::string>& args, std::string& error);
  Flag* Find(std::string_view name);
  Flag* FindShort(char c);
  platform::Error Set(Flag& f, std::string_view text, const std::string& shown_name);
  // Parses one "-abc" group; `i` indexes the next argument.
  Outcome ParseShorts(std::string_view shorts, const std::vector<std::string>& args, size_t& i, std::string& error);

  std::string use_;
  std::string short_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;  // names of the flags seen on this command line
  bool help_ = false;
};

}  // namespace lunbridge::cmd
