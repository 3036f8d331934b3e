// The event intake never reads outside an event, whatever the bytes: the input goes through
// the receive callback's queue into the analyzer's buffer and through the dispatch table
// (code check, device gate, trace), and once more as an exactly sized queued record.
//
// The call events run against a started model with calls in the table: each input is cut
// into messages that are dispatched in turn after held, consultation and conference calls have
// been set up (the hold, transfer and conference handlers come with the feature handlers), and
// the table must stay walkable, every record in it valid, and every record released at
// the end (nothing leaks, nothing is freed twice). Extension 101 starts each run with a message
// waiting from 102 and forwarding on busy to 103, so that feature status reports find state to
// change; bit 3 of the mode byte paces forwarding reports, bit 4 keeps internal and external
// forwarding apart. Seeds: fuzz/provider/corpus/event_dispatch (a byte of open lines, a mode
// byte, then length-prefixed messages).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "provider/calls/call_events.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/memory_pool.h"
#include "provider/core/notice_analyzer.h"
#include "provider/core/process.h"
#include "provider/features/feature_events.h"
#include "provider/features/feature_status.h"
#include "provider/session/state_events.h"
#include "tests/provider/call_model.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::fuzz::FuzzInput;
using qrvn::testing::CallModel;
using qrvn::testing::DispatchMessage;
using qrvn::testing::EventMessage;
using qrvn::testing::MakeCallModel;
using qrvn::testing::ReleaseModelCalls;
using qrvn::testing::TestProvider;

// A handler that reads every parameter of its event, as the real handlers do.
bool ReadingHandler(CVN2448Driver&, const EventView& event) {
  uint32_t sum = 0;
  for (size_t i = 0; i < event.params.size(); ++i) {
    for (uint8_t byte : event.Value(i)) sum += byte;
  }
  return sum != 0xFFFFFFFF;
}

// The telephony service's side of LINE_NEWCALL: it writes its handle through dwParam2.
void LineCallback(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR, DWORD_PTR p2, DWORD_PTR) {
  if (msg == LINE_NEWCALL && p2 != 0) *reinterpret_cast<HTAPICALL*>(p2) = nullptr;
}

// The snapshot reply of the PBX: taken from the input.
std::vector<uint8_t> g_snapshot;
int32_t SnapshotDataComm(uint32_t, const uint8_t*, int32_t, uint8_t* reply, int32_t size) {
  if (g_snapshot.empty()) return -1;
  const size_t n = g_snapshot.size() < static_cast<size_t>(size) ? g_snapshot.size() : size;
  std::memcpy(reply, g_snapshot.data(), n);
  return static_cast<int32_t>(n);
}

constexpr uint32_t kLines = qrvn::testing::kCallModelLines;

// The feature status handler of a PBX that forwards internal and external calls apart.
bool SeparateForwardingReport(CVN2448Driver& owner, const EventView& event) {
  return ApplyFeatureStatReport(owner, event, FeatureReportSettings{true});
}

// Frees the extensions' message-waiting lists and starts their report and accounting pacing
// afresh.
void ResetFeatureState(TestProvider& provider) {
  for (uint32_t line = 0; line < kLines; ++line) {
    AddressRecord* address = provider.Line(line).addressTable[0];
    if (provider.Line(line).lineKind != kLineExtension || address == nullptr) continue;
    ReleaseOriginatorList(*address->addressStatus);
    address->lastForwardTick = 0;
    address->forwardDeferredCount = 0;
    address->forwardAppliedCount = 0;
    address->lastDeliveryTick = 0;
    address->deferredCount = 0;
    address->deliveredCount = 0;
  }
}

struct Setup {
  Setup() {
    ProcessAttach();
    CallModel model = MakeCallModel(100);
    if (model.provider == nullptr) __builtin_trap();
    provider = std::move(model.provider);
    analyzer = model.analyzer;
    CVN2448Driver& owner = provider->Instance();
    owner.link.dataComm = &SnapshotDataComm;
    for (const EventSpec& spec : EventTable()) SetEventHandler(spec.code, &ReadingHandler);
    InstallCallEventHandlers();
    InstallFeatureEventHandlers();
    InstallStateEventHandlers();
  }
  CVN2448Driver& Owner() { return provider->Instance(); }

  std::unique_ptr<TestProvider> provider;
  EventAnalyzer* analyzer = nullptr;
};

// Every record of every list must be a valid call of that list.
void CheckTable(CVN2448Driver& owner) {
  for (uint32_t line = 0; line < kLines; ++line) {
    CallPlace place;
    if (!PlaceOf(owner, MakeLineAddressKey(line), place)) __builtin_trap();
    const std::vector<CallRecord*> calls = CallsOf(place.list);
    if (calls.size() != place.list->dwCount) __builtin_trap();
    for (CallRecord* call : calls) {
      if (!ValidCall(call) || InfoOf(call) == nullptr || KeyOf(call) != place.key) {
        __builtin_trap();
      }
    }
  }
}

void RunCallEvents(Setup& setup, const uint8_t* data, size_t size) {
  CVN2448Driver& owner = setup.Owner();
  FuzzInput in(data, size);
  // The first byte chooses which lines are open (all without it); the next one the snapshot's
  // mode.
  const uint32_t open = in.Left() > 0 ? in.Byte() : 0xFF;
  const uint32_t mode = in.Byte();
  for (uint32_t line = 0; line < kLines; ++line) {
    const bool isOpen = (open >> (line % 8) & 1) != 0;
    setup.provider->Line(line).eventProc = isOpen ? &LineCallback : nullptr;
    owner.lineFlags.Set(line, isOpen ? 1 : 0);
  }
  g_snapshot = EventMessage(0x26, {{static_cast<uint8_t>(mode % 8)}, {1, 0, 1, 0, 0}});
  owner.config.fwdDndDelay = (mode & 0x08) != 0 ? 1000 : 0;
  SetEventHandler(kFeatureStatReportInform,
                  (mode & 0x10) != 0 ? &SeparateForwardingReport : &FeatureStatReportInform);
  ResetFeatureState(*setup.provider);
  const uint32_t before = ProcessPool().Count();
  // The three extensions.
  const std::vector<uint8_t> ext1 = {1, 0, 1, 0, 0};
  const std::vector<uint8_t> ext2 = {1, 0, 2, 0, 0};
  const std::vector<uint8_t> ext3 = {1, 0, 3, 0, 0};
  // 101: a message waiting from 102, forwarding on busy to 103.
  DispatchMessage(owner, EventMessage(kFeatureStatReportInform, {ext1, {3}, {1}, ext2}));
  DispatchMessage(owner, EventMessage(kFeatureStatReportInform,
                                      {ext1, {1}, {1}, {2}, {1, 0, 0, 0, 0, '1', '0', '3'}}));
  // 101 talks to 102, holds it, consults 103 and conferences both; then 102 holds the
  // conference and starts a consultation, and a conference set up on 103 waits for its party
  // (as TSPI_lineSetupConference leaves it): held, consultation and conference calls.
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext1}));
  DispatchMessage(owner, EventMessage(kDialingInform, {ext1, ext2}));
  DispatchMessage(owner, EventMessage(kAcceptInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kConnectInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kHeldInform, {ext1, ext2}));
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext1}));
  DispatchMessage(owner, EventMessage(kDialingInform, {ext1, ext3}));
  DispatchMessage(owner, EventMessage(kAcceptInform, {ext3, ext1}));
  DispatchMessage(owner, EventMessage(kConnectInform, {ext3, ext1}));
  DispatchMessage(owner, EventMessage(kConferencedInform, {ext1, ext3, ext2}));
  DispatchMessage(owner, EventMessage(kHeldInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext2}));
  const uint32_t key3 = MakeLineAddressKey(3);
  if (CallRecord* pending = NewCall(owner, key3, LINECALLSTATE_ONHOLDPENDCONF, 0, true);
      pending != nullptr) {
    if (ConferenceRecord* record = AttachConference(pending); record != nullptr) {
      record->pPartyCall1 = CallsAt(owner, key3).front();
      record->dwPartyKey1 = key3;
    }
  }
  CheckTable(owner);
  // The rest of the input, cut into messages: a length byte, then that many bytes.
  for (int count = 0; in.Left() > 0 && count < 16; ++count) {
    const std::vector<uint8_t> message = in.Piece();
    if (message.size() < 4) continue;
    DispatchMessage(owner, message);
    CheckTable(owner);
  }
  // Deferred events come round once more, then the queue is emptied.
  for (uint32_t pass = setup.analyzer->Queue().Count(); pass > 0; --pass) {
    uint8_t buffer[kDequeueBuffer] = {};
    const int32_t length = setup.analyzer->Queue().Dequeue(buffer, sizeof buffer);
    if (length <= 0) break;
    DispatchEvent(owner, buffer, length);
    CheckTable(owner);
  }
  setup.analyzer->Queue().Clear();
  ReleaseModelCalls(owner);
  ResetFeatureState(*setup.provider);
  // Links shared by calls that went first stay until their last call; none may remain now.
  if (ProcessPool().Count() != before) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  CVN2448Driver& owner = setup.Owner();
  for (uint32_t line = 0; line < kLines; ++line) owner.lineFlags.Set(line, 0);
  // As a message from the link driver.
  if (size <= static_cast<size_t>(kMaxMessage)) {
    std::vector<uint8_t> message(data, data + size);
    if (setup.analyzer->OnReceive(message.data(), static_cast<int32_t>(size)) == 1) {
      uint8_t buffer[kDequeueBuffer] = {};
      int32_t length = setup.analyzer->Queue().Dequeue(buffer, sizeof buffer);
      if (length != static_cast<int32_t>(size) + kEventRecordHeader) __builtin_trap();
      DispatchEvent(owner, buffer, length);
    }
  }
  // As a queued record of exactly its own size.
  std::vector<uint8_t> record(data, data + size);
  DispatchEvent(owner, record.data(),
                static_cast<int32_t>(record.size() > 0x7FFFFFFF ? 0x7FFFFFFF : record.size()));
  setup.analyzer->Queue().Clear();
  ReleaseModelCalls(owner);
  // As a sequence of call events against calls in the table.
  RunCallEvents(setup, data, size);
  return 0;
}
