// The iscsiadm command layer: one function per administrative step of the
// host's open-iscsi tool (interface, sessions, node records, CHAP settings,
// login, logout, record deletion). Each step is one run of "iscsiadm", found
// through the search path and started without a shell. Nothing is kept
// between calls.
//
// iscsiCmd runs through execCommand (standard output and standard error in
// one buffer); its error reads "iscsiadm error: <output without line feeds>
// (<cause>)" and keeps the cause's kind and code, so that callers can test
// the exit status. DiscoveryIscsi's runs go through ExecWithTimeout instead,
// with a 30 s deadline each. No log line carries the arguments of a run
// (they hold CHAP credentials).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/iscsi/tools/secrets.h"
#include "pkg/platform/error.h"
#include "pkg/platform/exec.h"

namespace lunbridge::tools {

using platform::Error;
template <class T>
using Result = platform::Result<T>;

// The runner of every iscsiCmd run and of the disk flush; by default the
// platform runner's combined form. Set before the first request.
extern platform::CommandRunner execCommand;

// The deadline of each DiscoveryIscsi run.
inline constexpr std::chrono::seconds kDiscoveryTimeout{30};

// Runs iscsiadm with `args`; the combined output is returned on failure too.
Result<std::string> iscsiCmd(const std::vector<std::string>& args);

// Logs the output (line feeds written as "\n") and, when set, the error.
void iscsiadmDebug(const std::string& output, const Error& cmdError);

Result<std::string> ShowInterface(const std::string& iface);
Result<std::string> GetSessions();
Error Login(const std::string& tgtIQN, const std::string& portal);

// Logs out of every portal; "No matching sessions found" counts as logged
// out. Returns the first other failure after every portal was tried.
Error Logout(const std::string& tgtIQN, const std::vector<std::string>& portals);

// Deletes every node record of the target; never fails.
Error DeleteDBEntry(const std::string& tgtIQN);

// Makes sure the node record exists and writes the CHAP settings of each
// Secrets whose SecretsType is "chap". Never fails: what went wrong shows up
// in the Login that follows.
Error CreateDBEntry(const std::string& tgtIQN, const std::string& portal, const std::string& iFace,
                    const Secrets& discoverySecrets, const Secrets& sessionSecrets);

// One update run that sets the CHAP method, user name and password (and the
// mutual-CHAP pair when given) for discovery or for the session.
Error createCHAPEntries(const std::vector<std::string>& baseArgs, const Secrets& secrets, bool discovery);

// Probes the node record; creates it (startup manual, replacement timeout
// -1) when the probe ends with exit status 21 or 255.
Error DiscoveryIscsi(const std::string& tgtIQN, const std::string& portal, const std::string& iFace);

// Runs `command` with a deadline of `timeout`, capturing standard output
// only. When the deadline has passed: no output and a Kind::kDeadline error.
Result<std::string> ExecWithTimeout(const std::string& command, const std::vector<std::string>& args,
                                    std::chrono::steady_clock::duration timeout);

}  // namespace lunbridge::tools
