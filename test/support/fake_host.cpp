/*
 * Gives a test a private host: a temporary directory that stands for the root file system and
 * shell scripts that stand for system programs. SetUp points the platform hooks and PATH there,
 * and TearDown puts the saved values back. Tests lay out device and sysfs entries with File, Link,
 * Disk and Map, and describe programs as rules that Program turns into scripts. The scripts append
 * their arguments to a log file, which Runs and RunsOf read back.
 */
#include "test/support/fake_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/platform/log.h"

namespace lunbridge::testing {

namespace fs = std::filesystem;

namespace {

// Inside single quotes the shell leaves everything but the quote itself alone, so a quote closes
// the string, adds an escaped one and opens it again: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

void FakeHost::SetUp() {
  std::string t = (fs::temp_directory_path() / "lb-host-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer.
  ASSERT_NE(mkdtemp(t.data()), nullptr);
  root_ = t;
  bin_ = root_ + "/.bin";
  log_ = root_ + "/.runs";
  fs::create_directories(bin_);
  // Creates the log empty, so it exists even before a program has run.
  std::ofstream(log_).close();

  oldHost_ = platform::Host();
  // osStat and osOpenFile are only saved here; a test may replace them and TearDown restores them.
  oldStat_ = platform::osStat;
  oldOpen_ = platform::osOpenFile;
  platform::Host().root = root_;
  platform::Host().kubelet = root_ + "/var/lib/kubelet";
  // Records the pause instead of waiting. onSleep_ gets the zero-based number of the pause, 0 for
  // the first, so a test can change the host between two tries.
  platform::Host().sleep = [this](std::chrono::seconds d) {
    sleeps_.push_back(d);
    if (onSleep_) onSleep_(sleeps_.size() - 1);
  };
  const char* path = std::getenv("PATH");
  oldPath_ = path ? path : "";
  // The fake programs come first and hide real ones of the same name. The system directories stay
  // because the scripts themselves call tools such as mkdir and ln.
  setenv("PATH", (bin_ + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  observer_ = logging::AddObserver([this](logging::Severity, std::string_view line) { logs_.emplace_back(line); });
}

void FakeHost::TearDown() {
  // The observer captures this, so it has to go before the fixture does.
  logging::RemoveObserver(observer_);
  setenv("PATH", oldPath_.c_str(), 1);
  platform::Host() = oldHost_;
  platform::osStat = oldStat_;
  platform::osOpenFile = oldOpen_;
  std::error_code ec;
  // The error_code form does not throw when something cannot be removed.
  fs::remove_all(root_, ec);
}

void FakeHost::File(const std::string& hostPath, const std::string& content) {
  fs::create_directories(fs::path(Real(hostPath)).parent_path());
  std::ofstream(Real(hostPath), std::ios::binary | std::ios::trunc) << content;
}

void FakeHost::Link(const std::string& hostPath, const std::string& target) {
  fs::create_directories(fs::path(Real(hostPath)).parent_path());
  fs::create_symlink(target, Real(hostPath));
}

void FakeHost::Dir(const std::string& hostPath) { fs::create_directories(Real(hostPath)); }

// Looks at the link itself and does not follow it, so a dangling link counts as existing.
bool FakeHost::Exists(const std::string& hostPath) const { return fs::exists(fs::symlink_status(Real(hostPath))); }

// A missing file reads as an empty string; use Exists to tell the two apart.
std::string FakeHost::Read(const std::string& hostPath) const {
  std::ifstream in(Real(hostPath), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FakeHost::Disk(const std::string& name, const std::string& wwid) {
  File("/dev/" + name);
  File("/sys/block/" + name + "/device/wwid", wwid + "\n");
  File("/sys/block/" + name + "/device/delete");
  File("/sys/block/" + name + "/device/state", "running\n");
}

// Links both ways as sysfs does, slaves from the map and holders from each disk. From
// /sys/block/dm-0/slaves, "../../sdb" leads to /sys/block/sdb. Without mpathName the map gets no
// dm name or uuid.
void FakeHost::Map(const std::string& dm, const std::vector<std::string>& slaves, const std::string& mpathName) {
  File("/dev/" + dm);
  Dir("/sys/block/" + dm + "/slaves");
  for (const auto& s : slaves) {
    Link("/sys/block/" + dm + "/slaves/" + s, "../../" + s);
    Link("/sys/block/" + s + "/holders/" + dm, "../../" + dm);
  }
  if (!mpathName.empty()) {
    File("/sys/block/" + dm + "/dm/name", mpathName + "\n");
    File("/sys/block/" + dm + "/dm/uuid", "mpath-" + mpathName + "\n");
  }
}

void FakeHost::SessionSysfs(int id, int lun, const std::string& disk) {
  // The host number differs from the session id, so code that mixes them up finds nothing. Session
  // 1 with LUN 3 gives session1/device/target2:0:0/2:0:0:3/block.
  const std::string host = std::to_string(id + 1);
  Dir("/sys/class/iscsi_session/session" + std::to_string(id) + "/device/target" + host + ":0:0/" + host + ":0:0:" +
      std::to_string(lun) + "/block/" + disk);
}

// Returns a shell command for a rule's action, so the link appears when the fake program runs and
// not while the test is set up. An existing link is replaced.
std::string FakeHost::LinkCmd(const std::string& hostPath, const std::string& target) const {
  return "mkdir -p " + ShellQuote(fs::path(Real(hostPath)).parent_path().string()) + " && ln -sf " +
         ShellQuote(target) + " " + ShellQuote(Real(hostPath));
}

// Writes a script that logs its call and then picks a rule by its arguments joined with spaces.
// The shell takes the first pattern that matches, so narrow rules must precede broad ones; without
// a match it exits with `other` and prints nothing.
void FakeHost::Program(const std::string& name, const std::vector<Rule>& rules, int other) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "{ printf '%s' " << ShellQuote(name) << "; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; } >> "
    << ShellQuote(log_) << "\n"
    << "case \"$*\" in\n";
  for (const auto& r : rules) {
    // Literal text, with '*' left unquoted so that it matches anything.
    std::string pattern;
    size_t pos = 0;
    // For "-p * *" this builds '-p '*' '*'': the quoted pieces match literally, and each bare star
    // matches any text, even none.
    for (size_t star; (star = r.args.find('*', pos)) != std::string::npos; pos = star + 1) {
      pattern += ShellQuote(r.args.substr(pos, star - pos)) + "*";
    }
    pattern += ShellQuote(r.args.substr(pos));
    s << "  " << pattern << ")\n";
    // The action runs before the output, so its effect is in place by the time the caller reads
    // the reply.
    if (!r.action.empty()) s << "    " << r.action << "\n";
    if (!r.out.empty()) s << "    printf '%s' " << ShellQuote(r.out) << "\n";
    if (!r.err.empty()) s << "    printf '%s' " << ShellQuote(r.err) << " >&2\n";
    s << "    exit " << r.status << ";;\n";
  }
  s << "esac\nexit " << other << "\n";
  const std::string file = bin_ + "/" + name;
  // Truncates, so calling Program again for a name replaces its rules.
  std::ofstream(file, std::ios::trunc) << s.str();
  chmod(file.c_str(), 0755);
}

void FakeHost::FakeIscsiadm(const std::string& iqn, const std::string& transport, const std::string& sessions,
                            std::vector<Rule> rules) {
  // Defaults go after the test's own rules, which therefore win where both match.
  rules.push_back({"-m iface -o show -I default", IfaceRecord(transport)});
  if (sessions.empty())
    rules.push_back({"-m session", "", 21, "iscsiadm: No active sessions.\n"});
  else
    rules.push_back({"-m session", sessions});
  // The space before the last star demands something after the portal, such as "-l". A call that
  // ends with the portal falls through to the next rule and exits 21; in the other order that rule
  // would catch both.
  rules.push_back({"-m node -T " + iqn + " -p * *"});  // every node command but the probe
  rules.push_back({"-m node -T " + iqn + " -p *", "", 21, "iscsiadm: No records found\n"});
  Program("iscsiadm", rules);
}

// Only builds the rule; it takes effect once passed to FakeIscsiadm or Program. For a link in
// /dev/disk/by-path, "../../sdb" leads to /dev/sdb.
Rule FakeHost::LoginMakes(const std::string& iqn, const std::string& portal, const std::string& byPath,
                          const std::string& disk) const {
  return {"-m node -T " + iqn + " -p " + portal + " -l", "Login to [...] successful.\n", 0, "",
          LinkCmd(byPath, "../../" + disk)};
}

// Undoes the script's log format: one line per call, fields split at tabs, the program name first.
// Empty arguments are kept. Arguments must hold no tab or newline to come back whole.
std::vector<Argv> FakeHost::Runs() const {
  std::vector<Argv> runs;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    Argv argv;
    size_t pos = 0;
    for (size_t tab; (tab = line.find('\t', pos)) != std::string::npos; pos = tab + 1) {
      argv.push_back(line.substr(pos, tab - pos));
    }
    argv.push_back(line.substr(pos));
    runs.push_back(std::move(argv));
  }
  return runs;
}

// Empties the log only; the scripts stay and go on appending to it.
void FakeHost::ClearRuns() { std::ofstream(log_, std::ios::trunc).close(); }

std::vector<Argv> FakeHost::RunsOf(const std::string& name) const {
  std::vector<Argv> out;
  for (auto& r : Runs()) {
    // Drops the program name, so callers compare arguments alone. front() is valid because Runs
    // puts at least one field in each entry.
    if (r.front() == name) out.emplace_back(r.begin() + 1, r.end());
  }
  return out;
}

std::vector<std::string> FakeHost::LogsWith(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& l : logs_) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Ends in a newline, so several lines can be joined into the sessions text for FakeIscsiadm.
std::string SessionLine(const std::string& portal, const std::string& iqn, int id) {
  return "tcp: [" + std::to_string(id) + "] " + portal + ",1 " + iqn + " (non-flash)\n";
}

std::string IfaceRecord(const std::string& transport) {
  std::string r = "# BEGIN RECORD 2.1.8\niface.iscsi_ifacename = default\niface.net_ifacename = <empty>\n";
  r += "iface.transport_name = " + transport + "\n";
  return r + "iface.initiatorname = <empty>\n# END RECORD\n";
}

}  // namespace lunbridge::testing
