// TSPI_lineSetupConference, TSPI_lineAddToConference and TSPI_lineRemoveFromConference.
#include "provider/control/conference_requests.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "platform/sync.h"
#include "provider/calls/call_handle.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_release.h"
#include "provider/control/made_call.h"
#include "provider/control/pbx_command.h"
#include "provider/control/transfer_requests.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/request_failure.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

// The only conference size the PBX sets up by request.
constexpr DWORD kConferenceParties = 3;
// A conference of the address is full with this many conferenced calls.
constexpr size_t kFullConference = 2;

// The other party of a call that has a partner: its key through the call's link; false when the
// call has no partner or sits in no slot with the own key.
bool PartnerKey(const CallRecord* call, uint32_t own, uint32_t& key) {
  // Short-circuits: when FindPartnerCall finds no partner, OtherSlotKey is not called and key
  // keeps the value it came in with.
  return FindPartnerCall(call) != nullptr && OtherSlotKey(LinkOf(call), call, own, key);
}

// The first call of the address in state, or null.
CallRecord* FirstIn(CVN2448Driver& owner, uint32_t key, uint32_t state) {
  // When several calls of the address are in the state, the order of CallsAt decides which one is
  // returned.
  for (CallRecord* call : CallsAt(owner, key)) {
    if (StateOf(call) == state) return call;
  }
  return nullptr;
}

std::vector<uint8_t> CopyOf(const DeviceParam& param) {
  // A negative length is clamped to 0, which gives an empty copy instead of a reversed range; a
  // length of 5 copies the first five bytes.
  return {param.bytes.begin(), param.bytes.begin() + std::max(param.length, 0)};
}

// ---- Set-up conference ----

struct SetupArguments {
  HDRVLINE hdLine;
  HTAPICALL htConfCall;
  LPHDRVCALL lphdConfCall;
  HTAPICALL htConsultCall;
  LPHDRVCALL lphdConsultCall;
};

// A connected call of an address without a pending or full conference: the conference call and
// the consultation call are made, and the completion thread sends the consultation command.
LONG SetupConferenceStep(AdmittedRequest& request, DRV_REQUESTID requestId,
                         const SetupArguments& args, const CompletionRelease& release) {
  // A null hdLine skips this check, so only a non-null line handle has to match the line the
  // request was admitted on.
  if (args.hdLine != nullptr && reinterpret_cast<LineDevice*>(args.hdLine) != request.line) {
    return LINEERR_INVALLINEHANDLE;
  }
  CVN2448Driver& owner = *request.instance;
  CallRecord* call = request.call;
  if (!CallBlocksValid(call)) return LINEERR_INVALCALLHANDLE;
  if (StateOf(call) != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
  const uint32_t own = KeyOf(call);
  // A pending conference on the address refuses at once. Otherwise the CONFERENCED calls are
  // counted: one lets the set-up go on, and two give LINEERR_CONFERENCEFULL.
  size_t conferenced = 0;
  for (const CallRecord* other : CallsAt(owner, own)) {
    const uint32_t state = StateOf(other);
    if (state == LINECALLSTATE_ONHOLDPENDCONF) return LINEERR_INVALCALLSTATE;
    if (state == LINECALLSTATE_CONFERENCED) ++conferenced;
  }
  if (conferenced >= kFullConference) return LINEERR_CONFERENCEFULL;
  // The connected call's partner and its key become the conference's first leg in the record
  // below.
  CallRecord* party = FindPartnerCall(call);
  uint32_t partyKey = 0;
  if (party == nullptr || !OtherSlotKey(LinkOf(call), call, own, partyKey)) {
    return LINEERR_INVALCALLHANDLE;
  }
  // Encoded before anything is made: a request that cannot name its device leaves nothing.
  const DeviceParam device = EncodeKey(owner, own);
  if (!device.Valid()) return LINEERR_INVALCALLHANDLE;
  // The consultation call is made before the conference call. On failure, the conference call is
  // undone first and then the consultation call, so nothing made here is left behind.
  CallRecord* consult = CreateMadeCall(owner, own, args.htConsultCall);
  if (consult == nullptr) return LINEERR_NOMEM;
  CallRecord* conference = NewCall(owner, own, LINECALLSTATE_ONHOLDPENDCONF, 0, true);
  ConferenceRecord* record = conference != nullptr ? AttachConference(conference) : nullptr;
  if (record == nullptr) {
    if (conference != nullptr) UndoMadeCall(owner, conference);
    UndoMadeCall(owner, consult);
    return LINEERR_NOMEM;
  }
  // PartiesOfSetUp later checks the consultation call's key against dwPartyKey1.
  record->pPartyCall1 = consult;
  record->dwPartyKey1 = own;
  record->pLegCall1 = party;
  record->dwLegKey1 = partyKey;
  conference->htCall = args.htConfCall;
  // The first call's TAPI handle is kept here; PartiesOfSetUp finds the held first call among the
  // address's ONHOLD calls by this handle.
  conference->htPartnerCall = call->htCall;
  conference->bCommandPending = 1;
  *args.lphdConfCall = CallHandleOf(conference);
  MadeCallCommand command;
  command.kind = MadeCallKind::SetupConference;
  command.code = kConsultationCommand;
  // The parameter is a copy of the own device's bytes, encoded before the calls were made.
  command.params = {CopyOf(device)};
  command.companion = conference;
  return StartMadeCallCompletion(request, requestId, consult, std::move(command), release,
                                 args.lphdConsultCall);
}

// ---- Add to conference ----

// The conference call is one this provider set up (pending the consulted party): the held first
// call and the consultation call give the held and the consulted party.
LONG PartiesOfSetUp(CVN2448Driver& owner, CallRecord* conference, CallRecord* consult, uint32_t own,
                    uint32_t& consulted, uint32_t& held) {
  // The consultation call must be on the address recorded as party 1, and its place must be on an
  // extension or trunk line.
  const ConferenceRecord* record = ConferenceOf(conference);
  if (record == nullptr || KeyOf(consult) != record->dwPartyKey1) return LINEERR_INVALCALLHANDLE;
  CallPlace place;
  if (!PlaceOf(owner, KeyOf(consult), place) ||
      !StateIn(place.line->lineKind, {kLineExtension, kLineTrunk})) {
    return LINEERR_INVALCALLHANDLE;
  }
  const uint32_t state = StateOf(consult);
  // Example: if the consultation call is connected and the first call was held, the held party is
  // the first call's other slot and the consulted party is the consultation call's partner.
  if (state == LINECALLSTATE_CONNECTED) {
    // The first call, held while the consultation is made.
    CallRecord* first = nullptr;
    if (conference->htPartnerCall != nullptr) {
      for (CallRecord* call : CallsAt(owner, own)) {
        if (StateOf(call) == LINECALLSTATE_ONHOLD && call->htCall == conference->htPartnerCall) {
          first = call;
          break;
        }
      }
    }
    if (first == nullptr) return LINEERR_INVALCALLSTATE;
    if (!OtherSlotKey(LinkOf(first), first, own, held) || !PartnerKey(consult, own, consulted)) {
      return LINEERR_INVALCALLHANDLE;
    }
    return 0;
  }
  // The swapped case reads both parties the other way: the held party comes from the consultation
  // call's partner, and the consulted party from the address's first connected call.
  if (state == LINECALLSTATE_ONHOLD) {
    // The consultation was swapped with the first call: that one is connected now.
    if (!PartnerKey(consult, own, held)) return LINEERR_INVALCALLHANDLE;
    CallRecord* connected = FirstIn(owner, own, LINECALLSTATE_CONNECTED);
    if (connected == nullptr) return LINEERR_INVALCALLSTATE;
    return OtherSlotKey(LinkOf(connected), connected, own, consulted) ? 0 : LINEERR_INVALCALLHANDLE;
  }
  // A consultation call in any other state cannot join.
  return LINEERR_INVALCALLSTATE;
}

// An ordinary held call is the conference: the address's connected call brings its party.
LONG PartiesOfHeld(CVN2448Driver& owner, CallRecord* held, CallRecord* consult, uint32_t own,
                   uint32_t& consulted, uint32_t& heldParty) {
  // The consulted party comes from the address's first connected call (as FirstIn finds it), not
  // from the consultation call itself.
  if (StateOf(consult) != LINECALLSTATE_CONNECTED) return LINEERR_INVALCALLSTATE;
  if (!PartnerKey(held, own, heldParty)) return LINEERR_INVALCALLHANDLE;
  CallRecord* connected = FirstIn(owner, own, LINECALLSTATE_CONNECTED);
  if (connected == nullptr) return LINEERR_INVALCALLSTATE;
  return OtherSlotKey(LinkOf(connected), connected, own, consulted) ? 0 : LINEERR_INVALCALLHANDLE;
}

// The conference call's state picks how the two parties are found. Any state other than
// ONHOLDPENDCONF or ONHOLD keeps LINEERR_INVALCALLSTATE.
LONG AddToConferenceStep(AdmittedRequest& request, DRV_REQUESTID requestId,
                         HDRVCALL hdConsultCall) {
  CVN2448Driver& owner = *request.instance;
  CallRecord* conference = request.call;
  // SecondCall resolves hdConsultCall within the admitted request. Its result is returned as it
  // stands when it is not 0.
  const SecondCall second(request, hdConsultCall);
  if (second.Result() != 0) return second.Result();
  CallRecord* consult = second.Call();
  if (!CallBlocksValid(conference) || !CallBlocksValid(consult)) return LINEERR_INVALCALLHANDLE;
  const uint32_t own = KeyOf(conference);
  uint32_t consulted = 0;
  uint32_t held = 0;
  LONG found = LINEERR_INVALCALLSTATE;
  const uint32_t state = StateOf(conference);
  if (state == LINECALLSTATE_ONHOLDPENDCONF) {
    found = PartiesOfSetUp(owner, conference, consult, own, consulted, held);
  } else if (state == LINECALLSTATE_ONHOLD) {
    found = PartiesOfHeld(owner, conference, consult, own, consulted, held);
  }
  if (found != 0) return found;
  // All three devices are encoded and checked before the command, so a key that cannot be encoded
  // sends nothing.
  const DeviceParam ownDevice = EncodeKey(owner, own);
  const DeviceParam consultedDevice = EncodeKey(owner, consulted);
  const DeviceParam heldDevice = EncodeKey(owner, held);
  if (!ownDevice.Valid() || !consultedDevice.Valid() || !heldDevice.Valid()) {
    return LINEERR_INVALCALLHANDLE;
  }
  // The own device is tag 1, the consulted device tag 2 and the held device tag 3. On success the
  // reply carries no call.
  if (!CommandAccepted(owner, kConferenceCommand,
                       {ownDevice.As(1), consultedDevice.As(2), heldDevice.As(3)})) {
    return LINEERR_OPERATIONFAILED;
  }
  return ReplyWithoutCall(request, requestId);
}

}  // namespace

// Both devices start as the own key, so an ONHOLDPENDCONF call sends its own device twice. For a
// CONNECTED party call, first becomes the partner's key (the leg) and second stays the own key.
// For a CONFERENCED leg, first stays the own key and second becomes the partner's key.
LONG RemoveFromConferenceStep(AdmittedRequest& request, DRV_REQUESTID requestId, bool reply) {
  CVN2448Driver& owner = *request.instance;
  CallRecord* call = request.call;
  // The call must belong to a line as CallRelease finds it. Otherwise it counts as an invalid
  // handle.
  if (!CallBlocksValid(call) || CallRelease().lineOfCall(call) == nullptr) {
    return LINEERR_INVALCALLHANDLE;
  }
  const uint32_t own = KeyOf(call);
  uint32_t first = own;
  uint32_t second = own;
  const uint32_t state = StateOf(call);
  if (state == LINECALLSTATE_CONNECTED || state == LINECALLSTATE_CONFERENCED) {
    CallRecord* other = FindPartnerCall(call);
    uint32_t otherKey = 0;
    if (other == nullptr || !OtherSlotKey(LinkOf(call), call, own, otherKey)) {
      NoteRequestFailure("the call's other party is not known");
      return LINEERR_OPERATIONFAILED;
    }
    // A party's own call names the conference leg first; a leg names itself first.
    const bool party = state == LINECALLSTATE_CONNECTED;
    // The two calls must be a matched pair: a party's partner must be CONFERENCED, and a leg's
    // partner must be CONNECTED.
    if (StateOf(other) != (party ? LINECALLSTATE_CONFERENCED : LINECALLSTATE_CONNECTED)) {
      NoteRequestFailure("the call is not a party of a conference");
      return LINEERR_OPERATIONFAILED;
    }
    (party ? first : second) = otherKey;
    // This flag is set before the devices are encoded and the command is sent. It therefore stays
    // set when either of them then fails.
    if (!party) other->bDropRequested = 1;
  } else if (state != LINECALLSTATE_ONHOLDPENDCONF) {
    return LINEERR_INVALCALLSTATE;
  }
  const DeviceParam firstDevice = EncodeKey(owner, first);
  const DeviceParam secondDevice = EncodeKey(owner, second);
  if (!firstDevice.Valid() || !secondDevice.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!CommandAccepted(owner, kRemovePartyCommand, {firstDevice.As(1), secondDevice.As(2)})) {
    return LINEERR_OPERATIONFAILED;
  }
  // Without reply, requestId goes back to a caller that completes the request itself.
  return reply ? ReplyWithoutCall(request, requestId) : static_cast<LONG>(requestId);
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

// The completion release is shared with the step. The precheck, command and afterWorker lambdas
// capture args and release by reference, so they rely on RunRequest running them before this
// function returns.
LONG TSPI_lineSetupConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVLINE hdLine,
                              HTAPICALL htConfCall, LPHDRVCALL lphdConfCall,
                              HTAPICALL htConsultCall, LPHDRVCALL lphdConsultCall,
                              DWORD dwNumParties, const LINECALLPARAMS* /*lpCallParams*/) {
  const CompletionRelease release = std::make_shared<qrvn::platform::ManualResetEvent>();
  const SetupArguments args{hdLine, htConfCall, lphdConfCall, htConsultCall, lphdConsultCall};
  RequestSpec spec;
  spec.name = "TSPI_lineSetupConference";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = dwRequestID;
  spec.precheck = [dwNumParties, &args]() -> LONG {
    // Only a three-party conference is taken. lpCallParams is ignored.
    if (dwNumParties != kConferenceParties) return LINEERR_OPERATIONFAILED;
    // The calls' handles have nowhere to go.
    return args.lphdConfCall == nullptr || args.lphdConsultCall == nullptr ? LINEERR_INVALPOINTER
                                                                           : 0;
  };
  spec.command = [&args, &release](AdmittedRequest& request, DRV_REQUESTID id) {
    return SetupConferenceStep(request, id, args, release);
  };
  // After the worker, the event handed to StartMadeCallCompletion through the step is set.
  spec.afterWorker = [&release] { release->Set(); };
  return RunRequest(spec);
}

LONG TSPI_lineAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall,
                              HDRVCALL hdConsultCall) {
  RequestSpec spec;
  spec.name = "TSPI_lineAddToConference";
  spec.handleName = "hdConfCall";
  spec.target = RequestTarget::Call(hdConfCall);
  spec.requestId = dwRequestID;
  // hdConsultCall is captured by value and only resolved inside the admitted step.
  spec.command = [hdConsultCall](AdmittedRequest& request, DRV_REQUESTID id) {
    return AddToConferenceStep(request, id, hdConsultCall);
  };
  return RunRequest(spec);
}

LONG TSPI_lineRemoveFromConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall) {
  RequestSpec spec;
  spec.name = "TSPI_lineRemoveFromConference";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = dwRequestID;
  // The remove request starts its own LINE_REPLY.
  spec.command = [](AdmittedRequest& request, DRV_REQUESTID id) {
    return RemoveFromConferenceStep(request, id, true);
  };
  return RunRequest(spec);
}

}  // extern "C"
