// The names of the fields the commands read in the telephony service's answers and events, in
// one place, so that a field the service renames is one edit here.
#pragma once

namespace qrvn::cli::field {

// A call of the `calls` answer.
inline constexpr const char* kCallId = "callId";
inline constexpr const char* kConnectionId = "connectionId";
inline constexpr const char* kCallLine = "line";  // the line's name
inline constexpr const char* kCallState = "state";
inline constexpr const char* kCallMode = "mode";
inline constexpr const char* kCallOrigin = "origin";
inline constexpr const char* kCallReason = "reason";
inline constexpr const char* kCaller = "caller";
inline constexpr const char* kCallerName = "callerName";
inline constexpr const char* kCalled = "called";
inline constexpr const char* kCalledName = "calledName";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kConnectedName = "connectedName";
inline constexpr const char* kRelated = "related";
inline constexpr const char* kConference = "conference";
inline constexpr const char* kParties = "parties";
inline constexpr const char* kStarted = "started";
inline constexpr const char* kCallData = "callData";
inline constexpr const char* kCallDataText = "text";  // in callData: readable text
inline constexpr const char* kCallDataHex = "hex";    // in callData: else its bytes in hex

// A line of the `lines` answer.
inline constexpr const char* kLineDevice = "deviceId";
inline constexpr const char* kLineName = "name";
inline constexpr const char* kInService = "inService";
inline constexpr const char* kLineError = "error";

// A notification's method for a provider's change ("provider-down", "provider-up").
inline constexpr const char* kProviderNoticePrefix = "provider-";

}  // namespace qrvn::cli::field
