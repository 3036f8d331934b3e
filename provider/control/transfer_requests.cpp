// TSPI_lineSetupTransfer, TSPI_lineCompleteTransfer and TSPI_lineBlindTransfer.
#include "provider/control/transfer_requests.h"

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/control/call_requests.h"
#include "provider/control/made_call.h"
#include "provider/control/pbx_command.h"
#include "provider/control/request.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/process.h"
#include "provider/core/provider_log.h"
#include "provider/core/request_failure.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

// The part of LINECALLPARAMS the request reads, and the most bytes of the number it consults
// (UTF-16 with its NUL: 39 characters).
constexpr uint32_t kCallParamsSize = 176;
// ConsultNumber rejects an address whose dwOrigAddressSize is above this.
constexpr uint32_t kMaxConsultDigits = 80;
// The first byte of the refusals of a dial after which the PBX keeps the consultation.
constexpr uint8_t kDialRefusalKeeps = 0x09;

// The code's text up to its first NUL. A code that fills all four bytes with no NUL is read as
// four characters.
std::string_view CodeText(const char (&code)[4]) {
  return {code, strnlen(code, sizeof code)};
}

// ---- Setup transfer ----

// The number to consult from the call parameters: 0 with dial set when they were given, or
// LINEERR_INVALCALLPARAMS.
LONG ConsultNumber(const LINECALLPARAMS* params, DialString& digits, bool& dial) {
  // Cleared first so that every early return leaves dial false. No call parameters is a success
  // with no number, so the consultation is made without a dial.
  dial = false;
  if (params == nullptr) return 0;
  // The offset and size are added in 64 bits so that a large offset cannot wrap past dwTotalSize.
  // For example, offset 0xFFFFFFF0 plus size 0x20 would give 0x10 in 32 bits and pass the check.
  if (params->dwTotalSize < kCallParamsSize || params->dwAddressMode == 0 ||
      uint64_t{params->dwOrigAddressOffset} + params->dwOrigAddressSize > params->dwTotalSize ||
      params->dwOrigAddressSize > kMaxConsultDigits) {
    return LINEERR_INVALCALLPARAMS;
  }
  // Call parameters carry their texts in UTF-16, like every TSPI string.
  std::u16string wide(params->dwOrigAddressSize / sizeof(char16_t), u'\0');
  // Only whole UTF-16 units are copied: a size of 7 bytes gives 3 characters (6 bytes), and the
  // odd byte is dropped.
  std::memcpy(wide.data(), reinterpret_cast<const uint8_t*>(params) + params->dwOrigAddressOffset,
              wide.size() * sizeof(char16_t));
  // Cuts the text at its first NUL, so a size that counts the terminator or padding does not add
  // characters: "123" given as 8 bytes becomes 3 characters.
  wide.resize(std::u16string_view(wide.c_str()).size());
  std::string ansi;
  if (!platform::Utf16ToAnsi(wide, ansi)) return LINEERR_INVALCALLPARAMS;
  const auto length = static_cast<int32_t>(ansi.size());
  // FilterDialString works on the ANSI copy in place. It returns the new length, or a negative
  // value for digits it rejects.
  std::memcpy(digits.text.data(), ansi.data(), ansi.size());
  const int32_t filtered = FilterDialString(digits.text.data(), length);
  if (filtered < 0) return LINEERR_INVALCALLPARAMS;
  digits.length = filtered;
  dial = true;
  return 0;
}

// What the setup-transfer completion thread needs: the instance (held until it is over), the
// consultation call and the commands' parameters.
struct SetupTransferJob {
  // The counts are taken as the job is built, so the library and the instance outlive it from the
  // start. They are kept optional so the thread, or the failed-start path, can end them before the
  // shared job itself goes.
  explicit SetupTransferJob(CVN2448Driver& instance) : owner(instance) { counts.emplace(owner); }
  CVN2448Driver& owner;
  std::optional<CompletionCounts> counts;
  // Moved in from the admitted request, so the instance stays taken until the thread gives it
  // back.
  InstanceHold hold;
  DRV_REQUESTID requestId = 0;
  CallRecord* call = nullptr;
  // Kept so the thread can check that the record still belongs to this handle before it touches
  // the call.
  HDRVCALL handle = nullptr;
  DeviceParam own;
  bool dial = false;
  DialledNumberParam destination;
  // Set by the front end once its worker has ended. The thread waits on it before its first
  // command.
  CompletionRelease release;
};

// The refusals of the dial after which the consultation call stays (09 11, 09 14, 09 15): the
// PBX took the consultation, the number is left to dial.
bool KeepsConsultation(const CommandReply& reply) {
  // A cause is read only from a first parameter of at least two bytes.
  if (reply.outcome != CommandReply::Outcome::Refused || reply.cause == 0) return false;
  // A nonzero cause means the first parameter was read, so params[0] exists in the message.
  const uint8_t first = reply.message[reply.params[0].offset];
  return first == kDialRefusalKeeps &&
         (reply.cause == 0x11 || reply.cause == 0x14 || reply.cause == 0x15);
}

// The completion goes to the failure reporter, then to the instance's completion callback when
// there is one, then to the log. The log names only 0 and LINEERR_INVALCALLPARAMS; it writes any
// other nonzero result as LINEERR_OPERATIONFAILED.
void Complete(CVN2448Driver& owner, DRV_REQUESTID requestId, LONG result) {
  ReportRequestFailure(requestId, result);
  if (owner.completion != nullptr) owner.completion(requestId, result);
  const char* code = result == 0                         ? "0"
                     : result == LINEERR_INVALCALLPARAMS ? "LINEERR_INVALCALLPARAMS"
                                                         : "LINEERR_OPERATIONFAILED";
  WriteProviderLog(LogFormat("LINE_REPLY, RequestID=x%x, Code=%s", requestId, code));
}

// The completion thread: the consultation command, then the dial when a number was given. The
// instance stays held throughout, so no other request or event comes between the two.
void RunSetupTransfer(SetupTransferJob& job) {
  // No command goes to the PBX before TSPI_lineSetupTransfer has returned and written the
  // consultation handle.
  job.release->Wait();
  CVN2448Driver& owner = job.owner;
  // One reply buffer is used for both commands. The dial's reply overwrites the consultation's.
  auto reply = std::make_unique<CommandReply>();
  const MessageParam consult[] = {job.own.As(1)};
  ExchangeCommand(owner, kConsultationCommand, consult, *reply);
  LONG result = reply->Accepted() ? 0 : LINEERR_OPERATIONFAILED;
  bool report = true;
  // The dial is sent only after the PBX accepted the consultation.
  if (result == 0 && job.dial) {
    const MessageParam dial[] = {job.own.As(1), job.destination.As(2)};
    ExchangeCommand(owner, kMakeCallCommand, dial, *reply);
    // A dial that never reached the PBX fails the request. A refusal is instead sorted between the
    // two cases below.
    if (reply->outcome == CommandReply::Outcome::NotSent) {
      result = LINEERR_OPERATIONFAILED;
    } else if (KeepsConsultation(*reply)) {
      // The request still completes with 0 and the call is kept, but no DIALTONE state is reported
      // for it.
      report = false;
    } else if (!reply->Accepted()) {
      // Any other refusal of the number fails the request as bad call parameters, and the
      // consultation call is undone below.
      result = LINEERR_INVALCALLPARAMS;
    }
  }
  // A line close may have released the call meanwhile.
  CallRecord* call = CallOfHandle(job.handle) == job.call ? job.call : nullptr;
  // On failure the call is undone and the instance given back before the completion. On success
  // the completion goes first and the DIALTONE state is reported while the instance is still held.
  if (result != 0 || !report) {
    if (result != 0 && call != nullptr) UndoMadeCall(owner, call);
    job.hold.Release();
    Complete(owner, job.requestId, result);
  } else {
    Complete(owner, job.requestId, 0);
    if (call != nullptr) ReportState(owner, call, LINECALLSTATE_DIALTONE, 0);
    job.hold.Release();
  }
  // The last touch of the instance: an unload waits for these counts.
  job.counts.reset();
}

LONG SetupTransferStep(AdmittedRequest& request, DRV_REQUESTID requestId, HTAPICALL htConsultCall,
                       LPHDRVCALL lphdConsultCall, const LINECALLPARAMS* params,
                       const CompletionRelease& release) {
  // Checked before any record or thread is made for the request.
  if (Process().providerUnloading.load() != 0) {
    NoteRequestFailure("the provider is being unloaded");
    return LINEERR_OPERATIONFAILED;
  }
  CallRecord* call = request.call;
  // Only a connected call can start a consultation.
  if (StateOf(call) != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
  CVN2448Driver& owner = *request.instance;
  const uint32_t key = KeyOf(call);
  CallPlace place;
  // The call's key must name a place, and that place must be on the admitted line.
  if (key == 0 || !PlaceOf(owner, key, place) || place.line != request.line) {
    return LINEERR_INVALCALLHANDLE;
  }
  DialString digits;
  bool dial = false;
  // The call parameters are read only once the call itself has passed its checks.
  if (LONG checked = ConsultNumber(params, digits, dial); checked != 0) return checked;
  // Every call at the same address is checked. One mark makes the whole request fail.
  for (const CallRecord* other : CallsAt(owner, key)) {
    // A call of the address is already part of a transfer or conference.
    if (other->dwCallMark != kMarkNone) {
      NoteRequestFailure("a call of the address is already part of a transfer or conference");
      return LINEERR_OPERATIONFAILED;
    }
  }
  // The consultation record exists, in DIALTONE, before either command is sent. Each failure path
  // below undoes it.
  CallRecord* consultation = NewCall(owner, key, LINECALLSTATE_DIALTONE);
  if (consultation == nullptr) return LINEERR_NOMEM;
  consultation->htCall = htConsultCall;
  const DeviceParam own = EncodeKey(owner, key);
  if (!own.Valid()) {
    UndoMadeCall(owner, consultation);
    return LINEERR_INVALCALLHANDLE;
  }
  // Shared, so the thread's copy of the lambda keeps the job alive after this function returns.
  auto job = std::make_shared<SetupTransferJob>(owner);
  job->own = own;
  job->dial = dial;
  if (dial) job->destination = DialledNumber(digits);
  job->requestId = requestId;
  job->call = consultation;
  job->handle = CallHandleOf(consultation);
  job->release = release;
  // From here the job, not the request, holds the instance, so the worker gives nothing back when
  // the command returns.
  job->hold = std::move(request.hold);
  // If the thread does not start, the hold goes back to the request for the worker to release, the
  // counts end, and the record is undone.
  if (!platform::StartDetachedThread([job] { RunSetupTransfer(*job); })) {
    request.hold = std::move(job->hold);
    job->counts.reset();
    UndoMadeCall(owner, consultation);
    return LINEERR_NOMEM;
  }
  // The thread sends nothing before the request has returned.
  *lphdConsultCall = job->handle;
  return static_cast<LONG>(requestId);
}

// ---- Complete transfer ----

// The state rules of the transfer mode: 0, LINEERR_INVALCALLSTATE, LINEERR_INVALTRANSFERMODE,
// or LINEERR_OPERATIONFAILED for a conference without room for its call's handle.
LONG CheckMode(DWORD mode, uint32_t consultState, LPHDRVCALL lphdConfCall) {
  // A transfer accepts a consultation that is ringing back, busy or connected.
  if (mode == LINETRANSFERMODE_TRANSFER) {
    return StateIn(consultState,
                   {LINECALLSTATE_RINGBACK, LINECALLSTATE_BUSY, LINECALLSTATE_CONNECTED})
               ? 0
               : LINEERR_INVALCALLSTATE;
  }
  if (mode == LINETRANSFERMODE_CONFERENCE) {
    if (consultState != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
    // A conference needs a connected consultation and somewhere to write the conference call's
    // handle.
    return lphdConfCall == nullptr ? LINEERR_OPERATIONFAILED : 0;
  }
  // Any mode other than transfer or conference.
  return LINEERR_INVALTRANSFERMODE;
}

// The commands' devices: the own device, the held party's, and in conference mode the
// consulted party's.
struct TransferDevices {
  DeviceParam own;
  DeviceParam held;
  DeviceParam consulted;
};

// The party on the other slot of the consultation's link. A party of 0 means the consultation has
// not reached anyone yet.
LONG ConsultedParty(CVN2448Driver& owner, const CallRecord* consult, uint32_t own,
                    DeviceParam& consulted) {
  uint32_t party = 0;
  if (!OtherSlotKey(LinkOf(consult), consult, own, party)) return LINEERR_INVALCALLHANDLE;
  if (party == 0) {
    NoteRequestFailure("the consultation call has no other party yet");
    return LINEERR_OPERATIONFAILED;
  }
  consulted = EncodeKey(owner, party);
  return consulted.Valid() ? 0 : LINEERR_INVALCALLHANDLE;
}

LONG CompleteTransferStep(AdmittedRequest& request, DRV_REQUESTID requestId, HDRVCALL hdConsultCall,
                          HTAPICALL htConfCall, LPHDRVCALL lphdConfCall, DWORD mode) {
  CVN2448Driver& owner = *request.instance;
  CallRecord* call = request.call;
  // Decoded only now that the request is admitted. Its destructor ends its count when this
  // function returns.
  const SecondCall second(request, hdConsultCall);
  if (second.Result() != 0) return second.Result();
  CallRecord* consult = second.Call();
  if (!CallBlocksValid(call) || !CallBlocksValid(consult)) return LINEERR_INVALCALLHANDLE;
  // The first call must be the held one.
  if (StateOf(call) != LINECALLSTATE_ONHOLD) return LINEERR_INVALCALLSTATE;
  const CallLink* link = LinkOf(call);
  if (link == nullptr) return LINEERR_INVALCALLHANDLE;
  if (LONG checked = CheckMode(mode, StateOf(consult), lphdConfCall); checked != 0) return checked;
  const uint32_t own = KeyOf(call);
  uint32_t heldParty = 0;
  // Both calls must be on the same key, the held call must have a partner, and its link must give
  // the held party.
  if (KeyOf(consult) != own || FindPartnerCall(call) == nullptr ||
      !OtherSlotKey(link, call, own, heldParty)) {
    return LINEERR_INVALCALLHANDLE;
  }
  TransferDevices devices;
  devices.own = EncodeKey(owner, own);
  devices.held = EncodeKey(owner, heldParty);
  if (!devices.own.Valid() || !devices.held.Valid()) return LINEERR_INVALCALLHANDLE;
  const bool conference = mode == LINETRANSFERMODE_CONFERENCE;
  CallRecord* conferenceCall = nullptr;
  if (conference) {
    if (LONG found = ConsultedParty(owner, consult, own, devices.consulted); found != 0) {
      return found;
    }
    // The conference record is made before the command is sent, so a refusal has to undo it.
    conferenceCall = NewCall(owner, own, LINECALLSTATE_ONHOLDPENDCONF, 0, true);
    if (conferenceCall == nullptr) return LINEERR_NOMEM;
    conferenceCall->htCall = htConfCall;
    conferenceCall->bMadeByRequest = 1;
  }
  // The PBX's TransferredInform waits until the telephony service has the reply.
  call->bCommandPending = 1;
  auto reply = std::make_unique<CommandReply>();
  if (conference) {
    const MessageParam params[] = {devices.own.As(1), devices.consulted.As(2), devices.held.As(3)};
    ExchangeCommand(owner, kConferenceCommand, params, *reply);
  } else {
    const MessageParam params[] = {devices.own.As(1), devices.held.As(2)};
    ExchangeCommand(owner, kTransferCommand, params, *reply);
  }
  // A refusal undoes both the conference record and the pending mark.
  if (!reply->Accepted()) {
    if (conferenceCall != nullptr) UndoMadeCall(owner, conferenceCall);
    call->bCommandPending = 0;
    return LINEERR_OPERATIONFAILED;
  }
  // The conference handle is written only when the PBX accepted the command.
  if (conferenceCall != nullptr) *lphdConfCall = CallHandleOf(conferenceCall);
  // The worker's reply on the held call clears bCommandPending once it was delivered.
  return static_cast<LONG>(requestId);
}

// ---- Blind transfer ----

LONG BlindTransferStep(AdmittedRequest& request, DRV_REQUESTID requestId,
                       const DialString& digits) {
  CallRecord* call = request.call;
  if (!CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  // A blind transfer needs a connected call.
  if (StateOf(call) != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
  const uint32_t own = KeyOf(call);
  uint32_t other = 0;
  // The call's link must give the key of its other slot, or the handle is treated as invalid.
  if (!OtherSlotKey(LinkOf(call), call, own, other)) return LINEERR_INVALCALLHANDLE;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam device = EncodeKey(owner, own);
  if (!device.Valid()) return LINEERR_INVALCALLHANDLE;
  AccessCodes codes{};
  // Without a session the codes stay value-initialised.
  if (const CtiPbxSession* session = SessionOf(owner); session != nullptr) {
    codes = session->Codes();
  }
  std::vector<uint8_t> destination;
  // Digits that fit neither a dialled number nor an extension's number.
  if (!BlindTransferDestination(codes, DirectoryOf(owner), digits, destination)) {
    return LINEERR_INVALADDRESS;
  }
  // The destination goes as raw bytes in parameter 2, at whatever length BlindTransferDestination
  // gave.
  if (!CommandAccepted(
          owner, kBlindTransferCommand,
          {device.As(1), {2, destination.data(), static_cast<uint32_t>(destination.size())}})) {
    return LINEERR_OPERATIONFAILED;
  }
  // ReplyWithoutCall hands the instance on to the reply, which gives it back after the completion.
  return ReplyWithoutCall(request, requestId);
}

// Asynchronous, with the default rules: the slot must be in use and the line open.
RequestSpec CallSpec(const char* name, DRV_REQUESTID requestId, HDRVCALL hdCall) {
  RequestSpec spec;
  spec.name = name;
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  return spec;
}

}  // namespace

bool BlindTransferDestination(const AccessCodes& codes, const PbxDeviceDirectory* directory,
                              const DialString& digits, std::vector<uint8_t>& param) {
  const std::string_view number(digits.text.data(), static_cast<size_t>(digits.length));
  // Any one of the three tests makes the digits a dialled number.
  const bool dialled =
      number.starts_with(CodeText(codes.local)) || number == CodeText(codes.trunkGroup) ||
      (directory != nullptr &&
       directory->IsFeatureNumber(number.data(), static_cast<uint32_t>(number.size())) == 1);
  if (dialled) {
    const DialledNumberParam dialledNumber = DialledNumber(digits);
    param.assign(dialledNumber.bytes.begin(), dialledNumber.bytes.begin() + dialledNumber.length);
    return true;
  }
  const DeviceParam extension = ExtensionByNumber(std::span<const char>(number));
  // The parameter would cut the number short.
  if (static_cast<size_t>(extension.length) != number.size() + 5) return false;
  param.assign(extension.bytes.begin(), extension.bytes.begin() + extension.length);
  return true;
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineSetupTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HTAPICALL htConsultCall,
                            LPHDRVCALL lphdConsultCall, const LINECALLPARAMS* lpCallParams) {
  // Shared with the completion job, which copies it, so the event lives until that thread ends.
  const CompletionRelease release = std::make_shared<qrvn::platform::ManualResetEvent>();
  RequestSpec spec = CallSpec("TSPI_lineSetupTransfer", dwRequestID, hdCall);
  // The consultation call's handle has nowhere to go.
  spec.precheck = [lphdConsultCall]() -> LONG {
    return lphdConsultCall == nullptr ? LINEERR_INVALPOINTER : 0;
  };
  // release is captured by reference. This holds because RunRequest waits for the worker, and the
  // job takes its own copy.
  spec.command = [&release, htConsultCall, lphdConsultCall, lpCallParams](AdmittedRequest& request,
                                                                          DRV_REQUESTID id) {
    return SetupTransferStep(request, id, htConsultCall, lphdConsultCall, lpCallParams, release);
  };
  // Runs after the worker has ended, which lets the completion thread send its commands.
  spec.afterWorker = [&release] { release->Set(); };
  return RunRequest(spec);
}

LONG TSPI_lineCompleteTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVCALL hdConsultCall,
                               HTAPICALL htConfCall, LPHDRVCALL lphdConfCall,
                               DWORD dwTransferMode) {
  RequestSpec spec = CallSpec("TSPI_lineCompleteTransfer", dwRequestID, hdCall);
  spec.command = [hdConsultCall, htConfCall, lphdConfCall, dwTransferMode](AdmittedRequest& request,
                                                                           DRV_REQUESTID id) {
    return CompleteTransferStep(request, id, hdConsultCall, htConfCall, lphdConfCall,
                                dwTransferMode);
  };
  return RunRequest(spec);
}

LONG TSPI_lineBlindTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                            DWORD /*dwCountryCode*/) {
  // Filled by the precheck before the command reads it. Both lambdas take it by reference, which
  // holds because RunRequest waits for its worker.
  DialString digits;
  RequestSpec spec = CallSpec("TSPI_lineBlindTransfer", dwRequestID, hdCall);
  spec.precheck = [&digits, lpszDestAddress] {
    return NormalizeDialString(lpszDestAddress, digits);
  };
  spec.command = [&digits](AdmittedRequest& request, DRV_REQUESTID id) {
    return BlindTransferStep(request, id, digits);
  };
  return RunRequest(spec);
}

}  // extern "C"
