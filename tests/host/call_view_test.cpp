// How the call view shows the data an application attached to a call: as text when a person
// can read it on one line, else in hex, so that no byte is lost or garbles a terminal; the IDs
// it gives calls, which no restart gives again; and which calls it holds when events arrive
// late, against a host running the fake provider.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/lib/telephony_host.h"
#include "host/service/call_ids.h"
#include "host/service/call_view.h"
#include "platform/sync.h"
#include "tests/host/fake_provider_control.h"
#include "tests/support/temp_root.h"

namespace qrvn::service {
namespace {

std::vector<uint8_t> BytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

TEST(CallViewTest, CallDataIsTextWhenReadableElseHex) {
  struct Case {
    std::vector<uint8_t> data;
    Json shown;
  };
  const Case cases[] = {
      {{}, nullptr},  // none, or emptied by data of size 0
      {BytesOf("order 42"), {{"text", "order 42"}}},
      {BytesOf("Gr\xC3\xB6\xC3\x9F"
               "e \xE6\xB3\xA8\xE6\x96\x87 \xF0\x9F\x93\x9E"),
       {{"text",
         "Gr\xC3\xB6\xC3\x9F"
         "e \xE6\xB3\xA8\xE6\x96\x87 \xF0\x9F\x93\x9E"}}},
      {BytesOf(std::string(128, 'x')), {{"text", std::string(128, 'x')}}},
      {{0, 255}, {{"hex", "00ff"}}},
      {BytesOf("line1\nline2"), {{"hex", "6c696e65310a6c696e6532"}}},  // would break the row
      {BytesOf("tab\t"), {{"hex", "74616209"}}},
      {BytesOf("del\x7F"), {{"hex", "64656c7f"}}},
      {{'a', 0xC2, 0x85}, {{"hex", "61c285"}}},   // U+0085, a control character in UTF-8
      {{'a', 0xC3}, {{"hex", "61c3"}}},           // cut in the middle of a character
      {{0xC0, 0xAF}, {{"hex", "c0af"}}},          // an overlong "/"
      {{0xED, 0xA0, 0x80}, {{"hex", "eda080"}}},  // a surrogate is not UTF-8
      {{'o', 'k', 0}, {{"hex", "6f6b00"}}},       // a C string's terminator is data too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Json(c.data).dump());
    EXPECT_EQ(CallDataJson(c.data), c.shown);
  }
}

// Each start takes the next run from the file and writes it back at once, so that a crash
// after it still never hands out that run's IDs again; a file that holds no run is refused.
TEST(IdSourceTest, EachStartTakesANewRunAndRefusesAFileItCannotRead) {
  testing::TempRoot root;
  const std::string path = root.Path() + "/ids";
  std::string error;
  for (uint64_t run : {1u, 2u, 3u}) {
    std::unique_ptr<IdSource> ids = IdSource::Open(path, &error);
    ASSERT_NE(ids, nullptr) << error;
    EXPECT_EQ(ids->Next(), run * IdSource::kPerRun + 1);
    EXPECT_EQ(ids->Next(), run * IdSource::kPerRun + 2);
  }
  struct Bad {
    const char* contents;
    const char* says;
  };
  const Bad bad[] = {{"call log\n", "holds no run number"},
                     {"             9007198\n", "every run number is used"}};
  for (const Bad& b : bad) {
    std::ofstream(path) << b.contents;
    error.clear();
    EXPECT_EQ(IdSource::Open(path, &error), nullptr) << b.contents;
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
  // The last run keeps every ID below 2^53, exact in every JSON reader.
  std::ofstream(path) << IdSource::kLastRun - 1 << "\n";
  std::unique_ptr<IdSource> last = IdSource::Open(path, &error);
  ASSERT_NE(last, nullptr) << error;
  EXPECT_LT(last->Run() * IdSource::kPerRun + IdSource::kPerRun - 1, uint64_t{1} << 53);
}

// The host's dispatcher is held up at the first event while a call's events are posted and
// the host is acted on; once let go, it delivers them all to the view. Events the provider
// posted before the host let the call go (at its idle state, or with its line when the
// provider stopped) then arrive after it: none may leave the call in the view for good.
TEST(CallViewTest, EventsDeliveredAfterTheHostLetTheCallGoLeaveNoCall) {
  constexpr uint32_t kGuardMs = 20000;  // reached only by a failing test
  constexpr DWORD kLine = 1;            // EXT0101 of the fake
  const auto hdCall = reinterpret_cast<HDRVCALL>(uintptr_t{0x51});
  using host::TelephonyHost;
  struct Case {
    const char* name;
    // Posts the call's events (the call's host handle given) and does what lets it go.
    std::function<void(host_testing::FakeProviderControl&, TelephonyHost&, CallView&, HTAPICALL)>
        letGo;
  };
  const Case cases[] = {
      {"a late event after its idle state",
       [](auto& fake, TelephonyHost&, CallView&, HTAPICALL call) {
         fake.Post(kLine, call, LINE_CALLSTATE, LINECALLSTATE_PROCEEDING);
         fake.Post(kLine, call, LINE_CALLSTATE, LINECALLSTATE_IDLE);
         fake.Post(kLine, call, LINE_CALLSTATE, LINECALLSTATE_PROCEEDING);
         fake.Post(kLine, call, LINE_CALLINFO, LINECALLINFOSTATE_RELATEDCALLID);
       }},
      {"its provider stopped (the service forgets the lines)",
       [](auto& fake, TelephonyHost& host, CallView& view, HTAPICALL call) {
         fake.Post(kLine, call, LINE_CALLSTATE, LINECALLSTATE_PROCEEDING);
         ASSERT_TRUE(host.StopProvider(7));
         view.ForgetLines(0, 3);
       }},
  };
  host_testing::FakeProviderControl fake;
  fake.SetCall(hdCall, LINECALLSTATE_PROCEEDING, LINECALLORIGIN_INTERNAL, u"101", u"102");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot root;
    std::string error;
    std::unique_ptr<IdSource> ids = IdSource::Open(root.Path() + "/ids", &error);
    ASSERT_NE(ids, nullptr) << error;
    platform::ManualResetEvent release;
    platform::ManualResetEvent drained;
    CallView* view = nullptr;
    TelephonyHost host(
        [&](const host::HostEvent& event) {
          release.Wait(kGuardMs);
          view->Apply(event, "EXT0101");
        },
        [&] { drained.Set(); });
    CallView calls(host, *ids);
    view = &calls;
    ASSERT_EQ(host.StartProvider({7, QRVN_FAKE_PROVIDER}).result, 0);
    ASSERT_EQ(host.OpenLine(kLine), 0);

    const HTAPICALL call =
        fake.Post(kLine, nullptr, LINE_NEWCALL, reinterpret_cast<DWORD_PTR>(hdCall));
    ASSERT_NE(call, nullptr);
    c.letGo(fake, host, calls, call);
    // Nothing is delivered before this: the dispatcher waits in the first event.
    drained.Reset();
    release.Set();
    ASSERT_TRUE(drained.Wait(kGuardMs));
    EXPECT_EQ(host.DriverCall(call), nullptr) << "the host has let the call go";
    EXPECT_EQ(calls.Size(), 0u) << calls.Calls(std::nullopt).dump();
    host.Shutdown();
  }
  fake.SetCall(hdCall, 0, 0, u"", u"");
}

}  // namespace
}  // namespace qrvn::service
