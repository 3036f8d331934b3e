// Calls end to end: the PBX simulator's call model, moved through its control socket, reports
// each call to the provider over the real link driver on a pseudo-terminal; the provider,
// loaded by the telephony host, turns them into LINE_NEWCALL, LINE_CALLSTATE and LINE_CALLINFO
// on the lines the host opened, and answers TSPI_lineGetCallStatus and TSPI_lineGetCallInfo
// with each call's state and parties as it goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/cli/host_session.h"
#include "host/lib/event_decoder.h"
#include "host/lib/provider_list.h"
#include "host/lib/tapi_answer.h"
#include "host/lib/telephony_host.h"
#include "pbxsim/control.h"
#include "pbxsim/model.h"
#include "pbxsim/simulator.h"
#include "platform/registry.h"
#include "tests/integration/simulated_pbx.h"
#include "tests/support/temp_root.h"

namespace {

using qrvn::host::HostEvent;
using qrvn::platform::RegistryKey;

// What the provider answers for a call: its LINECALLSTATUS and LINECALLINFO, as read by the
// telephony service.
struct CallView {
  LONG statusResult = -1;
  LONG infoResult = -1;
  DWORD state = 0;
  DWORD mode = 0;
  DWORD origin = 0;
  DWORD reason = 0;
  DWORD callerFlags = 0;
  std::string caller;
  std::string called;
  std::string connected;
};

// The answers a test expects for a call.
struct ExpectedView {
  DWORD state;
  DWORD mode;
  DWORD origin;
  std::string caller;
  std::string called;
  std::string connected;
};

class CallEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    sim_ = qrvn::testing::StartSimulatedPbx(
        root_,
        [this](const std::string& line) {
          std::lock_guard lock(logMutex_);
          simLog_ += line + "\n";
        },
        control_, error);
    ASSERT_NE(sim_, nullptr) << error;

    RegistryKey key;
    ASSERT_TRUE(qrvn::testing::InstallProviderOn(1, key, error)) << error;
    {
      // The first start learns the PBX's line count and asks to be started again.
      qrvn::host::TelephonyHost first;
      first.Start();
      first.Shutdown();
    }

    host_ = std::make_unique<qrvn::host::TelephonyHost>([this](const HostEvent& event) {
      std::lock_guard lock(eventsMutex_);
      events_.push_back(event);
      eventsChanged_.notify_all();
    });
    for (const auto& status : host_->Start()) ASSERT_EQ(status.result, 0) << status.error;
    names_ = qrvn::cli::LineNames(*host_);
    for (uint32_t id = 0; id < names_.size(); ++id) ASSERT_EQ(host_->OpenLine(id), 0) << names_[id];
  }

  void TearDown() override {
    if (host_) host_->Shutdown();
    if (sim_) sim_->Stop();
    if (!HasFailure()) return;
    std::lock_guard logLock(logMutex_);
    std::fprintf(stderr, "simulator log:\n%s", simLog_.c_str());
    std::lock_guard lock(eventsMutex_);
    std::fprintf(stderr, "events:\n");
    for (const HostEvent& e : events_) std::fprintf(stderr, "%s\n", EventText(e).c_str());
  }

  std::string EventText(const HostEvent& event) const {
    const std::string name = event.deviceId < names_.size() ? names_[event.deviceId] : "";
    return qrvn::host::EventLine(qrvn::host::DecodeEvent(event, name));
  }

  // Carries out one action through the control socket, as `qrvn-pbxsim ctl` does.
  void Act(const std::string& action) {
    std::vector<std::string> answers;
    std::string error;
    ASSERT_TRUE(qrvn::pbxsim::SendActions(control_, {action}, answers, &error)) << error;
    ASSERT_EQ(answers, std::vector<std::string>{"ok"}) << action;
  }

  // The call events of one line, decoded without the handles (they differ from run to run).
  std::vector<std::string> CallEventsOf(const std::string& lineName) {
    std::lock_guard lock(eventsMutex_);
    return CallEventsLocked(lineName);
  }

  // Waits until the line has had an event whose decoded text contains text; the bound is
  // generous, as the events cross the simulator, the link driver and the provider's threads.
  bool WaitFor(const std::string& lineName, const std::string& text) {
    std::unique_lock lock(eventsMutex_);
    return eventsChanged_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& e : CallEventsLocked(lineName)) {
        if (e.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // The names of the lines that have had call events.
  std::set<std::string> LinesWithCallEvents() {
    std::lock_guard lock(eventsMutex_);
    std::set<std::string> lines;
    for (const HostEvent& e : events_) {
      if (IsCallEvent(e) && e.deviceId < names_.size()) lines.insert(names_[e.deviceId]);
    }
    return lines;
  }

  // The provider's answers for the newest call of a line, through TSPI_lineGetCallStatus and
  // TSPI_lineGetCallInfo with the buffers grown as the provider asks.
  CallView ViewOf(const std::string& lineName) {
    uint32_t deviceId = HostEvent::kNoDevice;
    HDRVCALL hdCall = nullptr;
    {
      std::lock_guard lock(eventsMutex_);
      for (const HostEvent& e : events_) {
        if (e.message == LINE_NEWCALL && e.deviceId < names_.size() &&
            names_[e.deviceId] == lineName) {
          deviceId = e.deviceId;
          hdCall = e.hdCall;
        }
      }
    }
    CallView view;
    const qrvn::host::TspiTable* tspi = host_->ProviderOf(deviceId);
    if (tspi == nullptr || hdCall == nullptr) return view;
    std::vector<uint8_t> status;
    view.statusResult = host_->QueryStructure(
        [&](void* b) {
          return tspi->TSPI_lineGetCallStatus(hdCall, static_cast<LINECALLSTATUS*>(b));
        },
        status);
    if (view.statusResult == 0) {
      const auto fixed = qrvn::host::TapiAnswer(status).Fixed<LINECALLSTATUS>();
      view.state = fixed.dwCallState;
      view.mode = fixed.dwCallStateMode;
    }
    std::vector<uint8_t> info;
    view.infoResult = host_->QueryStructure(
        [&](void* b) { return tspi->TSPI_lineGetCallInfo(hdCall, static_cast<LINECALLINFO*>(b)); },
        info);
    if (view.infoResult == 0) {
      const qrvn::host::TapiAnswer answer(info);
      const auto fixed = answer.Fixed<LINECALLINFO>();
      view.origin = fixed.dwOrigin;
      view.reason = fixed.dwReason;
      view.callerFlags = fixed.dwCallerIDFlags;
      auto text = [&](DWORD size, DWORD offset) {
        return answer.Text(size, offset, STRINGFORMAT_UNICODE).value_or("<outside>");
      };
      view.caller = text(fixed.dwCallerIDSize, fixed.dwCallerIDOffset);
      view.called = text(fixed.dwCalledIDSize, fixed.dwCalledIDOffset);
      view.connected = text(fixed.dwConnectedIDSize, fixed.dwConnectedIDOffset);
    }
    return view;
  }

  // Checks the provider's answers for the newest call of a line.
  void ExpectView(const std::string& lineName, const ExpectedView& expected) {
    SCOPED_TRACE(lineName);
    const CallView v = ViewOf(lineName);
    ASSERT_EQ(v.statusResult, 0);
    ASSERT_EQ(v.infoResult, 0);
    EXPECT_EQ(v.state, expected.state);
    EXPECT_EQ(v.mode, expected.mode);
    EXPECT_EQ(v.origin, expected.origin);
    EXPECT_EQ(v.caller, expected.caller);
    EXPECT_EQ(v.called, expected.called);
    EXPECT_EQ(v.connected, expected.connected);
  }

  size_t EventCount() {
    std::lock_guard lock(eventsMutex_);
    return events_.size();
  }

  // Every call event of the line carries the host's handle of the call its LINE_NEWCALL made.
  void ExpectOneCallHandlePerCall(const std::string& lineName) {
    std::lock_guard lock(eventsMutex_);
    HTAPICALL current = nullptr;
    for (const HostEvent& e : events_) {
      if (!IsCallEvent(e) || e.message == LINE_LINEDEVSTATE || e.deviceId >= names_.size() ||
          names_[e.deviceId] != lineName) {
        continue;
      }
      if (e.message == LINE_NEWCALL) current = e.call;
      EXPECT_NE(e.call, nullptr) << EventText(e);
      EXPECT_EQ(e.call, current) << EventText(e);
    }
  }

  qrvn::testing::TempRoot root_;
  std::unique_ptr<qrvn::pbxsim::Simulator> sim_;
  std::string control_;
  std::unique_ptr<qrvn::host::TelephonyHost> host_;
  std::vector<std::string> names_;
  std::mutex logMutex_;
  std::string simLog_;
  std::mutex eventsMutex_;
  std::condition_variable eventsChanged_;
  std::vector<HostEvent> events_;

 private:
  static bool IsCallEvent(const HostEvent& e) {
    // A line rings while a call is offered to it: that is part of the call's story too.
    return e.message == LINE_NEWCALL || e.message == LINE_CALLSTATE || e.message == LINE_CALLINFO ||
           e.message == LINE_CALLDEVSPECIFIC ||
           (e.message == LINE_LINEDEVSTATE && (e.param1 & LINEDEVSTATE_RINGING) != 0);
  }

  std::vector<std::string> CallEventsLocked(const std::string& lineName) const {
    std::vector<std::string> out;
    for (const HostEvent& e : events_) {
      if (!IsCallEvent(e) || e.deviceId >= names_.size() || names_[e.deviceId] != lineName) {
        continue;
      }
      qrvn::host::DecodedEvent decoded = qrvn::host::DecodeEvent(e, lineName);
      std::erase_if(decoded.fields, [](const auto& field) {
        return field.first == "line" || field.first == "name" || field.first == "call" ||
               field.first == "hdCall";
      });
      out.push_back(qrvn::host::EventLine(decoded));
    }
    return out;
  }
};

using Events = std::vector<std::string>;

TEST_F(CallEvents, InternalCallIsDialledAnsweredAndCleared) {
  Act("dial 101 102");
  ASSERT_TRUE(WaitFor("EXT0101", "state=RINGBACK"));
  ASSERT_TRUE(WaitFor("EXT0102", "LINE_CALLDEVSPECIFIC"));
  // The caller hears ringback; the called party is offered the call, both with their parties.
  ExpectView("EXT0101", {LINECALLSTATE_RINGBACK, 0, LINECALLORIGIN_OUTBOUND, "101", "102", ""});
  ExpectView("EXT0102", {LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, LINECALLORIGIN_INTERNAL,
                         "101", "102", ""});
  Act("answer 102");
  ASSERT_TRUE(WaitFor("EXT0101", "state=CONNECTED"));
  ASSERT_TRUE(WaitFor("EXT0102", "state=CONNECTED"));
  ExpectView("EXT0101", {LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE, LINECALLORIGIN_OUTBOUND,
                         "101", "102", "102"});
  ExpectView("EXT0102", {LINECALLSTATE_CONNECTED, LINECONNECTEDMODE_ACTIVE, LINECALLORIGIN_INTERNAL,
                         "101", "102", "101"});
  Act("hangup 101");
  ASSERT_TRUE(WaitFor("EXT0101", "state=IDLE"));
  ASSERT_TRUE(WaitFor("EXT0102", "state=DISCONNECTED"));
  ExpectView("EXT0102", {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL,
                         LINECALLORIGIN_INTERNAL, "101", "102", "101"});
  // The caller's call went idle and the host deallocated it: its handle is refused now.
  const CallView gone = ViewOf("EXT0101");
  EXPECT_EQ(gone.statusResult, LINEERR_INVALCALLHANDLE);
  EXPECT_EQ(gone.infoResult, LINEERR_INVALCALLHANDLE);
  // 102 stays off-hook after its partner cleared: its call goes idle only when it hangs up.
  const size_t beforeSecondHangUp = EventCount();
  Act("hangup 102");
  ASSERT_TRUE(WaitFor("EXT0102", "state=IDLE"));
  {
    std::lock_guard lock(eventsMutex_);
    size_t idle = events_.size();
    for (size_t i = 0; i < events_.size(); ++i) {
      const HostEvent& e = events_[i];
      if (e.message == LINE_CALLSTATE && e.param1 == LINECALLSTATE_IDLE &&
          e.deviceId < names_.size() && names_[e.deviceId] == "EXT0102") {
        idle = i;
      }
    }
    EXPECT_GE(idle, beforeSecondHangUp) << "EXT0102 went idle before it hung up";
  }

  // The caller: off-hook, the number dialled, the called party alerted, answered, cleared by
  // its own hang-up (so straight to idle, without a disconnected state).
  EXPECT_EQ(CallEventsOf("EXT0101"),
            (Events{
                "LINE_NEWCALL",
                "LINE_CALLSTATE state=DIALTONE mode=NORMAL media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=DIALING media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=PROCEEDING media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=ORIGIN",
                "LINE_CALLINFO changed=REASON",
                "LINE_CALLSTATE state=RINGBACK media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=RELATEDCALLID",
                "LINE_CALLSTATE state=CONNECTED media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=CONNECTEDID",
                "LINE_CALLSTATE state=IDLE media=INTERACTIVEVOICE",
            }));
  // The called party: offered (with the provider's ringing notice), answered, disconnected by
  // the caller, idle once it hung up too.
  EXPECT_EQ(CallEventsOf("EXT0102"),
            (Events{
                "LINE_NEWCALL",
                "LINE_CALLSTATE state=OFFERING media=INTERACTIVEVOICE",
                "LINE_LINEDEVSTATE states=RINGING ringMode=0 ringCount=0",
                "LINE_CALLDEVSPECIFIC param1=0x2711 param2=0x0 param3=0x0",
                "LINE_CALLSTATE state=CONNECTED media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=CONNECTEDID",
                "LINE_CALLSTATE state=DISCONNECTED mode=NORMAL media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=IDLE media=INTERACTIVEVOICE",
            }));
  ExpectOneCallHandlePerCall("EXT0101");
  ExpectOneCallHandlePerCall("EXT0102");
  EXPECT_EQ(LinesWithCallEvents(), (std::set<std::string>{"EXT0101", "EXT0102"}))
      << "every line is open; only the two parties' lines may see the call";
}

TEST_F(CallEvents, IncomingTrunkCallIsOfferedToTheExtension) {
  Act("incoming 1 from 0612345678 to 101");
  ASSERT_TRUE(WaitFor("EXT0101", "LINE_CALLDEVSPECIFIC"));
  ASSERT_TRUE(WaitFor("CO0001", "changed=RELATEDCALLID"));
  // The outside caller is shown by its number alone, not by the trunk that brought it.
  ExpectView("EXT0101", {LINECALLSTATE_OFFERING, LINEOFFERINGMODE_ACTIVE, LINECALLORIGIN_EXTERNAL,
                         "0612345678", "101", ""});
  ExpectView("CO0001",
             {LINECALLSTATE_RINGBACK, 0, LINECALLORIGIN_OUTBOUND, "0612345678", "101", ""});

  EXPECT_EQ(CallEventsOf("EXT0101"), (Events{
                                         "LINE_NEWCALL",
                                         "LINE_CALLSTATE state=OFFERING media=INTERACTIVEVOICE",
                                         "LINE_LINEDEVSTATE states=RINGING ringMode=0 ringCount=0",
                                         "LINE_CALLDEVSPECIFIC param1=0x2711 param2=0x0 param3=0x0",
                                     }));
  // The PBX reports the trunk as the calling device, so its line shows the outside party's
  // call being placed through it.
  EXPECT_EQ(CallEventsOf("CO0001"),
            (Events{
                "LINE_NEWCALL",
                "LINE_CALLSTATE state=DIALTONE mode=NORMAL media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=DIALING media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=PROCEEDING media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=ORIGIN",
                "LINE_CALLINFO changed=REASON",
                "LINE_CALLSTATE state=RINGBACK media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=RELATEDCALLID",
            }));
  ExpectOneCallHandlePerCall("EXT0101");
  ExpectOneCallHandlePerCall("CO0001");
  EXPECT_EQ(LinesWithCallEvents(), (std::set<std::string>{"CO0001", "EXT0101"}));
}

TEST_F(CallEvents, CallToABusyExtensionReportsBusy) {
  Act("busy 103");
  Act("dial 101 103");
  ASSERT_TRUE(WaitFor("EXT0101", "state=BUSY"));
  ExpectView("EXT0101",
             {LINECALLSTATE_BUSY, LINEBUSYMODE_STATION, LINECALLORIGIN_OUTBOUND, "101", "103", ""});
  Act("hangup 101");
  ASSERT_TRUE(WaitFor("EXT0101", "state=IDLE"));

  // A failed attempt shows the dialling that led to it before the busy state.
  EXPECT_EQ(CallEventsOf("EXT0101"),
            (Events{
                "LINE_NEWCALL",
                "LINE_CALLSTATE state=DIALTONE mode=NORMAL media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=DIALING media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=PROCEEDING media=INTERACTIVEVOICE",
                "LINE_CALLINFO changed=ORIGIN",
                "LINE_CALLINFO changed=REASON",
                // The busy state's detail is in the call's status, not in the event.
                "LINE_CALLSTATE state=BUSY media=INTERACTIVEVOICE",
                "LINE_CALLSTATE state=IDLE media=INTERACTIVEVOICE",
            }));
  ExpectOneCallHandlePerCall("EXT0101");
  EXPECT_EQ(LinesWithCallEvents(), (std::set<std::string>{"EXT0101"}))
      << "the busy extension is in no call the PBX reports";
}

TEST_F(CallEvents, FailedCallsAreDisconnectedWithTheirCause) {
  struct Case {
    const char* setUp;  // an action that makes the attempt fail, or ""
    const char* dial;
    const char* mode;
    DWORD modeValue;
    const char* called;  // what the caller's call shows as called
  };
  const Case cases[] = {
      {"", "dial 101 999", "mode=BADADDRESS", LINEDISCONNECTMODE_BADADDRESS, ""},
      {"dnd 103 on", "dial 101 103", "mode=DONOTDISTURB", LINEDISCONNECTMODE_DONOTDISTURB, "103"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dial);
    {
      std::lock_guard lock(eventsMutex_);
      events_.clear();
    }
    if (*c.setUp != '\0') Act(c.setUp);
    Act(c.dial);
    ASSERT_TRUE(WaitFor("EXT0101", "state=DISCONNECTED"));
    ExpectView("EXT0101", {LINECALLSTATE_DISCONNECTED, c.modeValue, LINECALLORIGIN_OUTBOUND, "101",
                           c.called, ""});
    Act("hangup 101");
    ASSERT_TRUE(WaitFor("EXT0101", "state=IDLE"));
    const Events events = CallEventsOf("EXT0101");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], std::string("LINE_CALLSTATE state=DISCONNECTED ") +
                                             c.mode + " media=INTERACTIVEVOICE");
    EXPECT_EQ(events.back(), "LINE_CALLSTATE state=IDLE media=INTERACTIVEVOICE");
    ExpectOneCallHandlePerCall("EXT0101");
  }
}

}  // namespace
