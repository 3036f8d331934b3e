// SetUp's command line: none runs the wizard; help and the version are answered in the usual
// and the Windows forms; anything else is named with the usage before the wizard starts.
#include "installer/command_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qrvn/version.h"

namespace qrvn::installer {
namespace {

TEST(SetUpCommandLine, AnswersOrRefusesBeforeTheWizard) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;  // nothing: the wizard runs
    std::string outHas;
    std::string err;  // the whole error output
  };
  const std::string help = "Usage: SetUp [OPTIONS]\n";
  const std::string version = std::string("SetUp ") + kVersion + "\n";
  const std::string usage = "\nUsage: SetUp [OPTIONS]\n";
  const Case cases[] = {
      {{}, std::nullopt, "", ""},
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"/?"}, 0, help, ""},
      {{"-?"}, 0, help, ""},
      {{"/help"}, 0, help, ""},
      {{"/HELP"}, 0, help, ""},
      {{"--version"}, 0, version, ""},
      {{"-V"}, 0, version, ""},
      {{"/version"}, 0, version, ""},
      {{"/V"}, 0, version, ""},
      // A question beside anything else is still answered, as it always was.
      {{"--help", "extra"}, 0, help, ""},
      {{"extra", "--version"}, 0, version, ""},
      {{"extra"}, 2, "", "SetUp: The following argument was not expected: extra" + usage},
      {{"--silent"}, 2, "", "SetUp: The following argument was not expected: --silent" + usage},
      {{"/S"}, 2, "", "SetUp: The following argument was not expected: /S" + usage},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostringstream err;
    const std::optional<int> status = ParseSetUpArgs(c.args, out, err);
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(status, c.status) << line;
    if (c.outHas.empty()) {
      EXPECT_EQ(out.str(), "") << line;
    } else {
      EXPECT_NE(out.str().find(c.outHas), std::string::npos) << line << "\n" << out.str();
    }
    EXPECT_EQ(err.str(), c.err) << line;
  }
}

}  // namespace
}  // namespace qrvn::installer
