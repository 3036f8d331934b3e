// TSPI_lineForward, TSPI_lineCompleteCall, TSPI_lineUncompleteCall and
// TSPI_lineSetLineDevStatus: requests that change an extension's features in the PBX (through
// FeatureSet, FeatureClear, FeatureQuery and FeatureCommand) and the line's own status flags.
// The PBX keeps forwarding, completions and message waiting; its feature status reports tell
// the application what became of them. The line's status block is written only by admitted
// activities (these requests, the event thread), so the line queries read it as they always do.
#include "provider/control/line_feature_requests.h"

#include <array>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/thread.h"
#include "provider/calls/call_identity.h"
#include "provider/calls/call_table.h"
#include "provider/control/feature_commands.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_events.h"
#include "provider/core/model_lock.h"
#include "provider/core/provider_log.h"
#include "provider/core/request_failure.h"
#include "provider/session/pbx_session.h"

namespace qrvn::provider {
namespace {

constexpr DWORD kStatusSet = 0xFFFFFFFF;

// True when the line has the address record its own device is named from.
bool HasOwnAddress(const LineDevice& line) {
  if (line.addressTable != nullptr && line.addressTable[0] != nullptr) return true;
  NoteRequestFailure("the line has no address to name its device by");
  return false;
}

// The extension's own device: the LineAddressKey of the line's first address, encoded (not
// Valid() when it does not encode). The line must have its address record.
DeviceParam OwnDeviceOf(CVN2448Driver& owner, const LineDevice& line) {
  return EncodeKey(owner, MakeLineAddressKey(line.lineIndex, line.addressTable[0]->addressIndex));
}

// Exchanges one feature command for a device and item, with the further parameters.
std::unique_ptr<CommandReply> ExchangeFeature(CVN2448Driver& owner, uint8_t code,
                                              const DeviceParam& device, uint8_t item,
                                              std::span<const MessageParam> more = {}) {
  std::array<MessageParam, 6> params{};
  params[0] = device.As(1);
  params[1] = {2, &item, 1};
  size_t count = 2;
  for (const MessageParam& p : more) params[count++] = p;
  auto reply = std::make_unique<CommandReply>();
  ExchangeCommand(owner, code, std::span<const MessageParam>(params.data(), count), *reply);
  return reply;
}

// True when the PBX accepted the feature command.
bool FeatureAccepted(CVN2448Driver& owner, uint8_t code, const DeviceParam& device, uint8_t item,
                     std::span<const MessageParam> more = {}) {
  return ExchangeFeature(owner, code, device, item, more)->Accepted();
}

// Sends a feature command whose answer is not examined: false only when it could not be sent.
bool FeatureSent(CVN2448Driver& owner, uint8_t code, const DeviceParam& device, uint8_t item) {
  return ExchangeFeature(owner, code, device, item)->outcome != CommandReply::Outcome::NotSent;
}

// ---- Forwarding ----

// Cancels every forwarding. Where one forwarding serves all calls, forwarding and
// do-not-disturb are each cleared only when the PBX says they are set.
LONG CancelForwarding(CVN2448Driver& owner, const DeviceParam& own, bool extended) {
  if (extended) {
    return FeatureSent(owner, kFeatureClearCommand, own, kItemForwardingAll)
               ? 0
               : LINEERR_OPERATIONFAILED;
  }
  for (const uint8_t item : {kItemForwarding, kItemDoNotDisturb}) {
    const auto reply = ExchangeFeature(owner, kFeatureQueryCommand, own, item);
    if (!reply->Accepted()) return LINEERR_OPERATIONFAILED;
    const std::span<const uint8_t> state = reply->Value(2);
    if (!state.empty() && state[0] == 1 && !FeatureSent(owner, kFeatureClearCommand, own, item)) {
      return LINEERR_OPERATIONFAILED;
    }
  }
  return 0;
}

LONG ForwardStep(AdmittedRequest& request, DRV_REQUESTID requestId, const ForwardArgs& args,
                 const ForwardSettings& settings) {
  if (LONG counted = CheckForwardCount(args.list, settings.extended); counted != 0) {
    return counted;
  }
  if (args.allAddresses == 0 && args.addressId >= request.line->devCaps->dwNumAddresses) {
    return LINEERR_INVALADDRESSID;
  }
  if (args.callParams != nullptr) {
    NoteRequestFailure("forwarding takes no call parameters");
    return LINEERR_OPERATIONFAILED;
  }
  ForwardPlan plan;
  if (LONG planned = PlanForward(args.list, settings, plan); planned != 0) return planned;
  CVN2448Driver& owner = *request.instance;
  if (!HasOwnAddress(*request.line)) return LINEERR_OPERATIONFAILED;
  const DeviceParam own = OwnDeviceOf(owner, *request.line);
  if (!own.Valid()) return LINEERR_INVALLINEHANDLE;
  switch (plan.action) {
    case ForwardAction::CancelAll:
      if (LONG cancelled = CancelForwarding(owner, own, settings.extended); cancelled != 0) {
        return cancelled;
      }
      break;
    case ForwardAction::DoNotDisturb:
      if (!FeatureAccepted(owner, kFeatureSetCommand, own, kItemDoNotDisturb)) {
        return LINEERR_OPERATIONFAILED;
      }
      break;
    case ForwardAction::Forward: {
      std::array<MessageParam, 4> params{};
      const int32_t count = plan.Params(params);
      if (!FeatureAccepted(
              owner, kFeatureSetCommand, own, kItemForwarding,
              std::span<const MessageParam>(params.data(), static_cast<size_t>(count)))) {
        return LINEERR_OPERATIONFAILED;
      }
      break;
    }
  }
  return static_cast<LONG>(requestId);
}

// ---- Call completion ----

// The FeatureCommand item of a completion mode, or -1 for a mode the PBX does not offer.
int32_t CompletionItem(DWORD mode) {
  if (mode == LINECALLCOMPLMODE_CALLBACK) return kCompletionCallback;
  if (mode == LINECALLCOMPLMODE_INTRUDE) return kCompletionIntrude;
  return -1;
}

// Posts LINEDEVSTATE_NUMCOMPLETIONS for an open line.
void PostNumCompletions(CVN2448Driver& owner, LineDevice& line) {
  if (LineOpen(owner, line)) {
    PostLineEvent(&line, nullptr, LINE_LINEDEVSTATE, LINEDEVSTATE_NUMCOMPLETIONS, 0, 0);
  }
}

LONG CompleteCallStep(AdmittedRequest& request, DRV_REQUESTID requestId, LPDWORD completionId,
                      DWORD mode) {
  CallRecord* call = request.call;
  LINECALLINFO* info = InfoOf(call);
  if (info == nullptr || !ValidCall(call)) return LINEERR_INVALCALLHANDLE;
  const int32_t item = CompletionItem(mode);
  if (item < 0) return LINEERR_INVALCALLCOMPLMODE;
  if (StateOf(call) != LINECALLSTATE_BUSY) return LINEERR_INVALCALLSTATE;
  CVN2448Driver& owner = *request.instance;
  const DeviceParam device = EncodeKey(owner, KeyOf(call));
  if (!device.Valid()) return LINEERR_INVALCALLHANDLE;
  if (!FeatureAccepted(owner, kFeatureCommandCommand, device, static_cast<uint8_t>(item))) {
    return LINEERR_OPERATIONFAILED;
  }
  *completionId = 1;
  info->dwCompletionID = 1;
  info->dwReason = LINECALLREASON_CALLCOMPLETION;
  if (mode == LINECALLCOMPLMODE_INTRUDE) {
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_COMPLETIONID, 0, 0);
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_REASON, 0, 0);
    PostCall(owner, call, LINE_CALLINFO, LINECALLINFOSTATE_COMPLETIONID, 0, 0);
    // An intrusion is carried out at once: it shows as one completion that comes and goes,
    // and leaves the callbacks still outstanding counted as they were.
    DWORD& completions = request.line->devStatus->dwNumCallCompletions;
    {
      ModelLock changing;
      completions += 1;
    }
    PostNumCompletions(owner, *request.line);
    {
      ModelLock changing;
      completions -= 1;
    }
    PostNumCompletions(owner, *request.line);
  }
  // Everything is reported before the instance goes to the completion, which concerns no call
  // and so gives the instance back before the telephony service hears the result.
  return ReplyWithoutCall(request, requestId);
}

LONG UncompleteCallStep(AdmittedRequest& request, DRV_REQUESTID requestId) {
  CVN2448Driver& owner = *request.instance;
  const LineDevice& line = *request.line;
  if (!HasOwnAddress(line)) return LINEERR_OPERATIONFAILED;
  if (line.devStatus->dwNumCallCompletions == 0) {
    NoteRequestFailure("no call completion pending on " + LineNumberText(line));
    return LINEERR_INVALCOMPLETIONID;
  }
  const DeviceParam own = OwnDeviceOf(owner, line);
  if (!own.Valid()) return LINEERR_INVALLINEHANDLE;
  if (!FeatureAccepted(owner, kFeatureCommandCommand, own, kCompletionCancel)) {
    return LINEERR_OPERATIONFAILED;
  }
  return static_cast<LONG>(requestId);
}

// ---- Line status ----

// The LINEDEVSTATE_ values a status change reports, in the order they are posted.
struct StatusNotes {
  std::array<DWORD, 3> values{};
  uint32_t count = 0;
  void Note(DWORD value) { values[count++] = value; }
};

// The completion of a line status change: LINE_REPLY after a short pause, then the notes, all
// without the instance (the request gave it back).
void RunLineStatusReply(CVN2448Driver* owner, LineDevice* line, DRV_REQUESTID requestId,
                        const StatusNotes& notes) {
  platform::SleepMs(kLineStatusReplyDelayMs);
  if (owner->completion != nullptr) owner->completion(requestId, 0);
  WriteProviderLog(LogFormat("LINE_REPLY, RequestID=x%x, Code=0", requestId));
  for (uint32_t i = 0; i < notes.count; ++i) {
    PostLineEvent(line, nullptr, LINE_LINEDEVSTATE, notes.values[i], 0, 0);
  }
}

// Starts the completion thread, counted for its life; false when no thread could be had.
bool StartLineStatusReply(CVN2448Driver& owner, LineDevice& line, DRV_REQUESTID requestId,
                          const StatusNotes& notes) {
  auto counts = std::make_shared<CompletionCounts>(owner);
  CVN2448Driver* instance = &owner;
  LineDevice* target = &line;
  return platform::StartDetachedThread([instance, target, requestId, notes, counts]() mutable {
    RunLineStatusReply(instance, target, requestId, notes);
    // The last touch: the instance and the library wait for the counts before they go.
    counts.reset();
  });
}

LONG SetLineDevStatusStep(AdmittedRequest& request, DRV_REQUESTID requestId, DWORD toChange,
                          DWORD fStatus) {
  LineDevice& line = *request.line;
  if (line.devCaps == nullptr || line.devStatus == nullptr) return LINEERR_INVALLINEHANDLE;
  if ((toChange & LINEDEVSTATUSFLAGS_LOCKED) != 0) return LINEERR_INVALPARAM;
  if (!HasOwnAddress(line)) return LINEERR_OPERATIONFAILED;
  CVN2448Driver& owner = *request.instance;
  const bool msgWait = (toChange & LINEDEVSTATUSFLAGS_MSGWAIT) != 0;
  const auto& callback = owner.config.msgWaitCallback;
  if (msgWait && callback[0] == 0) {
    // The running instance takes the setting from its dialog data at once: no restart needed.
    NoteRequestFailure(
        "MSGWAITCALLBACK is not set: a message lamp needs the number the PBX calls back for "
        "the message (qrvn provider config " +
        std::to_string(owner.permanentProviderId) + " --set MSGWAITCALLBACK=NUMBER)");
    return LINEERR_OPERATIONFAILED;
  }
  const DeviceParam own = OwnDeviceOf(owner, line);
  if (msgWait && !own.Valid()) return LINEERR_OPERATIONFAILED;
  const bool set = fStatus == kStatusSet;
  DWORD& flags = line.devStatus->dwDevStatusFlags;
  // The PBX's part first: a refused request leaves the line's status as it was.
  DWORD msgWaitNote = 0;
  if (msgWait && set != ((flags & LINEDEVSTATUSFLAGS_MSGWAIT) != 0)) {
    const DeviceParam text = ExtensionByNumber(
        std::span<const char>(reinterpret_cast<const char*>(callback.data()), callback.size()));
    const MessageParam param = text.As(3);
    if (!FeatureAccepted(owner, set ? kFeatureSetCommand : kFeatureClearCommand, own,
                         kItemMessageWaiting, std::span<const MessageParam>(&param, 1))) {
      return LINEERR_OPERATIONFAILED;
    }
    // The flag itself follows the PBX's message-waiting report.
    msgWaitNote = set ? LINEDEVSTATE_MSGWAITON : LINEDEVSTATE_MSGWAITOFF;
  }
  StatusNotes notes;
  {
    // The line's status query reads the flags and line control as well.
    ModelLock changing;
    if ((toChange & LINEDEVSTATUSFLAGS_CONNECTED) != 0 &&
        set != ((flags & LINEDEVSTATUSFLAGS_CONNECTED) != 0)) {
      flags ^= LINEDEVSTATUSFLAGS_CONNECTED;
      notes.Note(set ? LINEDEVSTATE_CONNECTED : LINEDEVSTATE_DISCONNECTED);
    }
    if (msgWaitNote != 0) notes.Note(msgWaitNote);
    // Line control (bit 0 of lineControlFlag) shows the line out of service to applications.
    if ((toChange & LINEDEVSTATUSFLAGS_INSERVICE) != 0 &&
        set == ((line.lineControlFlag & 1) != 0)) {
      line.lineControlFlag = set ? 0 : 1;
      if ((flags & LINEDEVSTATUSFLAGS_INSERVICE) != 0) {
        notes.Note(set ? LINEDEVSTATE_INSERVICE : LINEDEVSTATE_OUTOFSERVICE);
      }
    }
  }
  if (!StartLineStatusReply(owner, line, requestId, notes)) return LINEERR_NOMEM;
  // The completion does not need the instance: it goes back now.
  request.hold.Release();
  return static_cast<LONG>(requestId);
}

// ---- The requests as RunRequest runs them ----

RequestSpec CompleteCallSpec(DRV_REQUESTID requestId, HDRVCALL hdCall, LPDWORD completionId,
                             DWORD mode) {
  RequestSpec spec;
  spec.name = "TSPI_lineCompleteCall";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = requestId;
  spec.precheck = [completionId, mode]() -> LONG {
    if (completionId == nullptr) return LINEERR_INVALPOINTER;
    return CompletionItem(mode) < 0 ? LINEERR_INVALCALLCOMPLMODE : 0;
  };
  spec.command = [completionId, mode](AdmittedRequest& request, DRV_REQUESTID id) {
    return CompleteCallStep(request, id, completionId, mode);
  };
  return spec;
}

RequestSpec UncompleteCallSpec(DRV_REQUESTID requestId, HDRVLINE hdLine) {
  RequestSpec spec;
  spec.name = "TSPI_lineUncompleteCall";
  spec.target = RequestTarget::Line(hdLine);
  spec.requestId = requestId;
  spec.command = [](AdmittedRequest& request, DRV_REQUESTID id) {
    return UncompleteCallStep(request, id);
  };
  return spec;
}

RequestSpec SetLineDevStatusSpec(DRV_REQUESTID requestId, HDRVLINE hdLine, DWORD toChange,
                                 DWORD fStatus) {
  RequestSpec spec;
  spec.name = "TSPI_lineSetLineDevStatus";
  spec.target = RequestTarget::Line(hdLine);
  spec.requestId = requestId;
  spec.precheck = [toChange, fStatus]() -> LONG {
    const bool known = fStatus == 0 || fStatus == kStatusSet;
    return (toChange & LINEDEVSTATUSFLAGS_LOCKED) != 0 || !known ? LINEERR_INVALPARAM : 0;
  };
  spec.command = [toChange, fStatus](AdmittedRequest& request, DRV_REQUESTID id) {
    return SetLineDevStatusStep(request, id, toChange, fStatus);
  };
  return spec;
}

}  // namespace

ForwardSettings ForwardSettingsOf(CVN2448Driver& owner) {
  ForwardSettings settings;
  if (const CtiPbxSession* session = SessionOf(owner); session != nullptr) {
    settings.extended = session->CountryGroup() == 1;
    std::memcpy(settings.localCode.data(), session->Codes().local, settings.localCode.size());
    std::memcpy(settings.trunkGroupCode.data(), session->Codes().trunkGroup,
                settings.trunkGroupCode.size());
  }
  return settings;
}

RequestSpec ForwardSpec(const ForwardArgs& args, ForwardSettingsSource settingsOf) {
  RequestSpec spec;
  spec.name = "TSPI_lineForward";
  spec.target = RequestTarget::Line(args.hdLine);
  spec.requestId = args.requestId;
  // The list is checked admitted: how many entries it may hold depends on the PBX.
  spec.command = [args, settingsOf = std::move(settingsOf)](AdmittedRequest& request,
                                                            DRV_REQUESTID id) {
    return ForwardStep(request, id, args, settingsOf(*request.instance));
  };
  return spec;
}

}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_lineForward(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD bAllAddresses,
                      DWORD dwAddressID, const LINEFORWARDLIST* lpForwardList,
                      DWORD /*dwNumRingsNoAnswer*/, HTAPICALL /*htConsultCall*/,
                      LPHDRVCALL /*lphdConsultCall*/, const LINECALLPARAMS* lpCallParams) {
  const ForwardArgs args{dwRequestID, hdLine,        bAllAddresses,
                         dwAddressID, lpForwardList, lpCallParams};
  return RunRequest(ForwardSpec(args, ForwardSettingsOf));
}

LONG TSPI_lineCompleteCall(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPDWORD lpdwCompletionID,
                           DWORD dwCompletionMode, DWORD /*dwMessageID*/) {
  return RunRequest(CompleteCallSpec(dwRequestID, hdCall, lpdwCompletionID, dwCompletionMode));
}

LONG TSPI_lineUncompleteCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD /*dwCompletionID*/) {
  return RunRequest(UncompleteCallSpec(dwRequestID, hdLine));
}

LONG TSPI_lineSetLineDevStatus(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwStatusToChange,
                               DWORD fStatus) {
  return RunRequest(SetLineDevStatusSpec(dwRequestID, hdLine, dwStatusToChange, fStatus));
}

}  // extern "C"
