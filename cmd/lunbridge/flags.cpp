/*
 * Parses a command line against a table of flags and carries out the outcome. Parse walks the
 * arguments, finds each flag by name or shorthand, and passes its text through Set to the flag's
 * own setter, so values land in their targets while parsing is still under way. Set also records
 * the names given, which Parse compares with the required flags at the end. Execute then prints
 * help, reports the error or runs the action. Flags must be added before Execute.
 */
#include "cmd/lunbridge/flags.h"

#include <algorithm>
#include <sstream>

#include "pkg/platform/format.h"
#include "pkg/platform/strings.h"

namespace lunbridge::cmd {
namespace {

// Sets `out` only when `t` is a boolean.
platform::Error ParseBool(std::string_view t, bool& out) {
  auto [v, err] = platform::ParseBool(t);
  if (!err) out = v;
  return err;
}

std::string ShownName(const Flag& f) {
  if (f.shorthand) return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

}  // namespace

Command::Command(std::string use, std::string short_description)
    : use_(std::move(use)), short_(std::move(short_description)) {
  // The setter captures this, so the Command has to stay where it was constructed: a copy's or
  // moved object's help flag would still write to the first object's help_.
  AddFlag(Flag{.name = "help",
               .shorthand = 'h',
               .usage = "help for " + use_,
               .is_bool = true,
               .set = [this](std::string_view t) { return ParseBool(t, help_); }});
}

void Command::AddFlag(Flag flag) {
  flags_.push_back(std::move(flag));
  // Sorting moves the elements, so pointers from Find or FindShort do not survive another AddFlag.
  // Stability keeps flags of equal name in adding order, and Find returns the one added first.
  std::stable_sort(flags_.begin(), flags_.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

void Command::AddStringFlag(std::string name, std::string usage, std::string* target, bool required) {
  AddFlag(Flag{.name = std::move(name),
               .usage = std::move(usage),
               .type_name = "string",
               .required = required,
               .set = [target](std::string_view t) {
                 *target = std::string(t);
                 return platform::Error();
               }});
}

Flag* Command::Find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

Flag* Command::FindShort(char c) {
  for (auto& f : flags_)
    if (f.shorthand == c) return &f;
  return nullptr;
}

platform::Error Command::Set(Flag& f, std::string_view text, const std::string& shown_name) {
  if (auto err = f.set(text)) {
    return platform::Error("invalid argument " + platform::Quote(text) + " for " + platform::Quote(shown_name) +
                           " flag: " + err.message());
  }
  // Only an accepted value counts as given. Setters act at once, so flags ahead of a bad one on
  // the command line keep their effect even though Parse fails.
  given_.push_back(f.name);
  return {};
}

Command::Outcome Command::ParseShorts(std::string_view shorts, const std::vector<std::string>& args, size_t& i,
                                      std::string& error) {
  while (!shorts.empty()) {
    const char c = shorts.front();
    Flag* f = FindShort(c);
    if (!f) {
      error = std::string("unknown shorthand flag: '") + c + "' in -" + std::string(shorts);
      return Outcome::kError;
    }
    std::string_view rest = shorts.substr(1);
    std::string value;
    if (rest.size() > 1 && rest.front() == '=') {  // -v=5
      value = std::string(rest.substr(1));
      rest = {};
    } else if (f->is_bool) {  // -h
      // A boolean takes no text from the group, so rest stays for the next round: "-hv5" sets h to
      // "true", then v to "5". The other forms use up the whole group.
      value = "true";
    } else if (!rest.empty()) {  // -v5
      value = std::string(rest);
      rest = {};
    } else if (i < args.size()) {  // -v 5
      // The index is the caller's, so advancing it here keeps Parse from reading the value again
      // as an argument.
      value = args[i++];
    } else {
      error = std::string("flag needs an argument: '") + c + "' in -" + std::string(shorts);
      return Outcome::kError;
    }
    if (auto err = Set(*f, value, ShownName(*f))) {
      error = err.message();
      return Outcome::kError;
    }
    shorts = rest;
  }
  return Outcome::kRun;
}

Command::Outcome Command::Parse(const std::vector<std::string>& args, std::string& error) {
  given_.clear();
  help_ = false;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i++];
    if (arg.size() < 2 || arg[0] != '-') continue;  // positional, "-" included
    if (arg == "--") break;                          // the rest is positional
    if (arg[1] != '-') {
      if (ParseShorts(std::string_view(arg).substr(1), args, i, error) == Outcome::kError) return Outcome::kError;
      continue;
    }
    const std::string_view body = std::string_view(arg).substr(2);
    const size_t eq = body.find('=');
    // Without '=' eq is npos and the name is the whole body. The first '=' splits, so
    // "--nodeid=a=b" gives "a=b", while "--=x" and "---x" are refused below.
    const std::string_view name = body.substr(0, eq);
    if (name.empty() || name.front() == '-') {
      error = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    Flag* f = Find(name);
    if (!f) {
      error = "unknown flag: --" + std::string(name);
      return Outcome::kError;
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (f->is_bool) {
      value = "true";
    } else if (i < args.size()) {
      // The next argument is taken whatever it looks like: "--nodeid --endpoint x" sets nodeid to
      // "--endpoint" and leaves x positional.
      value = args[i++];
    } else {
      error = "flag needs an argument: " + arg;
      return Outcome::kError;
    }
    if (auto err = Set(*f, value, ShownName(*f))) {
      error = err.message();
      return Outcome::kError;
    }
  }
  // Help is decided before the required flags are checked, so "--help" works alone; a bad argument
  // anywhere before "--" still wins, because it has already returned.
  if (help_) return Outcome::kHelp;

  std::vector<std::string> missing;  // flags_ is in name order, so this is too
  for (const auto& f : flags_)
    if (f.required && std::find(given_.begin(), given_.end(), f.name) == given_.end()) missing.push_back(f.name);
  if (!missing.empty()) {
    error = "required flag(s) \"";
    for (size_t k = 0; k < missing.size(); ++k) error += (k ? "\", \"" : "") + missing[k];
    error += "\" not set";
    return Outcome::kError;
  }
  return Outcome::kRun;
}

int Command::Execute(const std::vector<std::string>& args, const std::function<void()>& action, std::ostream& out,
                     std::ostream& err) {
  std::string error;
  switch (Parse(args, error)) {
    case Outcome::kHelp:
      out << Help();
      out.flush();
      return 0;
    case Outcome::kError:
      err << "Error: " << error << "\n" << Usage() << "\n" << error;
      err.flush();
      return 1;
    case Outcome::kRun:
      break;
  }
  action();
  return 0;
}

std::string Command::Usage() const {
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const auto& f : flags_) {
    // Six spaces stand in for "  -x, ", so the long names line up with or without a shorthand.
    std::string left = f.shorthand ? std::string("  -") + f.shorthand + ", --" + f.name : "      --" + f.name;
    if (!f.type_name.empty()) left += " " + f.type_name;
    std::string right = f.usage;
    if (!f.default_text.empty() && f.default_text != "0" && f.default_text != "false")
      right += " (default " + f.default_text + ")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::ostringstream s;
  s << "Usage:\n  " << use_ << " [flags]\n\nFlags:\n";
  // width is the longest left part, so the subtraction cannot wrap below zero. With width 20, a
  // left part of 12 gets 11 spaces and the longest gets 3.
  for (const auto& [left, right] : rows) s << left << std::string(width - left.size() + 3, ' ') << right << "\n";
  return s.str();
}

std::string Command::Help() const { return short_ + "\n\n" + Usage(); }

}  // namespace lunbridge::cmd
