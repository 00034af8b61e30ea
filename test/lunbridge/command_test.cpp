/*
 * Runs Execute on argument lists and checks the exit status, both output streams, whether the
 * action ran and what the flags left behind. Execute writes its results into the variables nodeID,
 * endpoint and driverName and into the logger's settings, which outlive a single call, so the
 * fixture resets both before a test starts. Exec gathers one call's results in an Outcome, and
 * With supplies the three required flags so that a case can concentrate on the argument it adds.
 */
#include "cmd/lunbridge/command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pkg/platform/log.h"

namespace lunbridge::cmd {
namespace {

struct Outcome {
  // Starts at a value no test expects, so a status that was not filled in cannot pass for 0 or 1.
  int status = -1;
  bool ran = false;
  std::string out, err;
};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    // A visible marker rather than an empty string: tests that expect "" after parsing can then
    // tell a flag that was set to empty from one that was not touched.
    nodeID = endpoint = driverName = "unset";
  }
  void TearDown() override { logging::ResetForTest(); }

  static Outcome Exec(const std::vector<std::string>& args) {
    Outcome r;
    std::ostringstream out, err;
    // The action only records that it was reached, which lets a test tell a normal run from help
    // or an error.
    r.status = Execute(args, [&] { r.ran = true; }, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
};

const std::vector<std::string> kAll = {"--nodeid=n1", "--endpoint=unix:///csi/csi.sock", "--drivername=d1"};

// Extra arguments go after the required ones, so whatever "--" or a bad flag does to the rest of
// the line, the three required values have been read already.
std::vector<std::string> With(std::vector<std::string> extra) {
  std::vector<std::string> a = kAll;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST_F(CommandLine, ValueFormsAndPositionalArguments) {
  // Mixes "--flag value" with "--flag=value" and puts positional arguments between them. The empty
  // string is taken as the value of --drivername, and the lone "-" is an ordinary argument, not a
  // flag.
  const Outcome r = Exec({"pos0", "--nodeid", "n1", "--endpoint=tcp://0.0.0.0:10000", "pos1", "--drivername", "", "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(nodeID, "n1");
  EXPECT_EQ(endpoint, "tcp://0.0.0.0:10000");
  EXPECT_EQ(driverName, "");  // an empty value counts as given
  EXPECT_EQ(r.err, "");
}

TEST_F(CommandLine, EmptyValueAfterEqualsCountsAsGiven) {
  const Outcome r = Exec({"--nodeid=", "--endpoint=e", "--drivername=d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(nodeID, "");
}

TEST_F(CommandLine, ArgumentsAfterDoubleDashArePositional) {
  // If "--" did not end flag parsing, --foo would be an unknown flag and the second --nodeid would
  // replace n1.
  const Outcome r = Exec(With({"--", "--foo", "--nodeid=other"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(nodeID, "n1");
}

// Every command-line error: the exact text, "Error: " before it, the usage,
// and the text once more without a line end; status 1 and no action.
TEST_F(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // Missing flags are listed by name in alphabetical order, not in the order of kAll. In a group
  // of short flags, -v takes the rest as its value, so -vx complains about the value "x", while -h
  // takes none, so -hx goes on to an unknown flag x.
  const Case cases[] = {
      {{}, R"(required flag(s) "drivername", "endpoint", "nodeid" not set)"},
      {{"--endpoint=e", "pos"}, R"(required flag(s) "drivername", "nodeid" not set)"},
      {{"--nodeid=n", "--endpoint=e"}, R"(required flag(s) "drivername" not set)"},
      {With({"--foo"}), "unknown flag: --foo"},
      {With({"--foo=bar"}), "unknown flag: --foo"},
      {{"--foo", "--nodeid=n"}, "unknown flag: --foo"},  // the first problem wins over missing flags
      {{"--endpoint=e", "--drivername=d", "--nodeid"}, "flag needs an argument: --nodeid"},
      {With({"-x"}), "unknown shorthand flag: 'x' in -x"},
      {With({"-vx"}), R"(invalid argument "x" for "-v, --v" flag: invalid value "x")"},
      {With({"-hx"}), "unknown shorthand flag: 'x' in -x"},
      {With({"-v"}), "flag needs an argument: 'v' in -v"},
      {With({"--v=abc"}), R"(invalid argument "abc" for "-v, --v" flag: invalid value "abc")"},
      {With({"--logtostderr=yes"}), R"(invalid argument "yes" for "--logtostderr" flag: invalid boolean value "yes")"},
      {With({"--log_file_max_size=-1"}), R"(invalid argument "-1" for "--log_file_max_size" flag: invalid value "-1")"},
      {With({"---x"}), "bad flag syntax: ---x"},
      {With({"--=x"}), "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome r = Exec(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.out, "");
    const std::string head = "Error: " + c.text + "\n";
    // Must come before the substr calls: with output shorter than the text, the subtraction in the
    // last check would wrap around.
    ASSERT_GE(r.err.size(), head.size() + c.text.size());
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_NE(r.err.find("Usage:\n  quorvel.kt.provisioner [flags]\n"), std::string::npos);
    // Compares the last text.size() + 1 bytes, which proves both that the text starts a line of
    // its own and that no line end follows it.
    EXPECT_EQ(r.err.substr(r.err.size() - c.text.size() - 1), "\n" + c.text);
  }
}

TEST_F(CommandLine, Help) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"--nodeid=n", "-h", "pos"},
                                               {"--help=true"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Outcome r = Exec(args);
    EXPECT_EQ(r.status, 0);  // help wins over missing required flags
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.err, "");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("CSI based ISCSI driver\n\nUsage:\n  quorvel.kt.provisioner [flags]\n", 0), 0u) << r.out;
    // The leading blanks are part of the check: flags without a short form are indented by six so
    // that their names line up with those after "-h, ".
    for (const char* line : {"      --nodeid string ", "      --endpoint string ", "      --drivername string ",
                             "  -h, --help ", "  -v, --v value ", "      --logtostderr ", "      --log_file value "}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line;
    }
    for (const char* usage : {"node id\n", "CSI endpoint\n", "CSI drivername\n", "help for quorvel.kt.provisioner\n"})
      EXPECT_NE(r.out.find(usage), std::string::npos) << usage;
  }
  // An explicit false turns help off again, so the required flags are needed here and the action
  // runs.
  const Outcome off = Exec(With({"--help=false"}));
  EXPECT_EQ(off.status, 0);
  EXPECT_TRUE(off.ran);
}

TEST_F(CommandLine, HelpListsEveryLoggerSetting) {
  const Outcome r = Exec({"--help"});
  // The trailing blank keeps a name from being found inside a longer one, as log_file would be in
  // --log_file_max_size.
  for (const auto& s : logging::Settings()) EXPECT_NE(r.out.find("--" + s.name + " "), std::string::npos) << s.name;
}

// Logger settings are flags: every spelling reaches the logger.
TEST_F(CommandLine, LoggerFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string setting, want;
  };
  const Case cases[] = {
      {{"--v=5"}, "v", "5"},
      {{"--v", "4"}, "v", "4"},
      {{"-v=3"}, "v", "3"},
      {{"-v2"}, "v", "2"},
      {{"-v", "6"}, "v", "6"},
      {{"--logtostderr"}, "logtostderr", "true"},
      {{"--logtostderr=false"}, "logtostderr", "false"},
      {{"--logtostderr", "false"}, "logtostderr", "true"},  // a bare boolean takes no next argument
      {{"--skip_headers=T"}, "skip_headers", "true"},
      {{"--log_file", "/tmp/x.log"}, "log_file", "/tmp/x.log"},
      {{"--log_file_max_size=7"}, "log_file_max_size", "7"},
      {{"--stderrthreshold=0"}, "stderrthreshold", "0"},
      {{"--one_output=1", "--one_output=0"}, "one_output", "false"},  // the last one wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // SetUp runs once for the whole table, so without this a value from one case could satisfy the
    // next.
    logging::ResetForTest();
    const Outcome r = Exec(With(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    // Settings read back in one normal form: T comes back as "true" and 0 as "false" for a
    // boolean, while a number keeps its digits.
    EXPECT_EQ(logging::GetSetting(c.setting), c.want);
  }
}

// The configuration file is applied before the command line, so a logger
// flag overrides it.
TEST_F(CommandLine, LoggerFlagOverridesEarlierSetting) {
  logging::SetSetting("skip_headers", "true");
  ASSERT_EQ(logging::GetSetting("skip_headers"), "true");
  const Outcome r = Exec(With({"--skip_headers=false"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(logging::GetSetting("skip_headers"), "false");
}

}  // namespace
}  // namespace lunbridge::cmd
