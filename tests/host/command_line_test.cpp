// The command lines of `qrvn` as people type them: options in either form, mistakes named with
// the usage of the action at hand only, and what a bare number means. No service runs here, so
// a command line that is taken ends at "no telephony service".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/cli/command_line.h"
#include "qrvn/version.h"
#include "tests/host/command_run.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> errHas;     // each must be in the error output
  std::vector<std::string> errHasNot;  // none may be
};

TEST(CommandLineTest, MistakesNameTheArgumentAndShowTheActionsUsage) {
  testing::TempRoot root;
  const CommandLineCase cases[] = {
      {{"call", "make", "101", "--bogus", "1"},
       1,
       {"qrvn call make: The following argument was not expected: --bogus\n",
        "Usage: qrvn call make LINE NUMBER"},
       {"transfer", "qrvn call ACTION"}},
      {{"call", "transfer", "4", "--to"},
       1,
       {"qrvn call transfer: --to: 1 required VALUE missing",
        "Usage: qrvn call transfer CALL [--to NUMBER]\n       start a consultation transfer"},
       {"make LINE"}},
      {{"call", "make", "--device=x", "102"},
       1,
       {"--device takes a device ID (a number), not \"x\""},
       {}},
      {{"call", "drop", "4", "--device", "3"}, 1, {"--device belongs to make and pickup"}, {}},
      {{"calls", "10x"}, 1, {"\"10x\" names no line", "Usage: qrvn calls [LINE"}, {}},
      {{"ext", "101", "cos", "3", "4"},
       1,
       {"qrvn ext cos: cos takes", "Usage: qrvn ext EXT cos [N]"},
       {"reminder"}},
      {{"lines", "--watch", "--json"}, 1, {"--watch draws no JSON"}, {}},
      {{"show", "101", "102"}, 1, {"give one line", "qrvn show --device N"}, {}},
      {{"serve", "--socket"}, 1, {"--socket: 1 required PATH missing"}, {}},
      {{"accounting", "--since"}, 2, {"--since"}, {}},
      {{"accounting", "--since", "x"}, 2, {"--since takes a number, not \"x\""}, {}},
      // Taken: the line and the options in either form reach the request.
      {{"call", "make", "101", "102"}, 1, {"qrvn call make: no telephony service at"}, {"Usage"}},
      {{"line", "forward", "101", "--busy=105", "--always", "106"},
       1,
       {"qrvn line forward: no telephony service at"},
       {"Usage"}},
      {{"agent", "login", "105", "-g", "QH:1"},
       1,
       {"qrvn agent login: no telephony service at"},
       {"Usage"}},
  };
  for (const CommandLineCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    const Outcome outcome = Qrvn(c.args);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    for (const std::string& text : c.errHas) {
      EXPECT_NE(outcome.err.find(text), std::string::npos) << text << "\n" << outcome.err;
    }
    for (const std::string& text : c.errHasNot) {
      EXPECT_EQ(outcome.err.find(text), std::string::npos) << text << "\n" << outcome.err;
    }
  }
}

TEST(CommandLineTest, VersionAndHelp) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome version = Qrvn({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("qrvn ") + kVersion + "\n");
  }
  const Outcome help = Qrvn({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"reg", "provider", "lines", "show", "monitor", "calls", "call",
                              "line", "pbx", "ext", "agent", "group", "accounting", "serve"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
}

// A bare number is an extension, a word a line name; a device ID comes only from --device.
TEST(CommandLineTest, ABareNumberIsAnExtension) {
  struct Case {
    const char* arg;
    const char* name;  // nullptr: no line
  };
  for (const Case& c : {Case{"101", "EXT0101"}, Case{"7", "EXT0007"}, Case{"EXT0102", "EXT0102"},
                        Case{"co0002", "co0002"}, Case{"SYSTEM", "SYSTEM"}, Case{"12345", nullptr},
                        Case{"-1", nullptr}, Case{"", nullptr}}) {
    const LineArgument line = ResolveLineArgument(c.arg);
    EXPECT_FALSE(line.device) << c.arg;
    if (c.name == nullptr) {
      EXPECT_FALSE(line.name) << c.arg;
      EXPECT_NE(line.error.find("--device N"), std::string::npos) << line.error;
    } else {
      EXPECT_EQ(line.name.value_or("?"), c.name) << c.arg;
    }
  }
}

}  // namespace
}  // namespace qrvn::cli
