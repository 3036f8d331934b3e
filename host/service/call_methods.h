// The call-control methods of the telephony service: makeCall, dial, answer, drop, hold,
// unhold, pickup, redirect, forward, completeCall, uncompleteCall, setLineStatus, and the
// multi-party ones swapHold, setupTransfer, completeTransfer, blindTransfer, setupConference,
// addToConference and removeFromConference. Each
// names its line or call, calls the provider's TSPI function with a fresh request ID and
// answers when the LINE_REPLY arrives (or at once with the provider's error).
#pragma once

namespace qrvn::service {

class TelephonyService;

// Adds the call-control methods to the service's API.
void AddCallControlMethods(TelephonyService& service);

}  // namespace qrvn::service
