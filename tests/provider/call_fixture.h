// A running instance for the call-tracking tests: a small device model (extensions 101, 102
// and 103, trunk CO0001, a door phone, an outgoing paging group, the QO queue line and a DISA
// port) with its device directory, an event intake without threads (so that deferred events
// stay in its queue), the call table's release operations and event handlers, and a line
// callback that records every posted event.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "call_model.h"
#include "line_model_fixture.h"
#include "provider/calls/call_events.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/core/device_directory.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/notice_analyzer.h"
#include "provider/core/process.h"
#include "provider/core/provider_log.h"
#include "provider/features/feature_events.h"
#include "provider_test_support.h"
#include "tests/support/temp_root.h"

namespace qrvn::testing {

// Device parameters as the PBX writes them.
inline std::vector<uint8_t> ExtParam(uint16_t deviceId) {
  return {provider::kParamExtension, static_cast<uint8_t>(deviceId >> 8),
          static_cast<uint8_t>(deviceId), 0, 0};
}
inline std::vector<uint8_t> ExtByNumber(const std::string& number) {
  std::vector<uint8_t> p{provider::kParamExtension, 0, 0, 0, 0};
  p.insert(p.end(), number.begin(), number.end());
  p.push_back(0);
  return p;
}
inline std::vector<uint8_t> TrunkParam(uint16_t number) {
  return {provider::kParamTrunk, 0, 0, static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number)};
}
inline std::vector<uint8_t> DialledParam(const std::string& digits) {
  std::vector<uint8_t> p{provider::kParamDialled};
  p.insert(p.end(), digits.begin(), digits.end());
  return p;
}
inline std::vector<uint8_t> DoorParam(uint8_t index) {
  return {provider::kParamDoorPhone, index};
}
inline std::vector<uint8_t> KindParam(uint8_t kind) {
  return {kind, 0, 0, 0};
}
// A device list (kind 14): its first byte is both the kind and the size n of the list
// (n * 8 + 3 bytes), then two zero bytes and the bit map of device indexes, counted from 1.
inline std::vector<uint8_t> DeviceList(std::initializer_list<uint16_t> ids) {
  std::vector<uint8_t> list(14 * 8 + 3, 0);
  list[0] = 14;
  for (uint16_t id : ids) list[3 + (id - 1) / 8] |= static_cast<uint8_t>(1u << ((id - 1) % 8));
  return list;
}

// Extensions of the model as the device directory encodes them, and by number.
inline const std::vector<uint8_t> kDevice101 = {1, 0, 0, 0, 1, '1', '0', '1'};
inline const std::vector<uint8_t> kDevice102 = {1, 0, 0, 0, 2, '1', '0', '2'};
inline const std::vector<uint8_t> kDevice103 = {1, 0, 0, 0, 3, '1', '0', '3'};
inline const std::vector<uint8_t> kNumber102 = {1, 0, 0, 0, 0, '1', '0', '2'};
inline const std::vector<uint8_t> kNumber103 = {1, 0, 0, 0, 0, '1', '0', '3'};

using Params = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;

// A CTI event: code, kind 1, then (tag, value) parameters.
inline std::vector<uint8_t> CtiEvent(uint8_t code, const Params& params) {
  std::vector<uint8_t> message{code, provider::kKindRequest, 0, 0};
  for (const auto& [tag, value] : params) {
    message.push_back(tag);
    message.push_back(static_cast<uint8_t>(value.size() >> 8));
    message.push_back(static_cast<uint8_t>(value.size()));
    message.insert(message.end(), value.begin(), value.end());
  }
  return message;
}

// A queued record around a message.
inline std::vector<uint8_t> QueuedRecord(const std::vector<uint8_t>& message, uint32_t tick,
                                         uint32_t fresh = 1) {
  std::vector<uint8_t> record(provider::kEventRecordHeader + message.size());
  provider::SetRecordHeader(record.data(), tick, fresh);
  std::memcpy(record.data() + provider::kEventRecordHeader, message.data(), message.size());
  return record;
}

// One event the provider posted.
struct PostedEvent {
  HTAPILINE line;
  HTAPICALL call;
  DWORD msg;
  DWORD_PTR p1;
  DWORD_PTR p2;
  DWORD_PTR p3;
};

inline std::vector<PostedEvent>* g_callEvents = nullptr;
inline uintptr_t g_nextTapiCall = 0x5000;
// Events come from threads of their own as well (gathering timers, reply jobs), several at
// once: they are recorded under this lock.
inline std::mutex g_callEventsMutex;

// Records one event, or completion, under the lock.
inline void KeepCallEvent(const PostedEvent& event) {
  std::lock_guard<std::mutex> lock(g_callEventsMutex);
  if (g_callEvents != nullptr) g_callEvents->push_back(event);
}

// A LINE_DEVSPECIFIC the provider posted: its code and two values.
struct DevSpecific {
  DWORD code;
  DWORD_PTR value1;
  DWORD_PTR value2;
  bool operator==(const DevSpecific&) const = default;
};

// The line callback of the tests: records the event and, for LINE_NEWCALL, hands out a TAPI
// call handle through dwParam2 as the telephony service does.
inline void RecordCallEvent(HTAPILINE line, HTAPICALL call, DWORD msg, DWORD_PTR p1, DWORD_PTR p2,
                            DWORD_PTR p3) {
  if (msg == LINE_NEWCALL && p2 != 0) {
    std::lock_guard<std::mutex> lock(g_callEventsMutex);
    *reinterpret_cast<HTAPICALL*>(p2) = reinterpret_cast<HTAPICALL>(g_nextTapiCall++);
  }
  KeepCallEvent({line, call, msg, p1, p2, p3});
}

class CallFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace provider;
    ASSERT_TRUE(ProcessAttach());
    SetProviderLogSettings({1, 4000000});
    g_callEvents = &events_;
    CallModel model = MakeCallModel(kBase);
    ASSERT_NE(model.provider, nullptr);
    provider_ = std::move(model.provider);
    directory_ = model.directory;
    analyzer_ = model.analyzer;
    CVN2448Driver& owner = provider_->Instance();
    owner.config.debug = 1;
    owner.config.logFileSize = 4000000;
    InstallCallEventHandlers();
    InstallFeatureEventHandlers();
  }

  void TearDown() override {
    using namespace provider;
    provider_.reset();
    ClearEventHandlers();
    CallRelease() = EmptyCallRelease();
    g_callEvents = nullptr;
    ProcessDetach();
    SetProviderLogSettings({0, 0});
  }

  static constexpr uint32_t kBase = 60;

  provider::CVN2448Driver& Owner() { return provider_->Instance(); }
  provider::LineDevice& L(uint32_t index) { return provider_->Line(index); }

  // Opens a line as TSPI_lineOpen leaves it: callback, handle and LineOpenFlags entry.
  void OpenLine(uint32_t index) {
    L(index).eventProc = &RecordCallEvent;
    L(index).htLine = reinterpret_cast<HTAPILINE>(uintptr_t{0x100} + index);
    Owner().lineFlags.Set(index, 1);
  }
  void OpenAll() {
    for (uint32_t i = 0; i < Owner().NumberOfLines(); ++i) OpenLine(i);
  }

  // Dispatches one event through the dispatch table, as NoticeAnalyzeThread does.
  provider::DispatchOutcome Dispatch(uint8_t code, const Params& params, uint32_t tick = 0) {
    std::vector<uint8_t> record = QueuedRecord(CtiEvent(code, params), tick);
    return provider::DispatchEvent(Owner(), record.data(), static_cast<int32_t>(record.size()));
  }
  // Dispatches a raw message as it came.
  provider::DispatchOutcome DispatchRaw(const std::vector<uint8_t>& message, uint32_t tick = 0) {
    std::vector<uint8_t> record = QueuedRecord(message, tick);
    return provider::DispatchEvent(Owner(), record.data(), static_cast<int32_t>(record.size()));
  }
  // An event from the link, queued as the link driver's receive callback queues it.
  void Arrive(uint8_t code, const Params& params) {
    const std::vector<uint8_t> message = CtiEvent(code, params);
    ASSERT_EQ(analyzer_->OnReceive(message.data(), static_cast<int32_t>(message.size())), 1);
  }
  // Takes every record queued so far (events that arrived, events put back) out of the
  // analyzer's queue and dispatches it as NoticeAnalyzeThread does.
  size_t RunDeferred() {
    size_t count = 0;
    for (uint32_t pass = analyzer_->Queue().Count(); pass > 0; --pass) {
      uint8_t buffer[provider::kDequeueBuffer] = {};
      uint64_t arrival = 0;
      const int32_t length = analyzer_->Queue().Dequeue(buffer, sizeof buffer, &arrival);
      if (length <= 0) break;
      analyzer_->DispatchQueued(buffer, length, arrival);
      ++count;
    }
    return count;
  }

  // The calls of a line's address, in list order.
  std::vector<provider::CallRecord*> Calls(uint32_t line) {
    return provider::CallsAt(Owner(), KeyOfLine(line));
  }
  // The only call of a line (null unless there is exactly one).
  provider::CallRecord* Only(uint32_t line) {
    auto calls = Calls(line);
    return calls.size() == 1 ? calls[0] : nullptr;
  }
  uint32_t State(uint32_t line) { return provider::StateOf(Only(line)); }
  // The call states a line's calls were reported in, in order.
  std::vector<DWORD> StatesPosted(uint32_t line) {
    std::vector<DWORD> states;
    for (const PostedEvent& e : events_) {
      if (e.line == L(line).htLine && e.msg == LINE_CALLSTATE) states.push_back(e.p1);
    }
    return states;
  }
  // The events of one message code posted for a line.
  std::vector<PostedEvent> Posted(uint32_t line, DWORD msg) {
    std::vector<PostedEvent> found;
    for (const PostedEvent& e : events_) {
      if (e.line == L(line).htLine && e.msg == msg) found.push_back(e);
    }
    return found;
  }
  // The LINE_DEVSPECIFIC events posted for a line.
  std::vector<DevSpecific> DevSpecifics(uint32_t line) {
    std::vector<DevSpecific> found;
    for (const PostedEvent& e : Posted(line, LINE_DEVSPECIFIC)) {
      found.push_back({static_cast<DWORD>(e.p1), e.p2, e.p3});
    }
    return found;
  }
  // The identification text of a call's LINECALLINFO.
  static std::string IdText(provider::CallRecord* call, provider::IdPart part) {
    const char* text = provider::IdTextOf(provider::InfoOf(call), part);
    return text != nullptr ? std::string(text) : std::string("<none>");
  }

  // The whole extension-to-extension call 101 -> 102 up to the offer at 102.
  void Offer101To102() {
    Dispatch(provider::kServiceBeginInform, {{1, ExtParam(1)}});
    Dispatch(provider::kDialingInform, {{1, ExtParam(1)}, {2, ExtParam(2)}});
    Dispatch(provider::kAcceptInform, {{1, ExtParam(2)}, {2, ExtParam(1)}});
  }

  TempRoot root_;
  std::vector<PostedEvent> events_;
  std::unique_ptr<TestProvider> provider_;
  provider::PbxDeviceDirectory* directory_ = nullptr;
  provider::EventAnalyzer* analyzer_ = nullptr;
};

}  // namespace qrvn::testing
