// The host commands (provider, lines, show, monitor) run through RunCli against the fake
// provider module in a fresh registry.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "host/cli/cli.h"
#include "host/lib/provider_list.h"
#include "host/lib/stop_request.h"
#include "tests/host/command_run.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::cli {
namespace {

using host_testing::FakeProviderControl;
using nlohmann::json;

// Each test gets its own TempRoot and FakeProviderControl. Members are built in declaration order
// and destroyed in reverse, so the root exists before the fake module is loaded and outlives its
// release.
class HostCommandsTest : public ::testing::Test {
 protected:
  // Registers a provider file and returns the ID AddProvider left in id, which starts at 0. A
  // refused registration fails the test but the caller still gets that value.
  uint32_t Add(const std::string& file) {
    uint32_t id = 0;
    EXPECT_EQ(host::AddProvider(file, id), platform::RegResult::Ok);
    return id;
  }
  // Declared before fake_, so it is constructed first and destroyed last.
  testing::TempRoot root_;
  // The fake module's counters persist across commands, so tests read a counter before a command
  // and compare after it rather than expecting absolute values.
  FakeProviderControl fake_;
};

// Covers adding through the command, JSON and table listing, removing a present and an absent ID,
// malformed arguments and help.
TEST_F(HostCommandsTest, ProviderAddListRemove) {
  Outcome added = Qrvn({"provider", "add", QRVN_FAKE_PROVIDER});
  EXPECT_EQ(added.status, 0) << added.err;
  // In a fresh registry the first added provider gets ID 1.
  EXPECT_EQ(added.out, std::string("Provider 1 added: ") + QRVN_FAKE_PROVIDER + "\n");
  // Registered through the library rather than the command. The listing below still succeeds and
  // reports it, so listing does not depend on the file being loadable.
  Add("other.tsp");  // a provider whose module is gone since

  Outcome list = Qrvn({"provider", "list", "--json"});
  ASSERT_EQ(list.status, 0);
  const json parsed = json::parse(list.out);
  ASSERT_EQ(parsed.size(), 2u);
  // The second registration took the next ID, 2.
  EXPECT_EQ(parsed[1]["id"], 2);
  EXPECT_EQ(parsed[1]["file"], "other.tsp");

  EXPECT_EQ(Qrvn({"provider", "remove", "1"}).status, 0);
  // Removing the same ID twice: the second attempt exits with status 1 and names the missing ID on
  // stderr.
  Outcome again = Qrvn({"provider", "remove", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("no provider has ID 1"), std::string::npos) << again.err;
  // The plain table pads the ID column to six characters: "ID" plus four spaces, "2" plus five.
  EXPECT_EQ(Qrvn({"provider", "list"}).out, "ID    FILE\n2     other.tsp\n");

  // A non-numeric ID and a missing file argument are both refused with status 1.
  EXPECT_EQ(Qrvn({"provider", "remove", "x1"}).status, 1);
  EXPECT_EQ(Qrvn({"provider", "add"}).status, 1);
  Outcome help = Qrvn({"provider", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("default values"), std::string::npos);
}

TEST_F(HostCommandsTest, LinesListsEveryLineDevice) {
  Add(QRVN_FAKE_PROVIDER);
  // Earlier tests may have shut the fake provider down already: count from here.
  const int shutdownsBefore = fake_.Shutdowns();
  Outcome lines = Qrvn({"lines"});
  EXPECT_EQ(lines.status, 0) << lines.err;
  // The three rows come from the fake's device table. The trunk is not in service, and only the
  // extension row has a class of service ("0"); the others show "-".
  EXPECT_EQ(lines.out,
            "ID  NAME     PERMANENT-ID  ADDRESS  KIND       IN-SERVICE  FORWARD  DND  MSG-WAIT  "
            "PBX-NAME  COS\n"
            "0   SYSTEM   0x00010001             system     yes         no       no   no        "
            "-         -\n"
            "1   EXT0101  0x00013000    101      extension  yes         no       no   no        "
            "-         0\n"
            "2   CO0001   0x00011000    1        trunk      no          no       no   no        "
            "-         -\n");
  // Exactly one shutdown per command, counted from the value read before it.
  EXPECT_EQ(fake_.Shutdowns(), shutdownsBefore + 1)
      << "the providers are shut down before the command returns";
  // No device is left open once the command has returned.
  EXPECT_FALSE(fake_.IsOpen(0) || fake_.IsOpen(1) || fake_.IsOpen(2));
}

// Provider 1 is the working fake, provider 2 names a file that does not exist, and provider 3
// loads the same fake module but is made to fail its init.
TEST_F(HostCommandsTest, FailingProvidersAreReportedAndTheOthersListed) {
  Add(QRVN_FAKE_PROVIDER);
  Add("qrvnnosuchprovider.tsp");
  const uint32_t failing = Add(QRVN_FAKE_PROVIDER);
  // Puts provider 3's ID in the environment, which the assertions below expect to make its init
  // answer LINEERR_NOMEM. It is removed right after the command so later tests are not affected.
  setenv("FAKE_PROVIDER_FAIL_INIT", std::to_string(failing).c_str(), 1);
  Outcome lines = Qrvn({"lines", "--json"});
  unsetenv("FAKE_PROVIDER_FAIL_INIT");

  // A partial failure still exits with 1, even though the working provider's lines are printed.
  EXPECT_EQ(lines.status, 1) << "a provider that did not start is not success";
  EXPECT_NE(lines.err.find("provider 2 (qrvnnosuchprovider.tsp) failed: cannot load"),
            std::string::npos)
      << lines.err;
  EXPECT_NE(lines.err.find("provider 3 ("), std::string::npos) << lines.err;
  EXPECT_NE(lines.err.find("TSPI_providerInit failed"), std::string::npos) << lines.err;
  EXPECT_NE(lines.err.find("LINEERR_NOMEM"), std::string::npos) << lines.err;

  const json doc = json::parse(lines.out);
  // Only provider 1's three lines appear; provider 3 loads the same module but never started, so
  // it contributes none.
  ASSERT_EQ(doc["lines"].size(), 3u);
  EXPECT_EQ(doc["lines"][0]["name"], "SYSTEM");
  EXPECT_EQ(doc["lines"][1]["name"], "EXT0101");
  EXPECT_EQ(doc["lines"][1]["address"], "101");
  // (1 << 16) | 12288 equals 0x00013000, the value the table prints for EXT0101.
  EXPECT_EQ(doc["lines"][1]["permanentLineId"], (1 << 16) | 12288);
  EXPECT_EQ(doc["lines"][2]["kind"], "trunk");
  EXPECT_EQ(doc["lines"][2]["inService"], false);
  // Every registered provider gets an entry in ID order, failed ones included.
  ASSERT_EQ(doc["providers"].size(), 3u);
  EXPECT_EQ(doc["providers"][0]["started"], true);
  EXPECT_EQ(doc["providers"][1]["started"], false);
  EXPECT_EQ(doc["providers"][2]["result"], "LINEERR_NOMEM");
}

TEST_F(HostCommandsTest, LineNamesAreConvertedFromUtf16) {
  Add(QRVN_FAKE_PROVIDER);
  // The name mixes a two-byte (U+00EB), a three-byte (U+260E) and a surrogate-pair character
  // (U+1D11E) with a quote that JSON must escape. Status flags 0 leave the line out of service.
  fake_.SetLine(1, u"Zo\u00EB\u260E\U0001D11E\"0042", u"\u00C5101", 0);
  Outcome lines = Qrvn({"lines", "--json"});
  // Restored before any ASSERT can return early, so a failure here cannot leave the shared
  // module's line renamed for later tests.
  fake_.SetLine(1, u"EXT0101", u"101", LINEDEVSTATUSFLAGS_INSERVICE);
  ASSERT_EQ(lines.status, 0) << lines.err;
  const json doc = json::parse(lines.out);
  // Each character becomes its UTF-8 bytes: C3 AB, E2 98 8E, and the surrogate pair a single
  // four-byte sequence F0 9D 84 9E. The quote stays a plain quote once the JSON is parsed.
  EXPECT_EQ(doc["lines"][1]["name"], "Zo\xC3\xAB\xE2\x98\x8E\xF0\x9D\x84\x9E\"0042");
  EXPECT_EQ(doc["lines"][1]["address"],
            "\xC3\x85"
            "101");
  // The converted name matches no known kind, so kind is "-".
  EXPECT_EQ(doc["lines"][1]["kind"], "-") << "a name of no known kind";
  // The flags of 0 set above make the line read as not in service.
  EXPECT_EQ(doc["lines"][1]["inService"], false);
}

TEST_F(HostCommandsTest, ShowDecodesCapabilitiesAndStatus) {
  Add(QRVN_FAKE_PROVIDER);
  // Lookup by name ignores case: "ext0101" finds EXT0101.
  Outcome text = Qrvn({"show", "ext0101"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("Line 1 EXT0101 (extension)"), std::string::npos);
  // The raw hex mask is printed followed by its flag names joined by '|'.
  EXPECT_NE(text.out.find("0x004616F0  MSGWAITON|MSGWAITOFF|INSERVICE|OUTOFSERVICE|OPEN|CLOSE|"
                          "NUMCOMPLETIONS|DEVSPECIFIC|REINIT|TRANSLATECHANGE"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("dwDevStatusFlags       0x00000004  INSERVICE"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("0x00000001 SILENCE, 0x00000211 OGM01"), std::string::npos)
      << "call treatment names are ANSI on a Unicode line";

  // --device selects a line by its ID instead of by name.
  Outcome system = Qrvn({"show", "--device", "0", "--json"});
  ASSERT_EQ(system.status, 0) << system.err;
  const json doc = json::parse(system.out);
  EXPECT_EQ(doc["name"], "SYSTEM");
  EXPECT_EQ(doc["devCaps"]["lineName"], "SYSTEM");
  EXPECT_EQ(doc["devCaps"]["deviceClasses"], json::array({"tapi/line"}));
  EXPECT_EQ(doc["devCaps"]["devSpecificDecoded"]["pbxCountry"], 49);
  EXPECT_EQ(doc["devCaps"]["devSpecificDecoded"]["extensions"], 40);
  EXPECT_EQ(doc["devStatus"]["devSpecificDecoded"]["systemStatusNotify"], "on");
  EXPECT_EQ(doc["devCaps"]["lineStates"]["names"].size(), 8u);
  EXPECT_EQ(doc["devCaps"]["defaultDialParams"].size(), 4u);
  EXPECT_TRUE(doc["devCaps"]["defaultDialParams"].contains("waitForDialtone"));
  // The SYSTEM line has exactly one address.
  ASSERT_EQ(doc["addresses"].size(), 1u);
  EXPECT_EQ(doc["addresses"][0]["status"]["numInUse"], 1);
  // Every field is named in camel case, the TAPI prefixes gone.
  for (const json* section : {&doc["devCaps"], &doc["devStatus"], &doc["addresses"][0]["caps"],
                              &doc["addresses"][0]["status"]}) {
    // Every key must start lowercase, lack the "dw" prefix and contain no spaces. Decoded items
    // such as "PBX country" must therefore have been converted too.
    for (const auto& [key, value] : section->items()) {
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(key[0])) && !key.starts_with("dw") &&
                  key.find(' ') == std::string::npos)
          << key;
    }
  }

  // The trunk is looked up by its exact uppercase name.
  const json trunk = json::parse(Qrvn({"show", "CO0001", "--json"}).out);
  EXPECT_EQ(trunk["addresses"][0]["caps"]["address"], "1");
  EXPECT_EQ(trunk["addresses"][0]["caps"]["callStates"]["names"],
            json::array({"IDLE", "OFFERING", "BUSY", "CONNECTED", "CONFERENCED", "DISCONNECTED"}));
  EXPECT_EQ(trunk["devStatus"]["devStatusFlags"]["names"], json::array({"CONNECTED"}));

  // An unknown name exits with 1 and is quoted in the message.
  Outcome missing = Qrvn({"show", "EXT9999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no line \"EXT9999\""), std::string::npos);
  // Device 3 lies past the fake's three devices, so it fails as well.
  EXPECT_EQ(Qrvn({"show", "--device", "3"}).status, 1);
  // Even failed lookups leave no line open.
  EXPECT_FALSE(fake_.IsOpen(0) || fake_.IsOpen(1) || fake_.IsOpen(2));
}

TEST_F(HostCommandsTest, MonitorPrintsDecodedEventsUntilStopped) {
  Add(QRVN_FAKE_PROVIDER);
  const int shutdownsBefore = fake_.Shutdowns();
  // An empty argument list monitors every line, as the banner's count of 3 confirms.
  MonitorRun monitor({});
  // Events are posted only after the banner, once all three lines are open, which the next line
  // checks.
  ASSERT_TRUE(monitor.Err().WaitFor("Monitoring 3 lines")) << monitor.Err().Text();
  EXPECT_TRUE(fake_.IsOpen(0) && fake_.IsOpen(1) && fake_.IsOpen(2));

  // For LINE_NEWCALL the fake returns the handle the host wrote for the new call. The later call
  // events pass that handle back.
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 0xCA11);
  ASSERT_NE(call, nullptr);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE,
                LINEMEDIAMODE_INTERACTIVEVOICE);
  // The link to the PBX went away: shown, and the monitor keeps going.
  fake_.PostRaw(0, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_REINIT, 0, 0);
  // Mode BUSY plus an extra bit 0x01000000 that has no name: the expected output keeps the unknown
  // bit in hex after the known name.
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED,
                LINEDISCONNECTMODE_BUSY | 0x01000000, 0);
  fake_.PostRaw(2, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_OUTOFSERVICE, 0, 0);
  // Waiting for the last posted event ensures all five are printed before Stop.
  ASSERT_TRUE(monitor.Out().WaitFor("name=CO0001 states=OUTOFSERVICE")) << monitor.Out().Text();

  EXPECT_EQ(monitor.Stop(), 0) << monitor.Err().Text();
  // The expected text builds its call= fields from the same Hex rendering of the handle.
  const std::string c = Hex(call);
  EXPECT_EQ(monitor.Out().Text(),
            "LINE_NEWCALL line=1 name=EXT0101 call=" + c +
                " hdCall=0xCA11\n"
                "LINE_CALLSTATE line=1 name=EXT0101 call=" +
                c +
                " state=OFFERING mode=ACTIVE media=INTERACTIVEVOICE\n"
                "LINE_LINEDEVSTATE line=0 name=SYSTEM states=REINIT note=\"provider asks for "
                "re-initialisation\"\n"
                "LINE_CALLSTATE line=1 name=EXT0101 call=" +
                c +
                " state=DISCONNECTED mode=BUSY|0x01000000\n"
                "LINE_LINEDEVSTATE line=2 name=CO0001 states=OUTOFSERVICE\n");
  // Stopping shuts the provider down exactly once, counted from before the run.
  EXPECT_EQ(fake_.Shutdowns(), shutdownsBefore + 1) << "TSPI_providerShutdown on the way out";
  EXPECT_FALSE(fake_.IsOpen(0) || fake_.IsOpen(1) || fake_.IsOpen(2)) << "lines closed";
  EXPECT_NE(monitor.Err().Text().find("Stopped"), std::string::npos);
}

TEST_F(HostCommandsTest, MonitorJsonOnChosenLinesEndsOnSigterm) {
  Add(QRVN_FAKE_PROVIDER);
  const int shutdownsBefore = fake_.Shutdowns();
  // The trunk is named once by name and once by --device 2, and the banner says one line, so
  // duplicates are merged.
  MonitorRun monitor({"co0001", "--json", "--device", "2"}, false);  // one line named twice
  ASSERT_TRUE(monitor.Err().WaitFor("Monitoring 1 line;")) << monitor.Err().Text();
  // Lines that were not chosen are never opened.
  EXPECT_FALSE(fake_.IsOpen(1));
  fake_.PostRaw(2, nullptr, LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_INUSEONE, 0);
  fake_.PostRaw(2, nullptr, LINE_DEVSPECIFIC, 7, 8, 9);
  // Waiting for the second event ensures both are printed before the signal arrives.
  ASSERT_TRUE(monitor.Out().WaitFor("LINE_DEVSPECIFIC")) << monitor.Out().Text();

  // The signal only sets a flag; the monitor's own thread closes and shuts down.
  std::raise(SIGTERM);
  // Join rather than Stop: the run must end on SIGTERM alone and still exit 0.
  EXPECT_EQ(monitor.Join(), 0) << monitor.Err().Text();
  EXPECT_EQ(fake_.Shutdowns(), shutdownsBefore + 1);
  EXPECT_FALSE(fake_.IsOpen(2));

  // JSON mode writes one object per line, so each line is parsed on its own.
  std::istringstream lines(monitor.Out().Text());
  std::string line;
  std::vector<json> events;
  while (std::getline(lines, line)) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["message"], "LINE_ADDRESSSTATE");
  EXPECT_EQ(events[0]["line"], 2);
  EXPECT_EQ(events[0]["name"], "CO0001");
  EXPECT_EQ(events[0]["states"], "INUSEONE");
  // The three raw parameters are kept as an array.
  EXPECT_EQ(events[1]["params"], json::array({7, 8, 9}));
}

TEST_F(HostCommandsTest, MonitorJsonDecodesCallEvents) {
  Add(QRVN_FAKE_PROVIDER);
  // Monitors a single line chosen by name.
  MonitorRun monitor({"EXT0101", "--json"});
  ASSERT_TRUE(monitor.Err().WaitFor("Monitoring 1 line;")) << monitor.Err().Text();
  HTAPICALL call = fake_.Post(1, nullptr, LINE_NEWCALL, 0xCA11);
  ASSERT_NE(call, nullptr);
  fake_.PostRaw(1, call, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE,
                LINEMEDIAMODE_INTERACTIVEVOICE);
  fake_.PostRaw(1, call, LINE_CALLINFO, LINECALLINFOSTATE_CONNECTEDID, 0, 0);
  ASSERT_TRUE(monitor.Out().WaitFor("LINE_CALLINFO")) << monitor.Out().Text();
  EXPECT_EQ(monitor.Stop(), 0) << monitor.Err().Text();

  std::istringstream lines(monitor.Out().Text());
  std::string line;
  std::vector<json> events;
  while (std::getline(lines, line)) events.push_back(json::parse(line));
  // Exactly three events: the new call, its state and its info change.
  ASSERT_EQ(events.size(), 3u) << monitor.Out().Text();
  for (const json& event : events) {
    EXPECT_EQ(event["name"], "EXT0101");
    // Each event, including LINE_CALLINFO, carries the host's call handle in the same Hex form.
    EXPECT_EQ(event["call"], Hex(call)) << "every event names the call it belongs to";
  }
  EXPECT_EQ(events[0]["message"], "LINE_NEWCALL");
  // The driver's call handle is written as a hex string, not a number.
  EXPECT_EQ(events[0]["hdCall"], "0xCA11");
  EXPECT_EQ(events[1]["message"], "LINE_CALLSTATE");
  EXPECT_EQ(events[1]["state"], "CONNECTED");
  EXPECT_EQ(events[1]["mode"], "ACTIVE");
  EXPECT_EQ(events[1]["media"], "INTERACTIVEVOICE");
  EXPECT_EQ(events[2]["message"], "LINE_CALLINFO");
  EXPECT_EQ(events[2]["changed"], "CONNECTEDID");
}

TEST_F(HostCommandsTest, MonitorRefusesUnknownLines) {
  Add(QRVN_FAKE_PROVIDER);
  MonitorRun monitor({"EXT0101", "NOPE"});
  // One unknown name among the chosen lines fails the whole monitor with status 1. EXT0101, named
  // before it, is left closed.
  EXPECT_EQ(monitor.Join(), 1);
  EXPECT_NE(monitor.Err().Text().find("no line \"NOPE\""), std::string::npos);
  EXPECT_FALSE(fake_.IsOpen(1));
}

}  // namespace
}  // namespace qrvn::cli
