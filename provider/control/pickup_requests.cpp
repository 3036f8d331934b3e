// TSPI_linePickup (a call ringing at another extension, or a call held on a trunk),
// TSPI_lineRedirect (an offered call sent on to another number), and TSPI_linePark and
// TSPI_lineUnpark, which the PBX link does not offer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "provider/calls/call_table.h"
#include "provider/control/call_requests.h"
#include "provider/control/dial_string.h"
#include "provider/control/made_call.h"
#include "provider/control/pbx_command.h"
#include "provider/core/cvn2448_driver.h"
#include "provider/core/device_directory.h"
#include "provider/core/line_lookup.h"
#include "provider/core/process.h"
#include "provider/core/request_failure.h"
#include "provider/session/device_model.h"

namespace qrvn::provider {
namespace {

inline constexpr uint32_t kRedirectCommand = 146;
inline constexpr uint32_t kPickupCommand = 148;
// The longest extension number a pickup names; a redirect's number is shorter than 5 too.
constexpr int32_t kMaxExtensionNumber = 4;
constexpr uint32_t kMaxAddresses = 4;

std::vector<uint8_t> CopyOf(const DeviceParam& param) {
  // Only the used bytes are copied; an unencodable parameter (length 0 or below) gives an empty
  // value.
  return {param.bytes.begin(), param.bytes.begin() + std::max(param.length, 0)};
}

// What a pickup names: an extension's number, or a trunk group's name.
struct PickupTarget {
  bool byGroup = false;
  DialString number;  // the extension's normalised number
  DialString group;   // the trunk line name prefix
};

// Converts and normalises a number of at most maxLength characters: 0 or LINEERR_INVALADDRESS.
LONG ShortNumber(LPCWSTR address, int32_t maxLength, DialString& out) {
  // The length limit applies to the converted text before filtering. Example: with maxLength 4,
  // "12345" is refused even if filtering would shorten it.
  if (!DialStringToAnsi(address, out) || out.length == 0 || out.length > maxLength) {
    return LINEERR_INVALADDRESS;
  }
  // Filtering works in place and may shorten the text; a negative result means the number is not a
  // valid dial string.
  const int32_t length = FilterDialString(out.text.data(), out.length);
  if (length < 0) return LINEERR_INVALADDRESS;
  out.length = length;
  return 0;
}

// The checks of a pickup's arguments before admission.
LONG PickupArguments(HDRVLINE hdLine, DWORD addressId, LPCWSTR destAddress, LPCWSTR groupId,
                     PickupTarget& target) {
  // A destination number takes precedence when a group is also given; the group text is converted
  // only after the address id has been checked.
  if (destAddress != nullptr) {
    if (LONG checked = ShortNumber(destAddress, kMaxExtensionNumber, target.number); checked != 0) {
      return checked;
    }
  } else if (groupId == nullptr) {
    return LINEERR_INVALGROUPID;
  } else {
    target.byGroup = true;
  }
  // A handle that is no line is refused by admission.
  const LineDevice* line = CheckedLine(hdLine);
  // The address id is checked here only when the line's blocks are present; a line handle that
  // fails CheckedLine is left to admission.
  if (line != nullptr && LineBlocksPresent(*line) && addressId >= line->devCaps->dwNumAddresses) {
    return LINEERR_INVALADDRESSID;
  }
  if (target.byGroup && !DialStringToAnsi(groupId, target.group)) return LINEERR_INVALGROUPID;
  return 0;
}

// The picking address's own extension: kind 1, four zero bytes and its number.
DeviceParam OwnExtension(const AddressRecord& address) {
  return ExtensionByNumber(std::span<const char>(address.dialNumber, sizeof address.dialNumber));
}

// A ringing extension's call: the command is 148 with both extensions by number.
LONG RingingPickup(CVN2448Driver& owner, const LineDevice& line, const AddressRecord& address,
                   uint32_t key, const DialString& number, MadeCallCommand& command) {
  // Every call already on the picking address must be idle or disconnected; an invalid record
  // stops the pickup as a bad call handle.
  for (CallRecord* call : CallsAt(owner, key)) {
    if (!ValidCall(call)) return LINEERR_INVALCALLHANDLE;
    if (!StateIn(StateOf(call), {LINECALLSTATE_IDLE, LINECALLSTATE_DISCONNECTED})) {
      NoteRequestFailure("the picking extension already has a call");
      return LINEERR_OPERATIONFAILED;
    }
  }
  // The number is encoded as an extension and decoded back through the directory to find the
  // ringing extension's key; no key means the number names no known device.
  const DeviceParam destination =
      ExtensionByNumber(std::span<const char>(number.text.data(), number.length));
  const PbxDeviceDirectory* directory = DirectoryOf(owner);
  uint32_t keys[1] = {};
  if (directory == nullptr ||
      directory->DecodeDevice(destination.bytes.data(), static_cast<uint32_t>(destination.length),
                              keys, 1) < 1) {
    return LINEERR_INVALADDRESS;
  }
  // Checked after the number, so a bad number reports LINEERR_INVALADDRESS even from a line that
  // is not an extension.
  if (line.lineKind != kLineExtension) return LINEERR_INVALLINEHANDLE;
  CallPlace ringing;
  if (!PlaceOf(owner, keys[0], ringing) || ringing.line->devCaps == nullptr) {
    return LINEERR_INVALLINEHANDLE;
  }
  command.code = kPickupCommand;
  // Parameter order sets the tags: 1 is the picking extension, 2 the ringing one.
  command.params = {CopyOf(OwnExtension(address)), CopyOf(destination)};
  return 0;
}

// The ANSI line name of a line's LINEDEVCAPS ("CO0003").
std::string_view LineNameOf(const LineDevice& line) {
  const LINEDEVCAPS* caps = line.devCaps;
  // The offset is compared with dwTotalSize before the subtraction, so dwTotalSize -
  // dwLineNameOffset cannot wrap.
  if (caps == nullptr || caps->dwLineNameSize == 0 || caps->dwLineNameOffset > caps->dwTotalSize ||
      caps->dwLineNameSize > caps->dwTotalSize - caps->dwLineNameOffset) {
    return {};
  }
  const char* name = reinterpret_cast<const char*>(caps) + caps->dwLineNameOffset;
  // strnlen stops at the first NUL or at dwLineNameSize, whichever comes first.
  return {name, strnlen(name, caps->dwLineNameSize)};
}

// The first trunk line whose name begins with the group identifier.
const LineDevice* TrunkOfGroup(CVN2448Driver& owner, std::string_view group) {
  // Line index 0 is never searched, which is why HeldTrunkPickup refuses when there are fewer than
  // two lines.
  for (uint32_t index = 1; index < owner.NumberOfLines(); ++index) {
    const LineDevice* line = LineAt(owner, index);
    if (line == nullptr || line->lineKind != kLineTrunk) continue;
    // A prefix match: group "CO" matches "CO0003". A name shorter than the group yields a shorter
    // substring and so never matches.
    if (LineNameOf(*line).substr(0, group.size()) == group) return line;
  }
  return nullptr;
}

// A call held on a trunk: the command is 22 with the picking extension, the holder and the
// trunk.
LONG HeldTrunkPickup(CVN2448Driver& owner, const AddressRecord& address, const DialString& group,
                     MadeCallCommand& command) {
  if (owner.NumberOfLines() < 2) return LINEERR_INVALGROUPID;
  const LineDevice* trunk =
      TrunkOfGroup(owner, std::string_view(group.text.data(), static_cast<size_t>(group.length)));
  if (trunk == nullptr) return LINEERR_INVALGROUPID;
  CallRecord* trunkCall = nullptr;
  // Only the first connected call on the trunk's address is taken.
  for (CallRecord* call : CallsAt(owner, MakeLineAddressKey(trunk->lineIndex))) {
    if (ValidCall(call) && StateOf(call) == LINECALLSTATE_CONNECTED) {
      trunkCall = call;
      break;
    }
  }
  const CallLink* link = LinkOf(trunkCall);
  if (link == nullptr) return LINEERR_INVALGROUPID;
  // The holder is whichever side of the link the trunk call is not. Example: trunk as pCallA gives
  // holder pCallB, holder key dwKeyB and trunk key dwKeyA.
  const bool trunkIsA = link->pCallA == trunkCall;
  CallRecord* holder = trunkIsA ? link->pCallB : link->pCallA;
  const uint32_t holderKey = trunkIsA ? link->dwKeyB : link->dwKeyA;
  const uint32_t trunkKey = trunkIsA ? link->dwKeyA : link->dwKeyB;
  // The trunk's partner must be on hold, otherwise the group names nothing to pick up.
  if (!ValidCall(holder) || StateOf(holder) != LINECALLSTATE_ONHOLD) return LINEERR_INVALGROUPID;
  const DeviceParam holding = EncodeKey(owner, holderKey);
  const DeviceParam trunkDevice = EncodeKey(owner, trunkKey);
  if (!holding.Valid() || !trunkDevice.Valid()) return LINEERR_INVALCALLHANDLE;
  command.code = kRetrieveCommand;
  // Tags 1, 2 and 3 are the picking extension, the holding device and the trunk.
  command.params = {CopyOf(OwnExtension(address)), CopyOf(holding), CopyOf(trunkDevice)};
  return 0;
}

LONG PickupStep(AdmittedRequest& request, DRV_REQUESTID requestId, DWORD addressId,
                HTAPICALL htCall, LPHDRVCALL lphdCall, const PickupTarget& target,
                const CompletionRelease& release) {
  // Refused before anything is looked up or created, so nothing needs undoing.
  if (Process().providerUnloading.load() != 0) {
    NoteRequestFailure("the provider is being unloaded");
    return LINEERR_OPERATIONFAILED;
  }
  CVN2448Driver& owner = *request.instance;
  const LineDevice& line = *request.line;
  if (line.devCaps == nullptr) return LINEERR_INVALLINEHANDLE;
  const uint32_t key = MakeLineAddressKey(line.lineIndex, addressId);
  CallPlace place;
  // The address must be below kMaxAddresses and must lie on this very line, not merely resolve
  // somewhere.
  if (addressId >= kMaxAddresses || !PlaceOf(owner, key, place) || place.line != &line) {
    return LINEERR_INVALCALLHANDLE;
  }
  MadeCallCommand command;
  command.kind = MadeCallKind::Pickup;
  const LONG built = target.byGroup
                         ? HeldTrunkPickup(owner, *place.address, target.group, command)
                         : RingingPickup(owner, line, *place.address, key, target.number, command);
  if (built != 0) return built;
  // The call is created only after the command is built, so a failed build leaves nothing behind.
  // After this, StartMadeCallCompletion undoes the call itself if it cannot start its thread.
  CallRecord* call = CreateMadeCall(owner, key, htCall);
  if (call == nullptr) return LINEERR_NOMEM;
  // On success this gives the instance back, so RunAdmitted finds the hold released and posts no
  // reply; the completion thread reports the result.
  return StartMadeCallCompletion(request, requestId, call, std::move(command), release, lphdCall);
}

LONG RedirectStep(AdmittedRequest& request, DRV_REQUESTID requestId, const DialString& number) {
  CallRecord* call = request.call;
  if (InfoOf(call) == nullptr || !ValidCall(call)) return LINEERR_INVALCALLHANDLE;
  // Only an offered call can be redirected.
  if (StateOf(call) != LINECALLSTATE_OFFERING) return LINEERR_INVALCALLSTATE;
  const CallLink* link = LinkOf(call);
  if (KeyOf(call) == 0 || link == nullptr) return LINEERR_INVALCALLHANDLE;
  if (link->pCallA == nullptr || IsBadBlock(link->pCallA, sizeof(CallRecord)) != 0) {
    return LINEERR_INVALCALLHANDLE;
  }
  CVN2448Driver& owner = *request.instance;
  // The calling party is side A of the call's link; its key must encode to a device.
  const DeviceParam calling = EncodeKey(owner, link->dwKeyA);
  if (!calling.Valid()) return LINEERR_INVALCALLHANDLE;
  const DialledNumberParam destination = DialledNumber(number);
  // The exchange runs synchronously inside the admitted command; only an accepted reply leads to
  // LINE_REPLY 0 posted through ReplyWithoutCall.
  if (!CommandAccepted(owner, kRedirectCommand, {calling.As(1), destination.As(2)})) {
    return LINEERR_OPERATIONFAILED;
  }
  return ReplyWithoutCall(request, requestId);
}

}  // namespace
}  // namespace qrvn::provider

using namespace qrvn::provider;

extern "C" {

LONG TSPI_linePickup(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID,
                     HTAPICALL htCall, LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress,
                     LPCWSTR lpszGroupID) {
  PickupTarget target;
  // Shared with the completion thread through its job; afterWorker sets it once RunRequest's
  // worker thread has joined, and only then does the thread send the pickup command.
  const CompletionRelease release = std::make_shared<qrvn::platform::ManualResetEvent>();
  RequestSpec spec;
  spec.name = "TSPI_linePickup";
  spec.target = RequestTarget::Line(hdLine);
  spec.requestId = dwRequestID;
  spec.precheck = [&target, hdLine, dwAddressID, lpszDestAddress, lpszGroupID, lphdCall]() -> LONG {
    if (LONG checked = PickupArguments(hdLine, dwAddressID, lpszDestAddress, lpszGroupID, target);
        checked != 0) {
      return checked;
    }
    // The new call's handle has nowhere to go.
    return lphdCall == nullptr ? LINEERR_INVALPOINTER : 0;
  };
  spec.command = [&target, &release, dwAddressID, htCall, lphdCall](AdmittedRequest& request,
                                                                    DRV_REQUESTID id) {
    return PickupStep(request, id, dwAddressID, htCall, lphdCall, target, release);
  };
  // Runs after the worker whatever the result, so a thread waiting on the release event is never
  // left blocked.
  spec.afterWorker = [&release] { release->Set(); };
  return RunRequest(spec);
}

LONG TSPI_lineRedirect(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                       DWORD /*dwCountryCode*/) {
  DialString number;
  RequestSpec spec;
  spec.name = "TSPI_lineRedirect";
  spec.target = RequestTarget::Call(hdCall);
  spec.requestId = dwRequestID;
  // The redirect number is held to the same four-character limit as a pickup's extension.
  spec.precheck = [&number, lpszDestAddress] {
    return ShortNumber(lpszDestAddress, kMaxExtensionNumber, number);
  };
  spec.command = [&number](AdmittedRequest& request, DRV_REQUESTID id) {
    return RedirectStep(request, id, number);
  };
  return RunRequest(spec);
}

// Parking is not offered: refused at once, without a log line.
LONG TSPI_linePark(DRV_REQUESTID /*dwRequestID*/, HDRVCALL /*hdCall*/, DWORD /*dwParkMode*/,
                   LPCWSTR /*lpszDirAddress*/, LPVARSTRING /*lpNonDirAddress*/) {
  // Returned directly without RunRequest, so neither entry nor result is logged.
  return LINEERR_OPERATIONFAILED;
}

LONG TSPI_lineUnpark(DRV_REQUESTID /*dwRequestID*/, HDRVLINE /*hdLine*/, DWORD /*dwAddressID*/,
                     HTAPICALL /*htCall*/, LPHDRVCALL /*lphdCall*/, LPCWSTR /*lpszDestAddress*/) {
  return LINEERR_OPERATIONFAILED;
}

}  // extern "C"
