// The only ways the provider reports to the telephony service: line and call events through
// the line's event callback (PostLineEvent) and completions of asynchronous requests
// (PostReply), each with its trace line in the provider log.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "provider/core/admission.h"
#include "provider/core/call_head.h"
#include "provider/core/instance_parts.h"
#include "tapi/qrvn_device_requests.h"
#include "tapi/tapi_names.h"
#include "tapi/tspi.h"

namespace qrvn::provider {

class CVN2448Driver;

// The device-specific codes live with the provider's application interface
// (tapi/qrvn_device_requests.h); the provider names them as its own.
using tapi::ConferencedChange;
using tapi::DevSpecificCode;
using enum tapi::DevSpecificCode;
using enum tapi::ConferencedChange;

// The name of a device-specific code ("QR_SETCOS"), or null for a value without a name.
const char* DevSpecificName(DWORD code);
// The full TAPI name of a value when it is one of `named`, the family's values that the
// provider's log lines name; empty otherwise (those lines show any other value in hex).
std::string_view TracedTapiName(tapi::TapiFamily family, std::span<const DWORD> named,
                                DWORD_PTR value);
// The trace texts of a line message: its name, and the texts of its first two parameters.
std::string LineMessageText(DWORD msg);
std::string LineParam1Text(DWORD msg, DWORD_PTR param1);
std::string LineParam2Text(DWORD msg, DWORD_PTR param1, DWORD_PTR param2);
// The "<<<Message>>>" trace line of one posted event.
std::string LineEventTrace(const void* line, const void* call, DWORD msg, DWORD_PTR param1,
                           DWORD_PTR param2);

// Reports one line or call event to the line's callback and traces it; dropped silently when
// the line is not open, and, except LINEDEVSTATE_OUTOFSERVICE, when the line is under line
// control or not in service.
void PostLineEvent(LineDevice* line, CallHead* call, DWORD msg, DWORD_PTR param1, DWORD_PTR param2,
                   DWORD_PTR param3);
// PostLineEvent for a line named by its index in an instance, with TAPI's call handle as is
// (the instance's part used by the lifecycle and the link driver's status callback).
void PostLineEventByIndex(CVN2448Driver& owner, uint32_t lineIndex, HTAPICALL htCall, DWORD msg,
                          DWORD_PTR param1, DWORD_PTR param2, DWORD_PTR param3);

// Reports the result of an asynchronous request from a reply job thread of its own, which takes
// over the request's hold of the instance and gives it back: before the completion for a
// request on no call, after it (and after clearing bCommandPending) for a request on a call.
// 0 when the job was started; LINEERR_NOMEM when no memory or no thread could be had, and then
// hold is left with the caller, which reports the failure itself.
[[nodiscard]] LONG PostReply(CVN2448Driver& instance, InstanceHold&& hold, DRV_REQUESTID requestId,
                             LONG result, CallHead* call);

}  // namespace qrvn::provider
