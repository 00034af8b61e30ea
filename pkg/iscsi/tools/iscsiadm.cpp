/*
 * Turns each administrative step into an argument list for iscsiadm, runs it and reports the
 * outcome as an Error or as the tool's text. NodeArgs and With build the lists. Most steps then
 * pass through iscsiCmd, which calls the replaceable execCommand, logs the result and puts the
 * tool's output into the error text; DiscoveryIscsi goes through ExecWithTimeout and so bypasses
 * execCommand. For a new portal CreateDBEntry has to run before Login, because both the CHAP
 * updates and the login work on the node record it creates.
 */
#include "pkg/iscsi/tools/iscsiadm.h"

#include <algorithm>

#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::tools {

using platform::ReplaceAll;
using platform::Sprintf;

// Program and arguments stay separate all the way to the runner, so values such as passwords need
// no quoting.
platform::CommandRunner execCommand = [](const std::string& program, const std::vector<std::string>& args) {
  return platform::CombinedOutput(program, args);
};

namespace {

// DeleteDBEntry spells out its own list because it must leave out "-p" to reach the records of
// every portal.
std::vector<std::string> NodeArgs(const std::string& tgtIQN, const std::string& portal) {
  return {"-m", "node", "-T", tgtIQN, "-p", portal};
}

// The base is taken by value, so the caller's list stays unchanged; DiscoveryIscsi extends the
// same base several times.
std::vector<std::string> With(std::vector<std::string> base, std::initializer_list<const char*> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The comparison is case-sensitive: "CHAP" and an empty type both give false, and no credentials
// are written.
bool IsChap(const Secrets& s) { return s.SecretsType == "chap"; }

}  // namespace

Result<std::string> iscsiCmd(const std::vector<std::string>& args) {
  logging::Infof("start iscsi cmd...");
  auto [output, cause] = execCommand("iscsiadm", args);
  Error err;
  if (cause) {
    // Logout searches this message for the tool's own words, so the output has to stay in it. Line
    // feeds are dropped without a space: "a\nb" becomes "ab".
    err = cause.WithMessage(Sprintf("iscsiadm error: %s (%s)", ReplaceAll(output, "\n", ""), cause.message()));
  }
  logging::Infof("iscsi cmd result:%v", err);
  iscsiadmDebug(output, err);
  return {output, err};
}

void iscsiadmDebug(const std::string& output, const Error& cmdError) {
  // Escaping keeps a listing of several sessions in one log entry.
  logging::Infof("Output of iscsiadm command: {output: %s}", ReplaceAll(output, "\n", "\\n"));
  if (cmdError) logging::Errorf("Error message returned from iscsiadm command: %s", cmdError.message());
}

Result<std::string> ShowInterface(const std::string& iface) {
  logging::Infof("Begin ShowInterface...");
  return iscsiCmd({"-m", "iface", "-o", "show", "-I", iface});
}

Result<std::string> GetSessions() {
  logging::Infof("Begin GetSessions...");
  return iscsiCmd({"-m", "session"});
}

Error Login(const std::string& tgtIQN, const std::string& portal) {
  // The output can be dropped because a failure already carries it in the message. No exit status
  // is excused here, unlike in Logout.
  return iscsiCmd(With(NodeArgs(tgtIQN, portal), {"-l"})).second;
}

Error Logout(const std::string& tgtIQN, const std::vector<std::string>& portals) {
  logging::Infof("Begin Logout...");
  Error first;
  // One portal's failure must not keep the others logged in. With portals A, B and C, where A has
  // no session and B and C fail, A is skipped, both failures are logged and B's error is returned.
  // An empty list runs nothing and succeeds.
  for (const auto& portal : portals) {
    logging::Infof("attempting logout for portal: %s", portal);
    const Error err = iscsiCmd(With(NodeArgs(tgtIQN, portal), {"-u"})).second;
    if (!err) continue;
    if (err.message().find("No matching sessions found") != std::string::npos) {
      logging::Infof("Logout %s: %s, No matching sessions found", tgtIQN, portal);
      continue;
    }
    logging::Errorf("Logout %s: %s failed: %s", tgtIQN, portal, err.message());
    if (first.ok()) first = err;
  }
  if (first) return first;
  logging::Infof("Finished logout tgt %s", tgtIQN);
  return Error();
}

// Logout has to come first: iscsiadm refuses to delete a record that a session is still using, and
// that refusal would only show in the log.
Error DeleteDBEntry(const std::string& tgtIQN) {
  logging::Infof("Begin DeleteDBEntry...");
  // A target without records is as good as deleted; iscsiCmd logged the rest.
  platform::IgnoreError(iscsiCmd({"-m", "node", "-T", tgtIQN, "-o", "delete"}));
  return Error();
}

Error CreateDBEntry(const std::string& tgtIQN, const std::string& portal, const std::string& iFace,
                    const Secrets& discoverySecrets, const Secrets& sessionSecrets) {
  logging::Infof("Begin CreateDBEntry...");
  // A failure here does not stop the CHAP steps, but the order matters, since an update needs an
  // existing record.
  if (DiscoveryIscsi(tgtIQN, portal, iFace)) logging::Errorf("discovery iscsi failed for portal: %v", portal);
  const auto base = NodeArgs(tgtIQN, portal);
  if (IsChap(discoverySecrets)) {
    logging::Infof("Setting CHAP Discovery...");
    platform::IgnoreError(createCHAPEntries(base, discoverySecrets, true));  // logged by iscsiCmd
  }
  if (IsChap(sessionSecrets)) {
    logging::Infof("Setting CHAP Session...");
    platform::IgnoreError(createCHAPEntries(base, sessionSecrets, false));  // logged by iscsiCmd
  }
  return Error();
}

Error createCHAPEntries(const std::vector<std::string>& baseArgs, const Secrets& secrets, bool discovery) {
  logging::Infof("Begin createCHAPEntries (discovery=%t)...", discovery);
  const std::string scope = discovery ? "node.discovery.auth." : "node.session.auth.";
  std::vector<std::string> args = baseArgs;
  args.insert(args.end(), {"-o", "update",                                    //
                           "-n", scope + "authmethod", "-v", "CHAP",          //
                           "-n", scope + "username", "-v", secrets.UserName,  //
                           "-n", scope + "password", "-v", secrets.Password});
  // Each mutual field is tested by itself, and an empty one adds no "-n"/"-v" pair, so the
  // record's current setting is not overwritten with nothing. UserName and Password are written
  // even when empty.
  if (!secrets.UserNameIn.empty()) args.insert(args.end(), {"-n", scope + "username_in", "-v", secrets.UserNameIn});
  if (!secrets.PasswordIn.empty()) args.insert(args.end(), {"-n", scope + "password_in", "-v", secrets.PasswordIn});
  return iscsiCmd(args).second;
}

Error DiscoveryIscsi(const std::string& tgtIQN, const std::string& portal, const std::string& iFace) {
  const auto base = NodeArgs(tgtIQN, portal);
  // Without an operation the command only displays the record, so the probe changes nothing.
  const Error probe = ExecWithTimeout("iscsiadm", base, kDiscoveryTimeout).second;
  if (probe.ok()) return Error();  // the record exists and is left as it is
  // The kind is tested along with the code, because only an exit status may lead to creation. A
  // probe that ran into its deadline has Kind::kDeadline and is returned as it is.
  const bool missing = probe.kind() == Error::Kind::kExitStatus && (probe.code() == 21 || probe.code() == 255);
  if (!missing) return probe;

  std::vector<std::string> create = base;
  create.insert(create.end(), {"--interface", iFace, "--op", "new"});
  // The "new" row must stay first, as the updates need its record. Manual startup keeps the host
  // from logging in to the target by itself at boot.
  const std::vector<std::vector<std::string>> rows = {
      create,
      With(base, {"--op", "update", "-n", "node.startup", "-v", "manual"}),
      With(base, {"--op", "update", "-n", "node.session.timeo.replacement_timeout", "-v", "-1"}),
  };
  for (const auto& row : rows) {
    if (const Error err = ExecWithTimeout("iscsiadm", row, kDiscoveryTimeout).second) {
      logging::Warningf("iscsiadm new error for %s\n", portal);
      return err;
    }
  }
  return Error();
}

Result<std::string> ExecWithTimeout(const std::string& command, const std::vector<std::string>& args,
                                    std::chrono::steady_clock::duration timeout) {
  platform::RunOptions options;
  options.deadline = std::chrono::steady_clock::now() + timeout;
  auto [output, err] = platform::Output(command, args, options);
  // The clock decides, not the command's own error: with a timeout of 30 s, a run that returns at
  // 30 s or later counts as timed out even if it succeeded, and its output is discarded.
  if (std::chrono::steady_clock::now() >= *options.deadline) {
    logging::Infof("Command '%s' timeout reached.\n", command);
    return {"", Error("context deadline exceeded", Error::Kind::kDeadline)};
  }
  return {output, err};
}

}  // namespace lunbridge::tools
