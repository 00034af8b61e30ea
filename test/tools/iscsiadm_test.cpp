#include "pkg/iscsi/tools/iscsiadm.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "test/support/fake_host.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::tools::testing {
namespace {

using namespace ::lunbridge::testing;

using Kind = Error::Kind;

const std::string kIqn = "iqn.2024-01.com.example:vol1";
const std::string kPortal = "127.0.0.1:3260";
const std::string kPortal2 = "127.0.0.2:3260";

// Builds the argument list shared by the node commands and appends the rest. Lists are compared
// element by element, so the order of the arguments matters.
Argv Node(const std::string& portal, std::initializer_list<std::string> more) {
  Argv a = {"-m", "node", "-T", kIqn, "-p", portal};
  a.insert(a.end(), more);
  return a;
}

// CHAP credentials: no log line of the run may carry them.
const std::string kUser = Secret("chap-adm-user-3k");
const std::string kPass = Secret("chap-adm-pass-3k");
const std::string kUserIn = Secret("chap-adm-user-in-3k");
const std::string kPassIn = Secret("chap-adm-pass-in-3k");

// One update command sets method, user name and password together. The scope picks the discovery
// or the session settings, which differ only in that prefix.
Argv ChapRow(const std::string& scope, const std::string& user, const std::string& pass) {
  return Node(kPortal, {"-o", "update", "-n", scope + ".authmethod", "-v", "CHAP", "-n", scope + ".username", "-v",
                        user, "-n", scope + ".password", "-v", pass});
}

class IscsiadmTest : public FakeHost {};

TEST_F(IscsiadmTest, CmdKeepsOutputAndCarriesTheExitStatus) {
  // The program writes one line to stdout and one to stderr, to show that iscsiCmd joins them in
  // its output.
  Program("iscsiadm", {{"-m session", "line one\n", 21, "line two\n"}});
  auto [out, err] = iscsiCmd({"-m", "session"});
  EXPECT_EQ(out, "line one\nline two\n");
  // The error text drops the line breaks, hence "line oneline two", while the returned output
  // keeps them and the log shows them escaped.
  EXPECT_EQ(err.message(), "iscsiadm error: line oneline two (exit status 21)");
  EXPECT_EQ(err.kind(), Kind::kExitStatus);
  EXPECT_EQ(err.code(), 21);
  EXPECT_EQ(LogsWith("] iscsi cmd result:iscsiadm error: line oneline two (exit status 21)").size(), 1u);
  EXPECT_EQ(LogsWith("] Output of iscsiadm command: {output: line one\\nline two\\n}").size(), 1u);
  EXPECT_EQ(LogsWith("] Error message returned from iscsiadm command: iscsiadm error: line oneline two").size(), 1u);
}

TEST_F(IscsiadmTest, CmdSuccessAndMissingProgram) {
  Program("iscsiadm", {{"-m session", "ok\n"}});
  auto [out, err] = iscsiCmd({"-m", "session"});
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(LogsWith("] iscsi cmd result:<nil>").size(), 1u);
  EXPECT_TRUE(LogsWith("Error message returned").empty());

  Dir("/empty-bin");
  // PATH now leads to an empty directory, so the lookup fails before anything is started. This
  // step has to come last, as the scripted iscsiadm is no longer found afterwards.
  setenv("PATH", Real("/empty-bin").c_str(), 1);
  auto [out2, err2] = iscsiCmd({"-m", "session"});
  EXPECT_EQ(err2.kind(), Kind::kNotFound);
  // The output between the colon and the bracket is empty, which leaves two spaces.
  EXPECT_EQ(err2.message(), "iscsiadm error:  (exec: \"iscsiadm\": executable file not found in $PATH)");
}

TEST_F(IscsiadmTest, EveryCommandLineIsExact) {
  const Secrets chap{"chap", kUser, kPass, "", ""};
  // A mutual password without a mutual user name: only password_in may be added, with no empty
  // username_in beside it.
  const Secrets chapPassIn{"chap", kUser, kPass, "", kPassIn};
  const Secrets chapBothIn{"chap", kUser, kPass, kUserIn, kPassIn};
  const Secrets off{};
  // The method is compared with case, so this one must not write CHAP settings, although the value
  // written to iscsiadm is itself CHAP in capitals.
  const Secrets upper{"CHAP", kUser, kPass, "", ""};
  Argv withPassIn = ChapRow("node.session.auth", kUser, kPass);
  withPassIn.insert(withPassIn.end(), {"-n", "node.session.auth.password_in", "-v", kPassIn});
  Argv withBothIn = ChapRow("node.discovery.auth", kUser, kPass);
  withBothIn.insert(withBothIn.end(), {"-n", "node.discovery.auth.username_in", "-v", kUserIn, "-n",
                                       "node.discovery.auth.password_in", "-v", kPassIn});
  // The bare node row is also the probe for an existing record. It succeeds in this test, so the
  // CreateDBEntry cases expect no rows that create one.
  const Argv base = Node(kPortal, {});

  // Every program run succeeds here, so every call does too.
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::vector<Argv> want;
  } cases[] = {
      {"ShowInterface",
       [] { return ShowInterface("default").second; },
       {{"-m", "iface", "-o", "show", "-I", "default"}}},
      {"GetSessions", [] { return GetSessions().second; }, {{"-m", "session"}}},
      {"Login", [] { return Login(kIqn, kPortal); }, {Node(kPortal, {"-l"})}},
      {"DeleteDBEntry", [] { return DeleteDBEntry(kIqn); }, {{"-m", "node", "-T", kIqn, "-o", "delete"}}},
      {"Logout",
       [] {
         return Logout(kIqn, {kPortal, kPortal2});
       },
       {Node(kPortal, {"-u"}), Node(kPortal2, {"-u"})}},
      {"CHAP discovery",
       [&] { return createCHAPEntries(base, chap, true); },
       {ChapRow("node.discovery.auth", kUser, kPass)}},
      {"CHAP session, empty credentials written as given",
       [&] {
         // Empty credentials are passed on as empty arguments and not left out, so the row keeps
         // its full length.
         return createCHAPEntries(base, Secrets{"chap", "", "", "", ""}, false);
       },
       {ChapRow("node.session.auth", "", "")}},
      {"CHAP session, only the mutual password",
       [&] { return createCHAPEntries(base, chapPassIn, false); },
       {withPassIn}},
      {"CHAP discovery, both mutual credentials",
       [&] { return createCHAPEntries(base, chapBothIn, true); },
       {withBothIn}},
      {"CreateDBEntry, both CHAP: discovery before session",
       [&] { return CreateDBEntry(kIqn, kPortal, "default", chap, chap); },
       {base, ChapRow("node.discovery.auth", kUser, kPass), ChapRow("node.session.auth", kUser, kPass)}},
      {"CreateDBEntry, CHAP off", [&] { return CreateDBEntry(kIqn, kPortal, "default", off, off); }, {base}},
      {"CreateDBEntry, \"CHAP\" is not \"chap\"",
       [&] { return CreateDBEntry(kIqn, kPortal, "default", upper, upper); },
       {base}},
  };
  Program("iscsiadm", {});
  for (const auto& c : cases) {
    ClearRuns();
    const Error err = c.call();
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    EXPECT_EQ(RunsOf("iscsiadm"), c.want) << c.name;
  }
  // The expected rows come from the helper, so its own size is checked: 6 arguments for the node
  // prefix, 2 for the update and 3 settings of 4 arguments each make 20.
  EXPECT_EQ(ChapRow("node.session.auth", "u", "p").size(), 20u);
}

TEST_F(IscsiadmTest, DiscoveryCreatesAMissingRecordOnly) {
  const Argv probe = Node(kPortal, {});
  const Argv create = Node(kPortal, {"--interface", "iface0", "--op", "new"});
  const Argv startup = Node(kPortal, {"--op", "update", "-n", "node.startup", "-v", "manual"});
  const Argv timeout = Node(kPortal, {"--op", "update", "-n", "node.session.timeo.replacement_timeout", "-v", "-1"});
  // Probe status 0 means the record is there, and nothing more is run. After 21 or 255 it is
  // created, then set to manual startup and given its timeout. Another status, here 1, is returned
  // at once. In the last case the startup update fails with 7, so the timeout row is not run.
  struct Case {
    int probeStatus;
    int startupStatus;
    std::vector<Argv> want;
    int wantStatus;  // 0: no error
  } cases[] = {
      {0, 0, {probe}, 0}, {21, 0, {probe, create, startup, timeout}, 0}, {255, 0, {probe, create, startup, timeout}, 0},
      {1, 0, {probe}, 1}, {21, 7, {probe, create, startup}, 7},
  };
  for (const auto& c : cases) {
    // The first pattern has no wildcard, so it matches only the bare probe and not the longer rows
    // that begin with the same words.
    Program("iscsiadm", {{"-m node -T " + kIqn + " -p " + kPortal, "", c.probeStatus, "iscsiadm: No records found\n"},
                         {"*node.startup*", "", c.startupStatus}});
    ClearRuns();
    logs_.clear();
    const Error err = DiscoveryIscsi(kIqn, kPortal, "iface0");
    EXPECT_EQ(RunsOf("iscsiadm"), c.want) << "probe " << c.probeStatus;
    if (c.wantStatus == 0) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.kind(), Kind::kExitStatus);
      EXPECT_EQ(err.code(), c.wantStatus);
      // The plain exit status is expected here, without the "iscsiadm error:" text that iscsiCmd
      // puts in front.
      EXPECT_EQ(err.message(), "exit status " + std::to_string(c.wantStatus));
    }
    // This line is logged only for a failure after the probe; a probe that ends with status 1 does
    // not produce it.
    EXPECT_EQ(LogsWith("] iscsiadm new error for " + kPortal).size(), c.startupStatus ? 1u : 0u);
  }
}

TEST_F(IscsiadmTest, CreateDBEntryNeverFailsAndLogsNoCredential) {
  // The probe fails with 1, which ends the discovery step, and each CHAP update fails with 5.
  // CreateDBEntry logs the discovery failure, still tries both updates and returns success.
  Program("iscsiadm", {{"-m node -T " + kIqn + " -p " + kPortal, "", 1}, {"*-o update*", "", 5}});
  const Secrets chap{"chap", Secret("chap-user-x"), Secret("chap-pass-x"), Secret("chap-user-in-x"),
                     Secret("chap-pass-in-x")};
  EXPECT_TRUE(CreateDBEntry(kIqn, kPortal, "default", chap, chap).ok());
  EXPECT_EQ(LogsWith("] discovery iscsi failed for portal: " + kPortal).size(), 1u);
  EXPECT_EQ(RunsOf("iscsiadm").size(), 3u);  // the probe and both CHAP rows
  // Login and logout succeed (only the update rows fail) and log no credential either.
  EXPECT_TRUE(Login(kIqn, kPortal).ok());
  EXPECT_TRUE(Logout(kIqn, {kPortal}).ok());
  // These prefixes also cover the mutual credentials, as chap-user-in-x and chap-pass-in-x begin
  // with them.
  for (const char* secret : {"chap-user", "chap-pass"}) {
    // The streamed message is evaluated only when the check fails, and then the list has a first
    // element to show.
    EXPECT_TRUE(LogsWith(secret).empty()) << LogsWith(secret).front();
  }
}

TEST_F(IscsiadmTest, LogoutCountsMissingSessionsAsDoneAndReturnsTheFirstFailure) {
  // Without portals there is nothing to run, and the logout still counts as finished.
  EXPECT_TRUE(Logout(kIqn, {}).ok());
  EXPECT_TRUE(Runs().empty());
  EXPECT_EQ(LogsWith("] Finished logout tgt " + kIqn).size(), 1u);

  // Status 21 on a logout means there was no session to end, so both portals are handled and the
  // result is success.
  Program("iscsiadm", {{"*-u", "", 21, "iscsiadm: No matching sessions found\n"}});
  logs_.clear();
  EXPECT_TRUE(Logout(kIqn, {kPortal, kPortal2}).ok());
  EXPECT_EQ(RunsOf("iscsiadm").size(), 2u);
  EXPECT_EQ(LogsWith("] Logout " + kIqn + ": " + kPortal2 + ", No matching sessions found").size(), 1u);
  EXPECT_EQ(LogsWith("] Finished logout tgt").size(), 1u);

  Program("iscsiadm", {{"*-p " + kPortal + " -u", "fail one\n", 8}, {"*-p " + kPortal2 + " -u", "fail two\n", 8}});
  ClearRuns();
  logs_.clear();
  const Error err = Logout(kIqn, {kPortal, kPortal2});
  // Both portals fail and both are tried. The caller gets the first error, the second appears only
  // in the log, and the finishing line is missing.
  EXPECT_EQ(err.message(), "iscsiadm error: fail one (exit status 8)");
  EXPECT_EQ(err.code(), 8);
  EXPECT_EQ(RunsOf("iscsiadm"), (std::vector<Argv>{Node(kPortal, {"-u"}), Node(kPortal2, {"-u"})}));
  EXPECT_EQ(LogsWith("failed: iscsiadm error: fail two").size(), 1u);
  EXPECT_TRUE(LogsWith("Finished logout").empty());
}

TEST_F(IscsiadmTest, ExecWithTimeoutCapturesStdoutAndStopsAtTheDeadline) {
  // exec lets sleep take over the shell's process, so stopping that process ends the sleep too. A
  // sleep left as a child could outlive it and hold stdout open.
  Program("prog", {{"fast", "out\n", 3, "err\n"}, {"slow", "", 0, "", "exec sleep 30"}});
  auto [out, err] = ExecWithTimeout("prog", {"fast"}, std::chrono::seconds(30));
  // Only stdout is returned, unlike iscsiCmd, which adds stderr; the output is kept even though
  // the program exits with 3.
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err.message(), "exit status 3");
  EXPECT_EQ(err.code(), 3);

  auto [out2, err2] = ExecWithTimeout("prog", {"slow"}, std::chrono::milliseconds(200));
  EXPECT_EQ(out2, "");
  EXPECT_EQ(err2.kind(), Kind::kDeadline);
  EXPECT_EQ(LogsWith("] Command 'prog' timeout reached.").size(), 1u);
  // "slow" is an argument of the command. The timeout line may name the program but not its
  // arguments, since those can hold credentials.
  EXPECT_TRUE(LogsWith("slow").empty());
}

}  // namespace
}  // namespace lunbridge::tools::testing
