// The call query entry points: a call's information and status copied from the blocks its
// record keeps into the caller's structures (texts in UTF-16, CO-line identifications reduced
// to the outside number, the device-specific part repacked), the call's address and its
// application value. Each runs as a synchronous request on the call, so that no event changes
// or releases the call while it is read.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "provider/calls/call_identity.h"
#include "provider/calls/call_record.h"
#include "provider/calls/call_table.h"
#include "provider/control/request.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/line_events.h"
#include "provider/queries/answer.h"
#include "provider/queries/initial_blocks.h"
#include "provider/queries/query_support.h"
#include "tapi/tspi.h"

namespace qrvn::provider {
namespace {

constexpr uint32_t kCallInfoFixed = sizeof(LINECALLINFO);      // 324
constexpr uint32_t kCallStatusFixed = sizeof(LINECALLSTATUS);  // 56
// A text part of the model holds at most this many UTF-16 units, terminator included.
constexpr uint32_t kTextUnits = kIdTextSize / 2;
// Calls on queue lines carry one word of their own in the DevSpecific part.
constexpr uint32_t kQueueLineKind = 10;

// The conference block that the DevSpecific part of every other call holds: word 0 the number
// of parties, three words per party from word 1, party i's number text at byte 40 + 16 i.
constexpr uint32_t kPartyWords = 3;
constexpr uint32_t kPartyTextByte = 40;
constexpr uint32_t kPartyTextStride = 16;
// More parties than this would run into the texts: such a block is not a conference block.
constexpr uint32_t kMaxParties = (kPartyTextByte - 4) / (4 * kPartyWords);
// The repacked block: a head of five words, then five words per party, then the texts.
constexpr uint32_t kConferencedHeadSize = 20;
constexpr uint32_t kConferencedEntrySize = 20;

// One identification of a call: its flags field, its number part and its name part (each part
// a size field followed by its offset field).
struct Identification {
  uint32_t flags;
  IdPart number;
  uint32_t numberSize;
  IdPart name;
  uint32_t nameSize;
};
constexpr Identification kIdentifications[] = {
    {offsetof(LINECALLINFO, dwCallerIDFlags), IdPart::Caller,
     offsetof(LINECALLINFO, dwCallerIDSize), IdPart::CallerName,
     offsetof(LINECALLINFO, dwCallerIDNameSize)},
    {offsetof(LINECALLINFO, dwCalledIDFlags), IdPart::Called,
     offsetof(LINECALLINFO, dwCalledIDSize), IdPart::CalledName,
     offsetof(LINECALLINFO, dwCalledIDNameSize)},
    {offsetof(LINECALLINFO, dwConnectedIDFlags), IdPart::Connected,
     offsetof(LINECALLINFO, dwConnectedIDSize), IdPart::ConnectedName,
     offsetof(LINECALLINFO, dwConnectedIDNameSize)},
    {offsetof(LINECALLINFO, dwRedirectionIDFlags), IdPart::Redirection,
     offsetof(LINECALLINFO, dwRedirectionIDSize), IdPart::RedirectionName,
     offsetof(LINECALLINFO, dwRedirectionIDNameSize)},
    {offsetof(LINECALLINFO, dwRedirectingIDFlags), IdPart::Redirecting,
     offsetof(LINECALLINFO, dwRedirectingIDSize), IdPart::RedirectingName,
     offsetof(LINECALLINFO, dwRedirectingIDNameSize)},
};

// The size and offset fields a partial answer leaves at 0.
constexpr std::initializer_list<uint32_t> kCallInfoParts = {
    offsetof(LINECALLINFO, dwCallerIDSize),
    offsetof(LINECALLINFO, dwCallerIDOffset),
    offsetof(LINECALLINFO, dwCallerIDNameSize),
    offsetof(LINECALLINFO, dwCallerIDNameOffset),
    offsetof(LINECALLINFO, dwCalledIDSize),
    offsetof(LINECALLINFO, dwCalledIDOffset),
    offsetof(LINECALLINFO, dwCalledIDNameSize),
    offsetof(LINECALLINFO, dwCalledIDNameOffset),
    offsetof(LINECALLINFO, dwConnectedIDSize),
    offsetof(LINECALLINFO, dwConnectedIDOffset),
    offsetof(LINECALLINFO, dwConnectedIDNameSize),
    offsetof(LINECALLINFO, dwConnectedIDNameOffset),
    offsetof(LINECALLINFO, dwRedirectionIDSize),
    offsetof(LINECALLINFO, dwRedirectionIDOffset),
    offsetof(LINECALLINFO, dwRedirectionIDNameSize),
    offsetof(LINECALLINFO, dwRedirectionIDNameOffset),
    offsetof(LINECALLINFO, dwRedirectingIDSize),
    offsetof(LINECALLINFO, dwRedirectingIDOffset),
    offsetof(LINECALLINFO, dwRedirectingIDNameSize),
    offsetof(LINECALLINFO, dwRedirectingIDNameOffset),
    offsetof(LINECALLINFO, dwDevSpecificSize),
    offsetof(LINECALLINFO, dwDevSpecificOffset),
    offsetof(LINECALLINFO, dwCallDataSize),
    offsetof(LINECALLINFO, dwCallDataOffset),
};

// A text of the model, read no further than its room and the block.
std::string_view ModelText(LINECALLINFO* info, IdPart part) {
  const char* text = IdTextOf(info, part);
  if (text == nullptr) return {};
  const auto at = static_cast<uint32_t>(text - reinterpret_cast<const char*>(info));
  return {text, strnlen(text, std::min(kIdTextSize, kCallInfoSize - at))};
}

// The number an identification shows: a CO-line identification ("CO0012=0123456789") shows
// only the outside number behind the "=" that follows its six characters, and nothing without
// one; any other number is shown whole.
std::string_view ShownNumber(std::string_view text) {
  if (!text.empty() && text[0] == 'C') {
    return text.size() > 7 && text[6] == '=' ? text.substr(7) : std::string_view{};
  }
  return text;
}

// Appends the number and name of each identification and recomputes its flags from what is
// shown: a number or LINECALLPARTYID_UNKNOWN, and the name when there is one. A text that does
// not convert is not shown, so that the flags never name a part the answer lacks.
void AppendIdentifications(Answer& answer, LINECALLINFO* model) {
  for (const Identification& id : kIdentifications) {
    const std::u16string number = TextPart(ShownNumber(ModelText(model, id.number)), kTextUnits);
    const std::u16string name = TextPart(ModelText(model, id.name), kTextUnits);
    AppendText(answer, id.numberSize, number);
    AppendText(answer, id.nameSize, name);
    uint32_t flags = number.size() >= 2 ? LINECALLPARTYID_ADDRESS : LINECALLPARTYID_UNKNOWN;
    if (name.size() >= 2) flags |= LINECALLPARTYID_NAME;
    answer.Set(id.flags, flags);
  }
}

// Appends the call data an application set; a size of 0 or of the part's whole capacity (the
// value of a call on which none was set) means there is none.
void AppendCallData(Answer& answer, const LINECALLINFO& model) {
  const uint32_t size = model.dwCallDataSize;
  const uint32_t offset = model.dwCallDataOffset;
  const bool present = size != 0 && size < kCallDataSize && offset >= kCallInfoFixed &&
                       offset <= kCallInfoSize - size;
  const uint32_t at =
      present ? answer.Append(reinterpret_cast<const uint8_t*>(&model) + offset, size) : 0;
  answer.Set(offsetof(LINECALLINFO, dwCallDataSize), present ? size : 0);
  answer.Set(offsetof(LINECALLINFO, dwCallDataOffset), at);
}

// Appends the repacked conference block of n parties; its offset.
uint32_t AppendConferenced(Answer& answer, const uint8_t* part, uint32_t n) {
  const uint32_t head = answer.Reserve(kConferencedHeadSize + n * kConferencedEntrySize);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t entry = head + kConferencedHeadSize + i * kConferencedEntrySize;
    for (uint32_t w = 0; w < kPartyWords; ++w) {
      answer.Set(entry + 4 * w, BlockWord(part, 4 * (1 + kPartyWords * i + w)));
    }
    const uint32_t textAt = kPartyTextByte + kPartyTextStride * i;
    const auto* text = reinterpret_cast<const char*>(part + textAt);
    const std::string number(text, strnlen(text, kCallDevSpecificSize - textAt));
    const auto size = static_cast<uint32_t>(number.size() + 1);
    answer.Set(entry + 16, answer.Append(number.c_str(), size));
    answer.Set(entry + 12, size);
  }
  answer.Set(head, QR_CONFERENCED);
  answer.Set(head + 4, QR_ADDPARTY);
  answer.Set(head + 8, n);
  answer.Set(head + 12, answer.Size() - head - kConferencedHeadSize);
  answer.Set(head + 16, head + kConferencedHeadSize);
  return head;
}

// Appends the DevSpecific part: a queue-line call's word, or the conference block of a call
// with parties.
void AppendDevSpecific(Answer& answer, const LINECALLINFO& model, bool queueLine) {
  const uint8_t* part = reinterpret_cast<const uint8_t*>(&model) + kCallDevSpecificOffset;
  uint32_t at = 0;
  if (queueLine) {
    const uint32_t word = BlockWord(part, 0);
    at = answer.Append(&word, 4);
  } else if (const uint32_t n = BlockWord(part, 0); n != 0 && n <= kMaxParties) {
    at = AppendConferenced(answer, part, n);
  }
  answer.Set(offsetof(LINECALLINFO, dwDevSpecificSize), at != 0 ? answer.Size() - at : 0);
  answer.Set(offsetof(LINECALLINFO, dwDevSpecificOffset), at);
}

LONG CallInfoStep(AdmittedRequest& request, LINECALLINFO* out) {
  LINECALLINFO* model = InfoOf(request.call);
  if (model == nullptr) return LINEERR_INVALCALLHANDLE;
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  const uint32_t lineIndex = model->dwLineDeviceID >> 16;
  Answer answer(model, kCallInfoFixed);
  // The model keeps the call's LineAddressKey here; the telephony service knows the line by
  // its device ID.
  answer.Set(offsetof(LINECALLINFO, dwLineDeviceID),
             lineIndex + request.instance->lineDeviceIdBase);
  AppendIdentifications(answer, model);
  AppendCallData(answer, *model);
  AppendDevSpecific(answer, *model, DeviceKind(*request.instance, lineIndex) == kQueueLineKind);
  if (answer.Size() > TotalOf(out)) {
    // The fixed fields as the whole answer has them (device ID and flags included).
    DeliverPartial(out, answer.Data(), kCallInfoFixed, answer.Size(), kCallInfoParts);
    return 0;
  }
  Deliver(out, answer);
  return 0;
}

LONG CallStatusStep(AdmittedRequest& request, LINECALLSTATUS* out) {
  if (!ValidCall(request.call)) return LINEERR_INVALCALLHANDLE;
  if (!HeadWritable(out)) return LINEERR_STRUCTURETOOSMALL;
  const LINECALLSTATUS& model = *request.call->pCallStatus;
  if (TotalOf(out) < kCallStatusFixed) {
    DeliverPartial(out, &model, kCallStatusFixed, kCallStatusFixed, {});
    return 0;
  }
  Answer answer(&model, kCallStatusFixed);
  // The privilege is the telephony service's own, not the provider's.
  answer.Set(offsetof(LINECALLSTATUS, dwCallPrivilege),
             BlockWord(out, offsetof(LINECALLSTATUS, dwCallPrivilege)));
  answer.Set(offsetof(LINECALLSTATUS, dwDevSpecificSize), 0);
  answer.Set(offsetof(LINECALLSTATUS, dwDevSpecificOffset), 0);
  Deliver(out, answer);
  return 0;
}

// A synchronous request on a call, admitted like every request and answered directly.
RequestSpec CallQuery(const char* name, HDRVCALL hdCall, RequestCommand command) {
  RequestSpec spec;
  spec.name = name;
  spec.target = RequestTarget::Call(hdCall);
  spec.asynchronous = false;
  spec.command = std::move(command);
  return spec;
}

// Runs a call query that writes no provider-log lines of its own.
LONG RunQuiet(const RequestSpec& spec) {
  return OnWorkerThread([&spec] { return RunAdmitted(spec); });
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineGetCallInfo(HDRVCALL hdCall, LPLINECALLINFO lpCallInfo) {
  return RunRequest(CallQuery("TSPI_lineGetCallInfo", hdCall,
                              [lpCallInfo](AdmittedRequest& request, DRV_REQUESTID) {
                                return CallInfoStep(request, lpCallInfo);
                              }));
}

LONG TSPI_lineGetCallStatus(HDRVCALL hdCall, LPLINECALLSTATUS lpCallStatus) {
  return RunRequest(CallQuery("TSPI_lineGetCallStatus", hdCall,
                              [lpCallStatus](AdmittedRequest& request, DRV_REQUESTID) {
                                return CallStatusStep(request, lpCallStatus);
                              }));
}

LONG TSPI_lineGetCallAddressID(HDRVCALL hdCall, LPDWORD lpdwAddressID) {
  return RunQuiet(CallQuery("TSPI_lineGetCallAddressID", hdCall,
                            [lpdwAddressID](AdmittedRequest& request, DRV_REQUESTID) -> LONG {
                              if (lpdwAddressID == nullptr) return LINEERR_INVALPOINTER;
                              *lpdwAddressID = KeyOf(request.call) & 0xFFFF;
                              return 0;
                            }));
}

LONG TSPI_lineSetAppSpecific(HDRVCALL hdCall, DWORD dwAppSpecific) {
  return RunQuiet(CallQuery("TSPI_lineSetAppSpecific", hdCall,
                            [dwAppSpecific](AdmittedRequest& request, DRV_REQUESTID) -> LONG {
                              LINECALLINFO* info = InfoOf(request.call);
                              if (info == nullptr) return LINEERR_INVALCALLHANDLE;
                              info->dwAppSpecific = dwAppSpecific;
                              return 0;
                            }));
}

LONG TSPI_lineSetCallParams(DRV_REQUESTID /*dwRequestID*/, HDRVCALL /*hdCall*/,
                            DWORD /*dwBearerMode*/, DWORD /*dwMinRate*/, DWORD /*dwMaxRate*/,
                            const LINEDIALPARAMS* /*lpDialParams*/) {
  // The PBX offers no way to change a call's bearer, rate or dialling parameters.
  return LINEERR_OPERATIONFAILED;
}

}  // extern "C"
