// The call queries never write past a caller's dwTotalSize, never follow a call handle that is
// not a live call record, and always end the request they were admitted for, whatever the
// structure sizes, handles and values the call's LINECALLINFO and LINECALLSTATUS hold.
//
// A started model with calls in the table (a connected extension call, a trunk seizure with an
// outside number, a queue-line call) answers each input; then one more call is made and closed,
// so that its handle is stale. Input: op, handle kind, call choice, dwTotalSize (16 bits), then
// a stretch of bytes written into the chosen call's info block (offset 16 bits, count, bytes)
// and one into its status block, both put back afterwards. Seeds: fuzz/provider/corpus/call_query.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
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
#include "provider/core/notice_analyzer.h"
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
using qrvn::testing::ReleaseModelCalls;
using qrvn::testing::TestProvider;

constexpr uint32_t kLines = qrvn::testing::kCallModelLines;
constexpr uint32_t kQueueLine = qrvn::testing::kQueueQo;

// The telephony service's side of LINE_NEWCALL: it writes its handle through dwParam2.
void LineCallback(HTAPILINE, HTAPICALL, DWORD msg, DWORD_PTR, DWORD_PTR p2, DWORD_PTR) {
  if (msg == LINE_NEWCALL && p2 != 0) *reinterpret_cast<HTAPICALL*>(p2) = nullptr;
}

struct Setup {
  Setup() {
    ProcessAttach();
    CallModel model = MakeCallModel(100);
    if (model.provider == nullptr) __builtin_trap();
    provider = std::move(model.provider);
    CVN2448Driver& owner = provider->Instance();
    InstallCallEventHandlers();
    for (uint32_t line = 0; line < kLines; ++line) {
      provider->Line(line).eventProc = &LineCallback;
      owner.lineFlags.Set(line, 1);
    }
  }
  CVN2448Driver& Owner() { return provider->Instance(); }

  std::unique_ptr<TestProvider> provider;
};

// Writes a stretch of input bytes into a block from byte 12 on; the old bytes come back with
// Restore.
class Scribble {
 public:
  Scribble(void* block, uint32_t size, FuzzInput& in) : block_(static_cast<uint8_t*>(block)) {
    const uint32_t where = 12 + in.Word16() % (size - 12);
    const uint32_t count = in.Byte() % 64;
    at_ = where;
    saved_.assign(block_ + where, block_ + std::min(size, where + count));
    for (uint32_t i = 0; i < saved_.size(); ++i)
      block_[where + i] = static_cast<uint8_t>(in.Byte());
  }
  void Restore() {
    if (!saved_.empty()) std::memcpy(block_ + at_, saved_.data(), saved_.size());
  }

 private:
  uint8_t* block_;
  uint32_t at_ = 0;
  std::vector<uint8_t> saved_;
};

// An answered part lies inside what the answer used.
void CheckPart(const uint8_t* out, uint32_t sizeField, uint32_t used) {
  uint32_t size = 0;
  uint32_t offset = 0;
  std::memcpy(&size, out + sizeField, 4);
  std::memcpy(&offset, out + sizeField + 4, 4);
  if (size == 0) {
    if (offset != 0) __builtin_trap();
    return;
  }
  if (offset < sizeof(LINECALLINFO) || offset % 4 != 0 || offset > used || size > used - offset) {
    __builtin_trap();
  }
}

void CheckCallInfo(const uint8_t* out, uint32_t total) {
  uint32_t needed = 0;
  uint32_t used = 0;
  std::memcpy(&needed, out + 4, 4);
  std::memcpy(&used, out + 8, 4);
  if (used > total || used < 12 || needed < used) __builtin_trap();
  if (used < sizeof(LINECALLINFO)) return;
  for (uint32_t field :
       {offsetof(LINECALLINFO, dwCallerIDSize), offsetof(LINECALLINFO, dwCallerIDNameSize),
        offsetof(LINECALLINFO, dwCalledIDSize), offsetof(LINECALLINFO, dwCalledIDNameSize),
        offsetof(LINECALLINFO, dwConnectedIDSize), offsetof(LINECALLINFO, dwConnectedIDNameSize),
        offsetof(LINECALLINFO, dwRedirectionIDSize),
        offsetof(LINECALLINFO, dwRedirectionIDNameSize),
        offsetof(LINECALLINFO, dwRedirectingIDSize),
        offsetof(LINECALLINFO, dwRedirectingIDNameSize), offsetof(LINECALLINFO, dwCallDataSize),
        offsetof(LINECALLINFO, dwDevSpecificSize)}) {
    CheckPart(out, static_cast<uint32_t>(field), used);
  }
}

// Nothing of an admitted request is left behind.
void CheckEnded(Setup& setup) {
  CVN2448Driver& owner = setup.Owner();
  if (owner.admission.providerBusy.load() != 0) __builtin_trap();
  for (uint32_t line = 0; line < kLines; ++line) {
    if (setup.provider->Line(line).requestCount != 0) __builtin_trap();
  }
  for (CallRecord* call : ModelCalls(owner)) {
    if (call->dwRequestsInProgress.load() != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  CVN2448Driver& owner = setup.Owner();
  const uint32_t before = ProcessPool().Count();
  // A connected call 101 -> 102, a trunk seizure with an outside number, a queue-line call.
  const std::vector<uint8_t> ext1 = {kParamExtension, 0, 1, 0, 0};
  const std::vector<uint8_t> ext2 = {kParamExtension, 0, 2, 0, 0};
  const std::vector<uint8_t> ext3 = {kParamExtension, 0, 3, 0, 0};
  const std::vector<uint8_t> trunk = {kParamTrunk, 0, 0, 0, 1};
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext1}));
  DispatchMessage(owner, EventMessage(kDialingInform, {ext1, ext2}));
  DispatchMessage(owner, EventMessage(kAcceptInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kConnectInform, {ext2, ext1}));
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {trunk}));
  DispatchMessage(
      owner, EventMessage(kDialingInform, {trunk, {kParamDialled, '0'}, {0, '0', '1', '2', '3'}}));
  NewCall(owner, MakeLineAddressKey(kQueueLine), LINECALLSTATE_OFFERING, 0x00010002);
  const std::vector<CallRecord*> live = ModelCalls(owner);
  if (live.size() < 4) __builtin_trap();
  // The last call made is closed at once: its handle is stale, and nothing reuses its block
  // before the queries run.
  DispatchMessage(owner, EventMessage(kServiceBeginInform, {ext3}));
  const std::vector<CallRecord*> at103 = CallsAt(owner, MakeLineAddressKey(3));
  if (at103.size() != 1) __builtin_trap();
  CallRecord* released = at103[0];
  const HDRVCALL releasedHandle = CallHandleOf(released);
  if (TSPI_lineCloseCall(releasedHandle) != 0) __builtin_trap();

  FuzzInput in(data, size);
  const uint32_t op = in.Byte() % 6;
  const uint32_t handleKind = in.Byte() % 8;
  CallRecord* chosen = live[in.Byte() % live.size()];
  const uint32_t total = in.Word16();
  Scribble info(chosen->pCallInfo, kCallInfoSize, in);
  Scribble status(chosen->pCallStatus, kCallStatusSize, in);

  bool refused = true;
  HDRVCALL handle = nullptr;
  switch (handleKind) {
    case 0:
    case 1:
    case 2:
      handle = CallHandleOf(chosen);
      refused = false;
      break;
    case 3:
      handle = releasedHandle;
      break;
    case 4:  // inside a record
      handle = reinterpret_cast<HDRVCALL>(reinterpret_cast<uint8_t*>(chosen) + 1 +
                                          in.Byte() % (sizeof(CallRecord) - 1));
      break;
    case 5:  // a block that is not a record, or inside one
      handle = reinterpret_cast<HDRVCALL>(reinterpret_cast<uint8_t*>(chosen->pCallInfo) +
                                          in.Byte() % 64);
      break;
    case 6:
      handle = reinterpret_cast<HDRVCALL>(static_cast<uintptr_t>(in.Word64()));
      refused = false;  // may name a live record by chance
      break;
    default:
      break;
  }

  // The caller's structure is exactly as large as it says (at least its first word).
  std::vector<uint8_t> structure(total < 4 ? 4 : total);
  std::memcpy(structure.data(), &total, 4);
  const bool nullStructure = in.Byte() == 0xFF;
  void* s = nullStructure ? nullptr : structure.data();
  LONG result = 0;
  switch (op) {
    case 0:
      result = TSPI_lineGetCallInfo(handle, static_cast<LINECALLINFO*>(s));
      if (result == 0) CheckCallInfo(structure.data(), total);
      break;
    case 1: {
      result = TSPI_lineGetCallStatus(handle, static_cast<LINECALLSTATUS*>(s));
      uint32_t used = 0;
      std::memcpy(&used, structure.data() + (total >= 12 ? 8 : 0), 4);
      if (result == 0 && (total < 12 || (used != 12 && used != 56) || used > total)) {
        __builtin_trap();
      }
      break;
    }
    case 2: {
      DWORD address = 0;
      result = TSPI_lineGetCallAddressID(handle, nullStructure ? nullptr : &address);
      break;
    }
    case 3:
      result = TSPI_lineSetAppSpecific(handle, total);
      break;
    case 4:
      result = TSPI_lineSetCallParams(1, handle, 1, 0, 0, nullptr);
      if (result != LINEERR_OPERATIONFAILED) __builtin_trap();
      refused = false;
      break;
    default:
      // Two queries in a row on the same call.
      result = TSPI_lineGetCallInfo(handle, static_cast<LINECALLINFO*>(s));
      if (result == 0) CheckCallInfo(structure.data(), total);
      result = TSPI_lineGetCallStatus(handle, static_cast<LINECALLSTATUS*>(s));
      break;
  }
  if (refused && result != LINEERR_INVALCALLHANDLE) __builtin_trap();
  CheckEnded(setup);
  status.Restore();
  info.Restore();
  ReleaseModelCalls(owner);
  if (ProcessPool().Count() != before) __builtin_trap();
  return 0;
}
