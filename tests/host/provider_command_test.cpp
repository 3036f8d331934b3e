// `qrvn provider add` and `qrvn provider config` with the fake provider module: what is not a
// provider, or is one already installed, is refused with a message and changes nothing; a
// provider without a configuration is said to have none.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/lib/provider_list.h"
#include "tests/host/command_run.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

class ProviderCommandTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
};

TEST_F(ProviderCommandTest, AddRefusesFilesThatAreNoNewProvider) {
  std::ofstream(root_.File("notes.tsp")) << "not a module\n";
  const struct {
    std::string file;
    const char* says;
  } refused[] = {
      {root_.File("missing.tsp"), "missing.tsp: no such file"},
      {root_.File("notes.tsp"), "notes.tsp: not a loadable module"},
      {"libm.so.6", "not a telephony service provider (no TSPI_lineNegotiateTSPIVersion)"},
  };
  for (const auto& r : refused) {
    const Outcome out = Qrvn({"provider", "add", r.file});
    EXPECT_EQ(out.status, 1) << r.file;
    EXPECT_NE(out.err.find(r.says), std::string::npos) << out.err;
    EXPECT_TRUE(out.out.empty());
  }
  EXPECT_EQ(Qrvn({"provider", "list"}).out, "No providers installed.\n");

  ASSERT_EQ(Qrvn({"provider", "add", QRVN_FAKE_PROVIDER}).status, 0);
  const Outcome again = Qrvn({"provider", "add", QRVN_FAKE_PROVIDER});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already installed as provider 1"), std::string::npos) << again.err;
  std::vector<host::ProviderEntry> providers;
  ASSERT_EQ(host::ReadProviderList(providers), platform::RegResult::Ok);
  EXPECT_EQ(providers.size(), 1u);
}

TEST_F(ProviderCommandTest, ConfigNeedsAnInstalledProviderWithAConfiguration) {
  ASSERT_EQ(Qrvn({"provider", "add", QRVN_FAKE_PROVIDER}).status, 0);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"provider", "config"}, "give one permanent provider ID"},
      {{"provider", "config", "2"}, "no provider has ID 2"},
      {{"provider", "config", "1"}, "has no configuration"},
  };
  for (const auto& r : refused) {
    const Outcome out = Qrvn(r.args);
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find(r.says), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace qrvn::cli
