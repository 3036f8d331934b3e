// What `qrvn lines` and the service's `lines` show of a line's state: forwarding,
// do-not-disturb, message waiting, the PBX's name and class of service, read from the
// provider's status answers; kept current by the service on the events that change it; and the
// SMDR line carried by the service's event.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/lib/provider_list.h"
#include "host/service/line_report.h"
#include "host/service/telephony_service.h"
#include "platform/local_socket.h"
#include "tapi/qrvn_device_requests.h"
#include "tests/host/command_run.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

using host_testing::FakeProviderControl;
using json = nlohmann::json;

// A TAPI structure as a provider answers it: the fixed part, then variable parts at offsets
// from its start.
class Answer {
 public:
  // The fixed part starts zero-filled, so every field not set explicitly reads 0.
  explicit Answer(size_t fixedSize) : bytes_(fixedSize, 0) {}
  // Appends data at the next multiple of 4; returns its offset.
  DWORD Append(const void* data, size_t size) {
    // Pads to a 4-byte boundary first: a size of 10 becomes 12, while a size already a multiple of
    // 4 stays.
    bytes_.resize((bytes_.size() + 3) & ~size_t{3});
    // The returned offset counts from the structure's start, as TAPI variable-part offsets do.
    const auto at = static_cast<DWORD>(bytes_.size());
    bytes_.resize(at + size);
    // Skips memcpy for empty data, where the pointer may be null.
    if (size > 0) std::memcpy(bytes_.data() + at, data, size);
    return at;
  }
  // Writes a DWORD at a byte offset. The caller must keep offset + 4 within the current size.
  void Set(size_t offset, DWORD value) { std::memcpy(bytes_.data() + offset, &value, 4); }
  DWORD Size() const { return static_cast<DWORD>(bytes_.size()); }
  // Sets the first three DWORDs (total, needed and used size in TAPI structures) to the final
  // size. It must therefore be called after the last Append.
  std::vector<uint8_t> Done() {
    for (size_t field : {0, 4, 8}) Set(field, Size());
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
};

// One forwarding entry for ExtensionStatus. An empty destination is written with size and offset
// 0.
struct Forward {
  DWORD mode;
  std::u16string to;
};

// An address status as the provider lays out an extension's: its forward list (entries, then
// their destinations), then the device-specific head with class of service and name.
std::vector<uint8_t> ExtensionStatus(DWORD features, const std::vector<Forward>& forward,
                                     DWORD classOfService, const std::string& name) {
  // Fields not set here stay 0, so features outside the argument and forward counts read as none.
  Answer a(sizeof(LINEADDRESSSTATUS));
  a.Set(offsetof(LINEADDRESSSTATUS, dwAddressFeatures), features);
  if (!forward.empty()) {
    // Reserves the zeroed LINEFORWARD array before any destination is appended, so the
    // destinations follow the whole array.
    const std::vector<uint8_t> entries(forward.size() * sizeof(LINEFORWARD), 0);
    const DWORD list = a.Append(entries.data(), entries.size());
    for (size_t i = 0; i < forward.size(); ++i) {
      const Forward& f = forward[i];
      // A UTF-16 string with its terminator: "105" takes (3 + 1) * 2 = 8 bytes.
      const size_t bytes = f.to.empty() ? 0 : (f.to.size() + 1) * 2;
      const DWORD to = bytes == 0 ? 0 : a.Append(f.to.c_str(), bytes);
      const size_t entry = list + i * sizeof(LINEFORWARD);
      a.Set(entry + offsetof(LINEFORWARD, dwForwardMode), f.mode);
      a.Set(entry + offsetof(LINEFORWARD, dwDestAddressSize), static_cast<DWORD>(bytes));
      a.Set(entry + offsetof(LINEFORWARD, dwDestAddressOffset), to);
    }
    a.Set(offsetof(LINEADDRESSSTATUS, dwForwardNumEntries), static_cast<DWORD>(forward.size()));
    a.Set(offsetof(LINEADDRESSSTATUS, dwForwardOffset), list);
    // The forward size spans the entries and their destinations, from the list's start to the
    // current end.
    a.Set(offsetof(LINEADDRESSSTATUS, dwForwardSize), a.Size() - list);
  }
  // Eighteen DWORDs with class of service first and the rest zero. Word 7 later holds the name's
  // size and word 8 its offset.
  DWORD head[18] = {classOfService};
  const DWORD area = a.Append(head, sizeof head);
  if (!name.empty()) {
    // The name is ANSI with its terminator: "Reception" takes 10 bytes.
    const DWORD at = a.Append(name.c_str(), name.size() + 1);
    a.Set(area + 7 * 4, static_cast<DWORD>(name.size() + 1));
    a.Set(area + 8 * 4, at);
  }
  a.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), area);
  // The device-specific size covers the head and the name appended after it.
  a.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), a.Size() - area);
  return a.Done();
}

// A line status whose only nonzero field, besides the sizes, is the status flags.
std::vector<uint8_t> DevStatus(DWORD flags) {
  Answer a(sizeof(LINEDEVSTATUS));
  a.Set(offsetof(LINEDEVSTATUS, dwDevStatusFlags), flags);
  return a.Done();
}

TEST(LineState, ReadsForwardingDndMessageWaitingNameAndClass) {
  const std::vector<uint8_t> waiting =
      DevStatus(LINEDEVSTATUSFLAGS_INSERVICE | LINEDEVSTATUSFLAGS_MSGWAIT);
  // An extension forwarding on busy to 105, with message waiting, class of service 3 and the name
  // "Reception".
  LineState busy =
      LineStateFromAnswers(waiting,
                           ExtensionStatus(0xE7 | LINEADDRFEATURE_FORWARDFWD,
                                           {{LINEFORWARDMODE_BUSY, u"105"}}, 3, "Reception"),
                           "extension");
  EXPECT_EQ(busy.msgWait, true);
  EXPECT_EQ(busy.forwarding, true);
  EXPECT_EQ(busy.doNotDisturb, false);
  // Modes are named without the LINEFORWARDMODE_ prefix.
  EXPECT_EQ(busy.forward, (std::vector<LineForward>{{"BUSY", "105"}}));
  EXPECT_EQ(busy.pbxName, "Reception");
  EXPECT_EQ(busy.classOfService, 3u);

  // Internal and external forwarding told apart: two entries.
  const LineState both = LineStateFromAnswers(
      DevStatus(LINEDEVSTATUSFLAGS_INSERVICE),
      ExtensionStatus(
          LINEADDRFEATURE_FORWARDFWD,
          {{LINEFORWARDMODE_BUSYINTERNAL, u"105"}, {LINEFORWARDMODE_UNCONDEXTERNAL, u"0301234567"}},
          1, ""),
      "extension");
  EXPECT_EQ(both.msgWait, false);
  EXPECT_EQ(both.forward,
            (std::vector<LineForward>{{"BUSYINTERNAL", "105"}, {"UNCONDEXTERNAL", "0301234567"}}));
  // An empty name reads as "", not as unknown.
  EXPECT_EQ(both.pbxName, "") << "an extension without a name";

  // Do-not-disturb stands in the list as an entry of mode 0: not a forwarding.
  const LineState dnd = LineStateFromAnswers(
      waiting, ExtensionStatus(LINEADDRFEATURE_FORWARDDND, {{0, u""}}, 1, ""), "extension");
  EXPECT_EQ(dnd.doNotDisturb, true);
  EXPECT_EQ(dnd.forwarding, false);
  // The mode-0 entry is not listed as a forward.
  EXPECT_TRUE(dnd.forward.empty());

  // The device-specific words are an extension's only on an extension line.
  const LineState trunk =
      LineStateFromAnswers(waiting, ExtensionStatus(0, {}, 3, "Reception"), "system");
  // On a "system" line both come out unknown, although the words are present in the answer.
  EXPECT_EQ(trunk.pbxName, std::nullopt);
  EXPECT_EQ(trunk.classOfService, std::nullopt);

  // Queries that failed leave everything unknown.
  const LineState unknown = LineStateFromAnswers({}, {}, "extension");
  // With both answers empty, Known() is false.
  EXPECT_FALSE(unknown.Known());
  EXPECT_EQ(unknown.msgWait, std::nullopt);
  EXPECT_EQ(unknown.forwarding, std::nullopt);
}

TEST(LineState, ReadsTheTrunkTextAndDistrustsTheProvidersOffsets) {
  Answer a(sizeof(LINEADDRESSSTATUS));
  // For a trunk, the head's second word is later set to the offset of the text appended right
  // after the head.
  const DWORD head[2] = {6, 0};
  const DWORD area = a.Append(head, sizeof head);
  // Seven bytes: "Berlin" and its terminator.
  const DWORD text = a.Append("Berlin", 7);
  a.Set(area + 4, text);
  a.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificOffset), area);
  a.Set(offsetof(LINEADDRESSSTATUS, dwDevSpecificSize), a.Size() - area);
  // The device status is empty, yet the name is read from the address status alone.
  EXPECT_EQ(LineStateFromAnswers({}, a.Done(), "trunk").pbxName, "Berlin");

  // A destination outside the answer, an entry count beyond the list, a name beyond the end.
  std::vector<uint8_t> lying = ExtensionStatus(LINEADDRFEATURE_FORWARDFWD,
                                               {{LINEFORWARDMODE_UNCOND, u"105"}}, 2, "Reception");
  LINEADDRESSSTATUS fixed;
  std::memcpy(&fixed, lying.data(), sizeof fixed);
  // The forward offset is where the single real entry starts.
  const DWORD entry = fixed.dwForwardOffset;
  // A destination offset far past the answer's end.
  const DWORD far = 0xFFFFFFF0u;
  std::memcpy(lying.data() + entry + offsetof(LINEFORWARD, dwDestAddressOffset), &far, 4);
  const DWORD many = 1000;
  // Claims 1000 entries, though the list and the answer hold only one.
  std::memcpy(lying.data() + offsetof(LINEADDRESSSTATUS, dwForwardNumEntries), &many, 4);
  // Word 8 of the head holds the name's offset; it is set to the answer's size, just past its last
  // byte.
  const DWORD nameAt = fixed.dwDevSpecificOffset + 8 * 4;
  const DWORD beyond = static_cast<DWORD>(lying.size());
  std::memcpy(lying.data() + nameAt, &beyond, 4);
  const LineState state = LineStateFromAnswers({}, lying, "extension");
  // The one real entry is kept with "?" for its unreadable destination; the claimed others do not
  // appear.
  EXPECT_EQ(state.forward, (std::vector<LineForward>{{"UNCOND", "?"}}));
  // A name starting at the end makes pbxName unknown rather than empty.
  EXPECT_EQ(state.pbxName, std::nullopt);
  // Class of service sits inside the head, so it is still read.
  EXPECT_EQ(state.classOfService, 2u);
}

TEST(LineState, JsonRowsCarryTheStateBothWays) {
  LineState state;
  state.msgWait = true;
  state.forwarding = true;
  state.doNotDisturb = false;
  state.forward = {{"NOANSW", "106"}};
  state.pbxName = "Zo\xC3\xAB";
  state.classOfService = 5;
  Json row = Json::object();
  AddLineStateJson(state, row);
  // Fields come in a fixed order: msgWait, forwarding, doNotDisturb, forward, pbxName,
  // classOfService.
  EXPECT_EQ(row.dump(),
            "{\"msgWait\":true,\"forwarding\":true,\"doNotDisturb\":false,"
            "\"forward\":[{\"mode\":\"NOANSW\",\"to\":\"106\"}],\"pbxName\":\"Zo\xC3\xAB\","
            "\"classOfService\":5}");
  // Reading the row back gives an equal state.
  EXPECT_EQ(LineStateFromJson(row), state);

  Json unknown = Json::object();
  AddLineStateJson(LineState{}, unknown);
  // Unknown flags are written as null and forward as an empty array, while pbxName and
  // classOfService are left out.
  EXPECT_EQ(unknown.dump(),
            R"({"msgWait":null,"forwarding":null,"doNotDisturb":null,"forward":[]})");
  EXPECT_EQ(LineStateFromJson(unknown), LineState{});
}

TEST(LineReport, NamesFieldsInCamelCaseWithoutTheTapiPrefix) {
  const struct {
    const char* field;
    const char* json;
  } cases[] = {
      {"dwNumInUse", "numInUse"},
      {"dwPermanentLineID", "permanentLineId"},                  // an abbreviation at the end
      {"dwCallerIDFlags", "callerIdFlags"},                      // ... and inside
      {"dwUUISendUserUserInfoSize", "uuiSendUserUserInfoSize"},  // ... and first
      {"dwCallFeatures2", "callFeatures2"},
      {"lpszName", "name"},
      {"DevSpecific", "devSpecific"},  // no prefix
      {"Address", "address"},
      {"PBX country", "pbxCountry"},  // a decoded item's words
      {"last SMDR line", "lastSmdrLine"},
      {"message-waiting list size", "messageWaitingListSize"},
      {"feature item 14", "featureItem14"},
      {"extensions", "extensions"},
  };
  // Each field name must convert to the expected JSON key.
  for (const auto& c : cases) EXPECT_EQ(ReportJsonName(c.field), c.json) << c.field;
}

// `qrvn lines` and the service against the fake provider, whose lines a test gives features.
class LinesStateTest : public ::testing::Test {
 protected:
  // Registers the fake provider in each test's fresh root. A refusal aborts setup.
  void SetUp() override {
    uint32_t id = 0;
    ASSERT_EQ(host::AddProvider(QRVN_FAKE_PROVIDER, id), platform::RegResult::Ok);
  }
  // Resets line features, the extension's name and flags, and the SMDR text on the shared module.
  // It runs even after a failed assertion, so later tests see the defaults.
  void TearDown() override {
    fake_.SetLineState(1, 0, 0, u"", "", 0);
    fake_.SetLineState(2, 0, 0, u"", "", 0);
    fake_.SetLine(1, u"EXT0101", u"101", LINEDEVSTATUSFLAGS_INSERVICE);
    fake_.SetSmdr("");
  }
  testing::TempRoot root_;
  FakeProviderControl fake_;
};

TEST_F(LinesStateTest, LinesShowsForwardingDndMessageWaitingNameAndClass) {
  // Busy/no-answer forwarding to 105 shows as "BUSYNA>105" in the FORWARD column.
  fake_.SetLineState(1, LINEADDRFEATURE_FORWARDFWD, LINEFORWARDMODE_BUSYNA, u"105", "Reception", 4);
  fake_.SetLine(1, u"EXT0101", u"101", LINEDEVSTATUSFLAGS_INSERVICE | LINEDEVSTATUSFLAGS_MSGWAIT);
  // The trunk gets only a name; its COS stays "-" because class of service is read only on
  // extension lines.
  fake_.SetLineState(2, 0, 0, u"", "Berlin", 0);

  cli::Outcome text = cli::Qrvn({"lines"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The FORWARD and PBX-NAME columns widen to fit "BUSYNA>105" and "Reception".
  EXPECT_EQ(text.out,
            "ID  NAME     PERMANENT-ID  ADDRESS  KIND       IN-SERVICE  FORWARD     DND  MSG-WAIT  "
            "PBX-NAME   COS\n"
            "0   SYSTEM   0x00010001             system     yes         no          no   no        "
            "-          -\n"
            "1   EXT0101  0x00013000    101      extension  yes         BUSYNA>105  no   yes       "
            "Reception  4\n"
            "2   CO0001   0x00011000    1        trunk      no          no          no   no        "
            "Berlin     -\n");

  // Only do-not-disturb now, and an empty name. Message waiting stays set from the SetLine above.
  fake_.SetLineState(1, LINEADDRFEATURE_FORWARDDND, 0, u"", "", 1);
  cli::Outcome dnd = cli::Qrvn({"lines", "--json"});
  ASSERT_EQ(dnd.status, 0) << dnd.err;
  const json row = json::parse(dnd.out)["lines"][1];
  EXPECT_EQ(row["doNotDisturb"], true);
  EXPECT_EQ(row["forwarding"], false);
  EXPECT_EQ(row["forward"], json::array());
  EXPECT_EQ(row["msgWait"], true);
  // The empty name is "", not null.
  EXPECT_EQ(row["pbxName"], "");
  EXPECT_EQ(row["classOfService"], 1);
}

// Reads one notification line after another from a service client until one passes.
json NextEvent(platform::LocalStream& stream, const std::function<bool(const json&)>& wanted) {
  std::string line;
  // Any read result other than a whole line ends the search, and null is returned, so callers
  // check is_null.
  while (stream.ReadLine(line, 20000, 1 << 20) == platform::LocalStream::ReadResult::Line) {
    json message = json::parse(line);
    // Responses, and events the predicate rejects, are skipped.
    if (message.value("method", "") == "event" && wanted(message["params"])) return message;
  }
  return nullptr;
}

TEST_F(LinesStateTest, TheServiceReadsALineAgainOnTheEventsThatChangeIt) {
  // The service's log says when the provider is up.
  std::mutex logMutex;
  std::condition_variable logged;
  std::string log;
  // Appends each line under the mutex and then wakes the waiter below.
  TelephonyService service({}, [&](const std::string& line) {
    {
      std::lock_guard guard(logMutex);
      log += line + "\n";
    }
    logged.notify_all();
  });
  std::string error;
  ASSERT_TRUE(service.Start(&error)) << error;
  {
    std::unique_lock lock(logMutex);
    // Waits up to 20 s for a log line containing ") up" before issuing any command.
    ASSERT_TRUE(logged.wait_for(lock, std::chrono::seconds(20), [&] {
      return log.find(") up") != std::string::npos;
    })) << log;
  }
  // Queries through the service's socket, so the answer is the service's current view rather than
  // a fresh read by the command.
  auto lines = [&] {
    cli::Outcome outcome = cli::Qrvn({"lines", "--json", "--socket", service.SocketPath()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return json::parse(outcome.out)["lines"];
  };
  // Baseline before any change: the extension is not forwarding.
  ASSERT_EQ(lines()[1]["forwarding"], false);

  std::unique_ptr<platform::LocalStream> client =
      platform::LocalStream::Connect(service.SocketPath(), &error);
  ASSERT_NE(client, nullptr) << error;
  // The first line read back is the reply to subscribe. It confirms the subscription before any
  // event is posted.
  ASSERT_TRUE(client->Write(R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})"
                            "\n"));
  std::string answer;
  ASSERT_EQ(client->ReadLine(answer, 20000, 1 << 20), platform::LocalStream::ReadResult::Line);

  // A change the provider has not announced yet is not shown: the service keeps its view.
  fake_.SetLineState(1, LINEADDRFEATURE_FORWARDFWD, LINEFORWARDMODE_UNCOND, u"106", "Reception", 2);
  fake_.SetLine(1, u"EXT0101", u"101", LINEDEVSTATUSFLAGS_INSERVICE | LINEDEVSTATUSFLAGS_MSGWAIT);
  // Still false: the service has not been told of the change.
  EXPECT_EQ(lines()[1]["forwarding"], false);

  // Each announcing event: once a client has it, `lines` shows the change.
  fake_.PostRaw(1, nullptr, LINE_ADDRESSSTATE, 0, LINEADDRESSSTATE_FORWARD, 0);
  ASSERT_FALSE(NextEvent(*client, [](const json& e) {
                 return e["message"] == "LINE_ADDRESSSTATE";
               }).is_null());
  json row = lines()[1];
  // LINE_ADDRESSSTATE with FORWARD makes the whole line be read again; msgWait and pbxName change
  // along with the forward list.
  EXPECT_EQ(row["forward"], json::parse(R"([{"mode":"UNCOND","to":"106"}])"));
  EXPECT_EQ(row["msgWait"], true);
  EXPECT_EQ(row["pbxName"], "Reception");

  fake_.SetLineState(1, 0, 0, u"", "Front desk", 6);
  // QR_SETCOS with class 6 comes after the features were cleared and the name changed.
  fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, tapi::QR_SETCOS, 6, 0);
  const json cos =
      NextEvent(*client, [](const json& e) { return e["message"] == "LINE_DEVSPECIFIC"; });
  EXPECT_EQ(cos["params"]["code"], "QR_SETCOS");
  EXPECT_EQ(cos["params"]["class"], 6);
  EXPECT_EQ(cos["params"]["type"], "feature");
  row = lines()[1];
  EXPECT_EQ(row["classOfService"], 6);
  EXPECT_EQ(row["pbxName"], "Front desk");
  // Forwarding is now false because the features were cleared before the event, so the re-read
  // covers more than the class of service.
  EXPECT_EQ(row["forwarding"], false);

  // An event that changes none of it leaves the view alone.
  fake_.SetLine(1, u"EXT0101", u"101", LINEDEVSTATUSFLAGS_INSERVICE);
  // RINGING changes none of the state. Message waiting was cleared in the fake, but the view keeps
  // it set.
  fake_.PostRaw(1, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_RINGING, 1, 1);
  ASSERT_FALSE(NextEvent(*client, [](const json& e) {
                 return e["message"] == "LINE_LINEDEVSTATE";
               }).is_null());
  // Still true after RINGING.
  EXPECT_EQ(lines()[1]["msgWait"], true);
  // QR_CLEARMW does announce a change, so the view then picks up the cleared message-waiting flag.
  fake_.PostRaw(1, nullptr, LINE_DEVSPECIFIC, tapi::QR_CLEARMW, 0xFFFFFFFF, 0);
  ASSERT_FALSE(NextEvent(*client, [](const json& e) {
                 return e["message"] == "LINE_DEVSPECIFIC";
               }).is_null());
  EXPECT_EQ(lines()[1]["msgWait"], false);

  // The SMDR line posted on the SYSTEM line comes with the event itself.
  fake_.SetSmdr("12/13 09:41 0101 CO0001 0301234567 00:02:05      ");
  fake_.PostRaw(0, nullptr, LINE_DEVSPECIFIC, tapi::QR_SMDR, 0, 0);
  // Picks the event by its line name rather than its message.
  const json smdr = NextEvent(*client, [](const json& e) { return e["line"] == "SYSTEM"; });
  EXPECT_EQ(smdr["params"]["code"], "QR_SMDR");
  EXPECT_EQ(smdr["params"]["type"], "accounting");
  // The trailing spaces of the SMDR text are trimmed in the event.
  EXPECT_EQ(smdr["params"]["smdr"], "12/13 09:41 0101 CO0001 0301234567 00:02:05");
  // `qrvn show SYSTEM` decodes it too.
  cli::Outcome show = cli::Qrvn({"show", "SYSTEM", "--json", "--socket", service.SocketPath()});
  ASSERT_EQ(show.status, 0) << show.err;
  // The show command through the socket reports the same trimmed text.
  EXPECT_EQ(json::parse(show.out)["devStatus"]["devSpecificDecoded"]["lastSmdrLine"],
            "12/13 09:41 0101 CO0001 0301234567 00:02:05");
  // The service must stop cleanly.
  EXPECT_TRUE(service.Stop());
}

}  // namespace
}  // namespace qrvn::service
