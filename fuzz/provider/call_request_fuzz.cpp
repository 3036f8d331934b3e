// The call-control request front ends never follow a handle that is not a live record, never
// read a destination past its terminator, and always end the request they were admitted for:
// after every request and its completion the instance is free, no line or call counts a
// request, no command is pending and no block is left behind.
//
// A started model with calls in the table (a connected extension call, an offered call, a
// call held against trunk CO0001) answers each input; one more call is made and closed, so
// that its handle is stale. Input: op, handle kind, call choice, the PBX's answer (accept,
// refuse with a cause, fail), a 16-bit size or address ID, then the destination as UTF-16
// units (any values, up to 300 of them) and, for pickup, a group identifier. Seeds:
// fuzz/provider/corpus/call_request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "provider/calls/call_events.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/event_dispatch.h"
#include "provider/core/memory_pool.h"
#include "provider/core/process.h"
#include "tapi/tspi.h"
#include "tests/provider/call_model.h"
#include "tests/provider/line_model_fixture.h"

namespace {

using namespace qrvn::provider;
using qrvn::fuzz::FuzzInput;
using qrvn::testing::CallModel;
using qrvn::testing::DispatchMessage;
using qrvn::testing::EventMessage;
using qrvn::testing::MakeCallModel;
using qrvn::testing::ModelCalls;
using qrvn::testing::ModelDirectoryLines;
using qrvn::testing::ReleaseModelCalls;
using qrvn::testing::TestProvider;

constexpr uint32_t kLines = qrvn::testing::kCallModelLines;

// The PBX's answer to every command of one input.
struct Answer {
  uint32_t kind = 0;  // 0 accept, 1 refuse, 2 fail
  uint8_t cause = 0;
};
Answer g_answer;

int32_t FuzzDataComm(uint32_t, const uint8_t* request, int32_t, uint8_t* reply, int32_t size) {
  if (g_answer.kind == 2 || size < 9) return -1;
  if (g_answer.kind == 1) {
    const uint8_t refused[] = {request[0], kKindNegativeReply, request[2], 0, 1, 0, 2,
                               0,          g_answer.cause};
    std::memcpy(reply, refused, sizeof refused);
    return sizeof refused;
  }
  const uint8_t accepted[] = {request[0], kKindPositiveReply, request[2], 0};
  std::memcpy(reply, accepted, sizeof accepted);
  return sizeof accepted;
}

void LineCallback(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR, DWORD_PTR p2, DWORD_PTR) {
  if (msg == LINE_NEWCALL && p2 != 0) *reinterpret_cast<HTAPICALL*>(p2) = nullptr;
}
void Completion(DRV_REQUESTID, LONG) {}

struct Setup {
  Setup() {
    ProcessAttach();
    CallModel model = MakeCallModel(100);
    if (model.provider == nullptr) __builtin_trap();
    provider = std::move(model.provider);
    CVN2448Driver& owner = provider->Instance();
    lines = std::make_unique<ModelDirectoryLines>(owner);
    model.directory->SetLines(lines.get());
    owner.link.dataComm = &FuzzDataComm;
    owner.completion = &Completion;
    InstallCallEventHandlers();
    for (uint32_t line = 0; line < kLines; ++line) {
      provider->Line(line).eventProc = &LineCallback;
      owner.lineFlags.Set(line, 1);
    }
  }
  CVN2448Driver& Owner() { return provider->Instance(); }

  std::unique_ptr<TestProvider> provider;
  std::unique_ptr<ModelDirectoryLines> lines;
};

// A NUL-terminated UTF-16 text of up to 300 units read into text, or null.
const char16_t* Text(FuzzInput& in, std::u16string& text) {
  const uint32_t length = in.Word16() % 301;
  if (length == 300) return nullptr;
  text.clear();
  for (uint32_t i = 0; i < length; ++i) {
    const auto unit = static_cast<char16_t>(in.Word16());
    if (unit != 0) text.push_back(unit);
  }
  return text.c_str();
}

// Waits for the completion threads and reply jobs of the request.
void Settle() {
  while (Process().outstandingAsyncCount.load() != 0) std::this_thread::yield();
}

// Nothing of a request is left behind.
void CheckEnded(Setup& setup) {
  CVN2448Driver& owner = setup.Owner();
  if (owner.admission.providerBusy.load() != 0 || owner.admission.eventDispatchHold.load() != 0 ||
      owner.admission.activeRequestCount.load() != 0) {
    __builtin_trap();
  }
  for (uint32_t line = 0; line < kLines; ++line) {
    if (setup.provider->Line(line).requestCount != 0) __builtin_trap();
  }
  for (CallRecord* call : ModelCalls(owner)) {
    if (call->dwRequestsInProgress.load() != 0 || call->bCommandPending.load() != 0) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  CVN2448Driver& owner = setup.Owner();
  const uint32_t before = ProcessPool().Count();
  const std::vector<uint8_t> ext1 = {kParamExtension, 0, 1, 0, 0};
  const std::vector<uint8_t> ext2 = {kParamExtension, 0, 2, 0, 0};
  const std::vector<uint8_t> ext3 = {kParamExtension, 0, 3, 0, 0};
  // 101 -> 102 connected; 103 -> 101 offered; 101 holds a call against the trunk.
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext1}));
  DispatchMessage(owner, EventMessage(kDialingInform, {ext1, ext2}));
  DispatchMessage(owner, EventMessage(kAcceptInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kConnectInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext3}));
  DispatchMessage(owner, EventMessage(kDialingInform, {ext3, ext1}));
  DispatchMessage(owner, EventMessage(kAcceptInform, {ext1, ext3}));
  CallRecord* held = NewCall(owner, MakeLineAddressKey(1), LINECALLSTATE_ONHOLD);
  CallRecord* trunk = NewCall(owner, MakeLineAddressKey(4), LINECALLSTATE_CONNECTED);
  if (held == nullptr || trunk == nullptr || CreateCallLink(owner, trunk, held, {}, 0) == nullptr) {
    __builtin_trap();
  }
  const std::vector<CallRecord*> live = ModelCalls(owner);
  if (live.size() < 5) __builtin_trap();
  // A call made and closed at once: its handle is stale.
  CallRecord* released = NewCall(owner, MakeLineAddressKey(3), LINECALLSTATE_DIALTONE);
  const HDRVCALL releasedHandle = CallHandleOf(released);
  if (TSPI_lineCloseCall(releasedHandle) != 0) __builtin_trap();

  FuzzInput in(data, size);
  const uint32_t op = in.Byte() % 8;
  const uint32_t handleKind = in.Byte() % 6;
  const uint32_t choice = in.Byte();
  CallRecord* chosen = live[choice % live.size()];
  g_answer.kind = in.Byte() % 3;
  g_answer.cause = static_cast<uint8_t>(in.Byte());
  const uint32_t word = in.Word16();

  HDRVCALL hdCall = nullptr;
  HDRVLINE hdLine = nullptr;
  bool refused = true;
  switch (handleKind) {
    case 0:
    case 1:
      hdCall = CallHandleOf(chosen);
      hdLine = setup.provider->Handle(choice % kLines);
      refused = false;
      break;
    case 2:
      hdCall = releasedHandle;
      hdLine = reinterpret_cast<HDRVLINE>(reinterpret_cast<uint8_t*>(&setup.provider->Line(1)) + 1 +
                                          in.Byte() % 16);
      break;
    case 3:
      hdCall = reinterpret_cast<HDRVCALL>(static_cast<uintptr_t>(in.Word64()));
      hdLine = reinterpret_cast<HDRVLINE>(static_cast<uintptr_t>(in.Word64()));
      refused = false;  // may name a live record by chance
      break;
    case 4:  // a block that is not a record
      hdCall = reinterpret_cast<HDRVCALL>(reinterpret_cast<uint8_t*>(chosen->pCallInfo) +
                                          in.Byte() % 64);
      hdLine = reinterpret_cast<HDRVLINE>(chosen->pCallInfo);
      break;
    default:
      break;
  }
  std::u16string destinationText;
  std::u16string groupText;
  const char16_t* destination = Text(in, destinationText);
  const char16_t* group = Text(in, groupText);
  std::vector<char> userUserInfo(word % 64);
  const char* uui = in.Byte() % 2 == 0 ? nullptr : userUserInfo.data();
  HDRVCALL made = nullptr;
  const HTAPICALL htCall = reinterpret_cast<HTAPICALL>(uintptr_t{0x99});
  const DRV_REQUESTID id = 0x40;

  LONG result = 0;
  switch (op) {
    case 0:
      result = TSPI_lineMakeCall(id, hdLine, htCall, &made, destination, 0, nullptr);
      break;
    case 1:
      result = TSPI_lineDial(id, hdCall, destination, 0);
      break;
    case 2:
      result = TSPI_lineAnswer(id, hdCall, uui, word % 4);
      break;
    case 3:
      result = TSPI_lineDrop(id, hdCall, uui, word % 4);
      break;
    case 4:
    case 5:
      result = TSPI_linePickup(id, hdLine, word % 3, htCall, &made, destination, group);
      break;
    case 6:
      result = TSPI_lineRedirect(id, hdCall, destination, 0);
      break;
    default:
      if (TSPI_linePark(id, hdCall, word, destination, nullptr) != LINEERR_OPERATIONFAILED ||
          TSPI_lineUnpark(id, hdLine, word, htCall, &made, destination) !=
              LINEERR_OPERATIONFAILED) {
        __builtin_trap();
      }
      result = LINEERR_INVALCALLHANDLE;
      break;
  }
  Settle();
  // A handle that names no live record is never accepted.
  if (refused && result == static_cast<LONG>(id)) __builtin_trap();
  CheckEnded(setup);
  ReleaseModelCalls(owner);
  if (ProcessPool().Count() != before) __builtin_trap();
  return 0;
}
