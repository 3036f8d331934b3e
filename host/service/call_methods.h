// The call-control methods of the telephony service: makeCall, dial, answer, drop, hold,
// unhold, pickup, redirect, forward, completeCall, uncompleteCall, setLineStatus, and the
// multi-party ones swapHold, setupTransfer, completeTransfer, blindTransfer, setupConference,
// addToConference and removeFromConference. Each
// names its line or call, calls the provider's TSPI function with a fresh request ID and
// answers when the LINE_REPLY arrives (or at once with the provider's error).
#pragma once

#include <cstdint>
#include <optional>

#include "host/lib/telephony_host.h"
#include "host/service/call_view.h"
#include "host/service/json_rpc.h"

namespace qrvn::service {

class TelephonyService;

// A line that a request acts on: the provider serving it and its open handle.
struct LineTarget {
  uint32_t deviceId = 0;
  HDRVLINE hdLine = nullptr;
  const host::TspiTable* tspi = nullptr;
};

// The line named by params["line"] (defaultLine when it names none and defaultLine is given),
// one who may use, open and served by a running provider; nullopt with the error to answer
// otherwise (a line who may not use is answered as one that does not exist).
std::optional<LineTarget> OpenLineOf(TelephonyService& service, const Principal& who,
                                     const Json& params, RpcError& error,
                                     const char* defaultLine = nullptr);

// A call that a request acts on: the service's view of it and its provider's entry points.
struct CallTarget {
  CallView::Target call;
  const host::TspiTable* tspi = nullptr;
};

// The call named by params[name] (an ID from the calls method), on a line who may use and
// served by a running provider; nullopt with the error to answer otherwise.
std::optional<CallTarget> CallOf(TelephonyService& service, const Principal& who,
                                 const Json& params, RpcError& error, const char* name = "call");

// The error for a request on line deviceId whose provider is not running: LINEERR_NODEVICE
// with why the provider is down and where its logs are (data.reason).
RpcError ProviderNotRunning(TelephonyService& service, uint32_t deviceId, const char* what);

// Adds the call-control methods to the service's API (the call settings of call_settings.h
// among them).
void AddCallControlMethods(TelephonyService& service);

}  // namespace qrvn::service
